#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/http/httpfixture.h"
#include "testing/tempdir.h"

extern char** environ;

namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs the built CorvaneUpdate.exe with `args` behind the words of `prefix`
// (a wrapper such as setpriv; none when empty) and with the environment
// `env` plus PATH, and collects both of its streams. With `started` set,
// the run leads a process group of its own, whose id is stored there once
// it has started: a test kills exactly that run, whatever else runs.
Ran runWith(const std::vector<std::string>& prefix, const std::vector<std::string>& args, std::vector<std::string> env,
            std::atomic<pid_t>* started = nullptr) {
  int o[2], e[2];
  if (pipe(o) != 0 || pipe(e) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  posix_spawn_file_actions_addclose(&fa, o[0]);
  posix_spawn_file_actions_addclose(&fa, e[0]);
  std::vector<std::string> words = prefix;
  words.push_back(CORVANE_UPDATE_EXE);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  env.push_back("PATH=/usr/bin:/bin");
  if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (started != nullptr) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(o[1]);
  close(e[1]);
  Ran r;
  if (rc != 0) return r;
  if (started != nullptr) started->store(pid);
  pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The installer with its private temporary folder in `tmp`.
Ran run(const std::vector<std::string>& args, const std::string& tmp) {
  return runWith({}, args, {"XDG_RUNTIME_DIR=" + tmp});
}

const std::string kUsage =
    "Usage of CorvaneUpdate.exe:\n"
    "  -install-dir string\n"
    "    \tPasta de instalação (default: pasta do CorvaneUpdate.exe)\n"
    "  -launched-by string\n"
    "    \tQuem lançou o atualizador: tray ou service (default \"tray\")\n"
    "  -manifest-url string\n"
    "    \tURL absoluta do version-v2.json (https://host/.../version-v2.json)\n"
    "  -version\n"
    "    \tmostrar versão e sair\n";

TEST(CorvaneUpdate, ExitCodesAndTextsOfTheCommandLine) {
  corvane::testing::TempDir tmp("cvt-upd");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {"version", {"-version"}, 0, "2.4.7\n", ""},
      {"version beside other flags",
       {"--version", "-manifest-url", "https://h/v.json", "-launched-by=service"},
       0,
       "2.4.7\n",
       ""},
      {"no flags", {}, 1, "", kUsage + "[CorvaneUpdate] obrigatório: -manifest-url\n"},
      {"unknown flag", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\n" + kUsage},
      {"flag without its value", {"-install-dir"}, 2, "", "flag needs an argument: -install-dir\n" + kUsage},
      {"help", {"-help"}, 0, "", kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = run(c.args, tmp.Path());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CorvaneUpdate, ARunsFatalErrorIsItsLastLineAndExitCodeOne) {
  corvane::testing::TempDir tmp("cvt-upd");
  Ran r = run({"-manifest-url", "/public/downloads/version-v2.json", "-install-dir", tmp.Path() + "/inst/",
               "-launched-by", " Service "},
              tmp.Path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("[CorvaneUpdate] início manifest=\"/public/downloads/version-v2.json\" "
                                           "installDir=\"" +
                                           tmp.Path() + "/inst\" lançadoPeloServiço=true\n"));
  EXPECT_THAT(r.err, ::testing::EndsWith("\n[CorvaneUpdate] URL do manifesto inválida: manifest-url deve ser absoluta "
                                         "(https://...)\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("[CorvaneUpdate] lock libertado\n"));
}

// The installer in a PID namespace of its own (it sees no other program's
// tray or agent) with a /run of its own (root's folder lives there): as
// root, or, with `as` set, as that account. `prelude` runs first, as root,
// with a /tmp of its own too: the other tests' programs use this account's
// /tmp folders meanwhile, so one taken by another account is made there.
// `postlude`, when given, runs as root once the installer has ended (its
// exit code stays the run's).
std::vector<std::string> ownNamespaces(const std::string& as = "", const std::string& prelude = "",
                                       const std::string& postlude = "") {
  std::string script = "mount -t tmpfs -o mode=0755 tmpfs /run && ";
  // The program may itself lie below /tmp (a checkout there): it is opened
  // before the new /tmp hides it and started through that descriptor.
  std::string program = "\"$@\"";
  if (!prelude.empty()) {
    script += "exec 3<\"$1\" && mount -t tmpfs -o mode=1777 tmpfs /tmp && " + prelude + " && shift && ";
    program = "/proc/self/fd/3 \"$@\"";
  }
  if (postlude.empty()) script += "exec ";
  if (!as.empty()) script += "/usr/bin/setpriv --reuid=" + as + " --regid=" + as + " --clear-groups ";
  script += program;
  if (!postlude.empty()) script += "; rc=$?; " + postlude + "; exit $rc";
  // The program is killed with unshare, which a test may kill.
  return {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--kill-child",
          "--mount-proc",     "/bin/sh", "-c",    script,   "sh"};
}

std::vector<std::string> foldersStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

// Sets a file's or a folder's times `ago` back.
void age(const std::string& path, std::chrono::seconds ago) {
  timeval t[2];
  gettimeofday(&t[0], nullptr);
  t[0].tv_sec -= ago.count();
  t[1] = t[0];
  ASSERT_EQ(utimes(path.c_str(), t), 0) << path;
}

const char* const kBadManifestURL = "/public/downloads/version-v2.json";

TEST(CorvaneUpdate, AFolderAnotherAccountMadeInTmpStopsNoRun) {
  struct Case {
    const char* name;
    std::string as;     // "" root
    std::string taken;  // made first by the other account
    uid_t takenBy;
    std::string lockIn;
    std::string note;  // what the run says about the folder it took instead
  };
  const Case cases[] = {
      {"root", "", "/tmp/corvane-0", 65534, "/run/corvane/corvane-update.lock", ""},
      {"an ordinary account", "65534", "/tmp/corvane-65534", 0, "/tmp/corvane-65534-",
       "temporary folder /tmp/corvane-65534: not a private folder of this account — a usar /tmp/corvane-65534-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string take = fmt::format("mkdir -m 0700 {0} && chown {1}:{1} {0}", c.taken, c.takenBy);
    std::vector<std::string> env;
    if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    // What the run leaves in /tmp: only the folder the other account made.
    const std::string left = "for d in /tmp/corvane-*; do echo \"left: $d\"; done";
    Ran r = runWith(ownNamespaces(c.as, take, left), {"-manifest-url", kBadManifestURL, "-install-dir", "/nonexistent"},
                    env);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("[CorvaneUpdate] lock adquirido (" + c.lockIn));
    EXPECT_THAT(r.err, ::testing::HasSubstr("[CorvaneUpdate] lock libertado\n"));
    EXPECT_THAT(r.err,
                ::testing::EndsWith("URL do manifesto inválida: manifest-url deve ser absoluta (https://...)\n"));
    if (!c.note.empty()) EXPECT_THAT(r.err, ::testing::HasSubstr(c.note));
    EXPECT_EQ(r.out, "left: " + c.taken + "\n") << "a fresh folder of the run is removed when it ends";
  }
}

TEST(CorvaneUpdate, TheNextRunRemovesTheDownloadFolderOfAKilledRun) {
  corvane::testing::TempDir tmp("cvt-upd");
  corvane::testing::TempDir root("cvt-upd-install", 0755);
  const std::string install = root.File("Corvane");
  ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
  std::ofstream(install + "/CorvaneService.exe") << "the agent that runs now";
  // The manifest names a new agent whose download never ends.
  corvane::testing::HttpFixture srv("127.0.0.1", 0);
  srv.Handle("/public/downloads/version-v2.json", [](const corvane::testing::HttpRequest&) {
    return corvane::testing::HttpReply{200,
                                       {{"Content-Type", "application/json"}},
                                       R"({"version":"2.4.8","service":{"sha256":")" + std::string(64, 'a') +
                                           R"(","url":"/files/CorvaneService.exe","filename":"CorvaneService.exe"}})"};
  });
  srv.Handle("/files/CorvaneService.exe", [](const corvane::testing::HttpRequest&) {
    corvane::testing::HttpReply r{200, {}, std::string(1 << 20, 'x')};
    r.StallAfter = 64 * 1024;
    return r;
  });
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + tmp.Path(), "CORVANE_SERVICE_ROOT=" + root.File("services")};
  if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);

  Ran first;
  std::atomic<pid_t> started{0};
  std::thread killed([&] {
    first = runWith(ownNamespaces(),
                    {"-manifest-url", srv.URL("/public/downloads/version-v2.json"), "-install-dir", install}, env,
                    &started);
  });
  // Killed once its download has begun: the run this test started, with
  // everything in its process group.
  std::vector<std::string> left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (left.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& d : foldersStartingWith(tmp.Path(), "corvane-update-exec-")) {
      if (!foldersStartingWith(d, "CorvaneService.exe").empty()) left.push_back(d);
    }
    if (left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (started.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (started.load() > 0) kill(-started.load(), SIGKILL);
  killed.join();
  EXPECT_EQ(first.code, -1) << "the first run was killed\n" << first.err;
  ASSERT_EQ(left.size(), 1u) << first.err;
  ASSERT_TRUE(std::filesystem::exists(left[0])) << "the killed run cleaned up after all";

  // The next run, once the killed run's lock has gone stale.
  age(tmp.File("corvane-update.lock"), std::chrono::minutes(31));
  age(left[0], std::chrono::minutes(31));
  Ran next = runWith(ownNamespaces(), {"-manifest-url", kBadManifestURL, "-install-dir", install}, env);
  EXPECT_EQ(next.code, 1);
  EXPECT_THAT(next.err, ::testing::HasSubstr("removendo lock obsoleto"));
  EXPECT_THAT(next.err, ::testing::HasSubstr("removendo pasta de descarga obsoleta (" + left[0] + ")"));
  EXPECT_FALSE(std::filesystem::exists(left[0]));
  EXPECT_TRUE(foldersStartingWith(tmp.Path(), "corvane-update-exec-").empty());
}

}  // namespace
