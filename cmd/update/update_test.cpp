#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/tempdir.h"

extern char** environ;

namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs the built CorvaneUpdate.exe with `args`, its private temporary folder
// in `tmp`, and collects both of its streams.
Ran run(const std::vector<std::string>& args, const std::string& tmp) {
  int o[2], e[2];
  if (pipe(o) != 0 || pipe(e) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  posix_spawn_file_actions_addclose(&fa, o[0]);
  posix_spawn_file_actions_addclose(&fa, e[0]);
  std::vector<std::string> words{CORVANE_UPDATE_EXE};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + tmp, "PATH=/usr/bin:/bin"};
  if (const char* a = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(o[1]);
  close(e[1]);
  Ran r;
  if (rc != 0) return r;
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

}  // namespace
