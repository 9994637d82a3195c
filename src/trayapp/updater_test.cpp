// The tray's updater against a loopback HTTP server, fake programs that
// record how they were started (installer, pkexec, tray), a dummy agent run
// by the emulated service registry, and its swap script run by sh.

#include "trayapp/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agentupdate/sha256.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "corvanewinsvc/controller.h"
#include "httpclient/httpclient.h"
#include "platform/names.h"
#include "platform/service.h"
#include "testing/http/httpfixture.h"
#include "testing/tempdir.h"
#include "trayapp/trayapp.h"
#include "trayapp/update_testing.h"

namespace corvane::trayapp {
namespace {

using namespace std::chrono_literals;
using namespace testbed;
using corvanewinsvc::ServiceMode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// The swap script's log and the tray's guard lock live in the runtime
// folder; every test of this binary gets a private one.
class RuntimeDirEnv : public ::testing::Environment {
 public:
  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1); }
  testing::TempDir dir{"trayupdate-rt"};
};
auto* const kRuntime = static_cast<RuntimeDirEnv*>(::testing::AddGlobalTestEnvironment(new RuntimeDirEnv));

// An install folder, the manifest server and an updater over them.
struct Bed {
  testing::TempDir root{"trayupdate"};
  std::string install = root.File("Corvane");
  std::string downloads = root.File("tmp");
  testing::HttpFixture srv{"127.0.0.1", 0};
  std::string base = srv.URL("/base/");
  std::shared_ptr<base::MemorySink> log = std::make_shared<base::MemorySink>();
  std::shared_ptr<ScriptedControl> fake = std::make_shared<ScriptedControl>();
  std::mutex mu;
  std::string manifest;                      // guarded by mu
  std::map<std::string, std::string> files;  // path -> body, guarded by mu
  std::vector<base::Duration> sleeps;        // guarded by mu
  std::shared_ptr<Updater> up;

  Bed() {
    mkdir(install.c_str(), 0755);
    mkdir(downloads.c_str(), 0700);
    fake->dir = install;
    fake->trayExe = install + "/" + platform::kTrayExeName;
    fake->stopWorks = true;
    srv.Handle("*", [this](const testing::HttpRequest& r) {
      std::lock_guard l(mu);
      if (r.Path == "/base/public/downloads/version-v2.json") return testing::HttpReply{200, {}, manifest};
      auto it = files.find(r.Path);
      if (it == files.end()) return testing::HttpReply{404, {}, "not found"};
      return testing::HttpReply{200, {}, it->second};
    });
  }

  void Make(std::shared_ptr<AgentControl> ctrl = nullptr, UpdaterEnv env = {}) {
    if (env.tempDir.empty()) env.tempDir = downloads;
    if (!env.sleep) {
      env.sleep = [this](const base::Context&, base::Duration d) {
        std::lock_guard l(mu);
        sleeps.push_back(d);
        return base::Error{};
      };
    }
    base::Logger logger("[tray] ", log);
    up = NewUpdater(
        base, "", ctrl ? ctrl : fake, [logger](std::string_view s) { logger.Print(s); }, env);
  }

  // Publishes a service and a tray artifact (an empty body leaves it out).
  void Publish(const std::string& version, const std::string& agent, const std::string& tray) {
    std::lock_guard l(mu);
    nlohmann::json m{{"version", version}, {"architecture", "amd64"}, {"publishedAt", "2026-12-01T10:00:00Z"}};
    if (!agent.empty()) {
      m["service"] = {{"sha256", sha(agent)}, {"url", "/files/agent.bin"}, {"filename", "bin/CorvaneService.exe"}};
      files["/base/files/agent.bin"] = agent;
    }
    if (!tray.empty()) {
      m["tray"] = {{"sha256", sha(tray)}, {"url", "files/tray.bin"}, {"filename", "CorvaneTray.exe"}};
      files["/base/files/tray.bin"] = tray;
    }
    manifest = m.dump();
  }
  void Drop(const std::string& path) {
    std::lock_guard l(mu);
    files.erase(path);
  }

  bool Logged(const std::string& part) const {
    for (const auto& l : log->Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<UpdateProgress> Events() {
    std::vector<UpdateProgress> out;
    while (auto p = up->ProgressChannel().TryReceive()) out.push_back(*p);
    return out;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Status);
    return out;
  }
  UpdateManifest Check(bool wantNeeded) {
    auto c = up->CheckForUpdate(base::Context::Background());
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return {};
    EXPECT_EQ(c->needed, wantNeeded);
    return c->manifest;
  }
  std::string agentPath() const { return install + "/" + platform::kAgentExeName; }
  std::string trayPath() const { return install + "/" + platform::kTrayExeName; }
};

// ---- versions and URLs ----

TEST(UpdaterVersions, NormaliseAndCompare) {
  EXPECT_EQ(normalizeSemver("  vV2.4.7 "), "2.4.7");
  EXPECT_THAT(parseSemverParts("2.x.10-beta.3"), ElementsAre(2, 0, 10));
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"2.4.10", "2.4.7", 1},
      {"v2.4.7", "2.4.7", 0},
      {"2.5.0-beta", "2.5.0", 0},
      {"", "0.0.1", -1},
      {"", "", 0},
      {"1", "1.0.0", 0},
      {"1.2", "1.10", -1},
      {"3", "", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(semverCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdaterURLs, ResolveAgainstTheServerURL) {
  Bed b;
  b.up = NewUpdater("http://srv/base/", "", b.fake, nullptr);
  EXPECT_EQ(b.up->manifestURL(), "http://srv/base/public/downloads/version-v2.json");
  struct Case {
    const char *ref, *want;
  } cases[] = {
      {"https://cdn/x.exe", "https://cdn/x.exe"},     {"/files/x.exe", "http://srv/base/files/x.exe"},
      {"files/x.exe", "http://srv/base/files/x.exe"}, {"HTTPS://cdn/x", "http://srv/base/HTTPS://cdn/x"},
      {" files/x", "http://srv/base/ files/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(b.up->resolveURL(c.ref), c.want) << c.ref;
}

// ---- the manifest check ----

TEST(UpdaterCheck, HashEqualComponentsNeedNothing) {
  Bed b;
  b.Make();
  spit(b.agentPath(), "agent-1");
  spit(b.trayPath(), "tray-1");
  b.Publish("2.4.7", "agent-1", "tray-1");
  auto m = b.Check(false);
  EXPECT_EQ(m.Version, "2.4.7");
  EXPECT_EQ(m.Service.Filename, "bin/CorvaneService.exe");
  auto reqs = b.srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Path, "/base/public/downloads/version-v2.json");
  EXPECT_TRUE(b.Logged("[update] nada a aplicar (já alinhado com o manifesto)"));
  EXPECT_TRUE(b.Logged("needService=false needTray=false"));

  // Hashes compared trimmed and without regard to case.
  {
    std::lock_guard l(b.mu);
    auto j = nlohmann::json::parse(b.manifest);
    j["service"]["sha256"] = " " + base::ToUpperASCII(sha("agent-1")) + " ";
    b.manifest = j.dump();
  }
  b.Check(false);

  // The update log beside the tray, every line stamped.
  auto logged = lines(slurp(b.install + "/Corvane-update.log"));
  ASSERT_FALSE(logged.empty());
  for (const auto& l : logged) {
    EXPECT_THAT(l, MatchesRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[update\\] .*"));
  }
}

TEST(UpdaterCheck, Failures) {
  struct Case {
    const char* name;
    std::function<void(Bed&)> setup;
    std::string want;
  } cases[] = {
      {"404",
       [](Bed& b) { b.srv.Handle("*", [](const testing::HttpRequest&) {
                      return testing::HttpReply{404, {}, ""};
                    }); },
       "manifest returned HTTP 404"},
      {"not JSON",
       [](Bed& b) {
         std::lock_guard l(b.mu);
         b.manifest = "<html>";
       },
       "failed to parse manifest: "},
      {"no server", [](Bed& b) { b.base = "http://127.0.0.1:1/base"; }, "failed to fetch manifest: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    c.setup(b);
    b.Make();
    auto r = b.up->CheckForUpdate(base::Context::Background());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
}

TEST(UpdaterCheck, WhoNeedsReplacing) {
  // Published: version 2.4.10, tray "tray-new", agent "agent-new" when hashed.
  struct Case {
    const char* name;
    std::string current;    // the agent's reported version
    std::string agentFile;  // "" for none
    bool trayFile, serviceHash, trayKnown;
    bool wantService, wantTray;
  } cases[] = {
      // No agent file and no service hash: by version.
      {"older agent", "2.4.7", "", true, false, true, true, false},
      {"same agent", "v2.4.10", "", true, false, true, false, false},
      {"no reported version", "", "", true, false, true, true, false},
      {"agent differs", "9.9.9", "agent-old", true, true, true, true, false},
      // An unhashable tray takes the agent's version.
      {"tray missing, agent older", "2.4.7", "agent-new", false, true, true, false, true},
      {"tray missing, agent current", "2.4.10", "agent-new", false, true, true, false, false},
      {"tray path unknown", "2.4.7", "agent-new", false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    if (!c.trayKnown) b.fake->trayExe = "";
    b.Make();
    b.up->SetCurrentVersion(c.current);
    if (!c.agentFile.empty()) spit(b.agentPath(), c.agentFile);
    if (c.trayFile) spit(b.trayPath(), "tray-new");
    b.Publish("2.4.10", c.serviceHash ? "agent-new" : "", "tray-new");
    auto m = b.Check(c.wantService || c.wantTray);
    EXPECT_EQ(b.up->serviceNeedsReplace(m), c.wantService);
    EXPECT_EQ(b.up->trayNeedsReplace(m), c.wantTray);
  }
}

// ---- downloads ----

TEST(UpdaterApply, MissingArtifactsStopNothing) {
  struct Case {
    const char* name;
    bool agentCurrent;
    std::string drop, want;
  } cases[] = {
      {"agent", false, "/base/files/agent.bin", "failed to download service: HTTP 404"},
      {"tray", true, "/base/files/tray.bin", "failed to download tray: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.Make();
    spit(b.agentPath(), c.agentCurrent ? "agent-2" : "agent-1");
    spit(b.trayPath(), "tray-1");
    b.Publish("2.4.8", "agent-2", "tray-2");
    b.Drop(c.drop);
    auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_THAT(b.fake->Calls(), IsEmpty());
    EXPECT_THAT(b.Statuses(), Contains("Erro no download"));
    EXPECT_TRUE(b.Logged("DownloadAndApply FALHOU: " + c.want));
    EXPECT_FALSE(exists(b.trayPath() + ".new"));
    // The download folder went with the apply.
    EXPECT_TRUE(std::filesystem::is_empty(b.downloads));
  }
}

TEST(UpdaterApply, CorruptDownloadIsRefused) {
  Bed b;
  b.Make();
  spit(b.agentPath(), "agent-1");
  b.Publish("2.4.8", "agent-2", "");
  {
    std::lock_guard l(b.mu);
    b.files["/base/files/agent.bin"] = "tampered";
  }
  auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to download service: SHA256 mismatch: got " + sha("tampered") + ", expected " + sha("agent-2"));
  EXPECT_THAT(b.Statuses(), Contains("Arquivo corrompido"));
  EXPECT_TRUE(b.Logged("service: SHA256 inválido got=" + sha("tampered").substr(0, 12) +
                       "… expected=" + sha("agent-2").substr(0, 12) + "…"));
  EXPECT_EQ(slurp(b.agentPath()), "agent-1");
  EXPECT_THAT(b.fake->Calls(), IsEmpty());

  // A hash of 12 characters or fewer keeps the line's marks.
  auto err = b.up->downloadWithProgress(base::Context::Background(), "service", b.srv.URL("/base/files/agent.bin"),
                                        b.downloads + "/short", "  abc ");
  EXPECT_THAT(err.Message(), HasSubstr("SHA256 mismatch"));
  EXPECT_TRUE(b.Logged("service: SHA256 inválido got=" + sha("tampered").substr(0, 12) + "… expected=abc…"));
}

TEST(UpdaterApply, StalledServerEndsTheApply) {
  Bed b;
  UpdaterEnv env;
  env.stallLimit = 1s;  // libcurl's smallest; the answer stops inside its status line
  b.Make(nullptr, env);
  spit(b.agentPath(), "agent-1");
  b.Publish("2.4.8", "agent-2", "");
  b.srv.Handle("/base/files/agent.bin", [](const testing::HttpRequest&) {
    return testing::HttpReply{200, {}, std::string(4096, 'x'), /*StallAfter=*/20};
  });
  auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("failed to download service: "));
  EXPECT_TRUE(base::Is(r.error(), httpclient::ErrTimeout)) << r.error();
  EXPECT_THAT(b.fake->Calls(), IsEmpty());
}

TEST(UpdaterApply, TwoAppliesRunOneAfterTheOther) {
  Bed b;
  b.Make();
  spit(b.agentPath(), "agent-1");
  b.Publish("2.4.8", "agent-2", "");
  b.srv.Handle("/base/files/agent.bin", [](const testing::HttpRequest&) {
    return testing::HttpReply{200, {}, "agent-2", std::string::npos, 200ms};
  });
  auto m = b.Check(true);
  std::thread other([&] { (void)b.up->DownloadAndApply(base::Context::Background(), m); });
  auto r = b.up->DownloadAndApply(base::Context::Background(), m);
  other.join();
  // The second found the agent already replaced.
  std::vector<std::string> marks;
  for (const auto& l : b.log->Lines()) {
    if (l.find("=== DownloadAndApply") != std::string::npos) marks.push_back(l.substr(l.find("===")));
  }
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_THAT(marks[0], HasSubstr("início"));
  EXPECT_THAT(marks[1], HasSubstr("fim"));
  EXPECT_THAT(marks[2], HasSubstr("início"));
  EXPECT_THAT(marks[3], HasSubstr("fim"));
  EXPECT_EQ(slurp(b.agentPath()), "agent-2");
  EXPECT_TRUE(b.Logged("componentes a atualizar needService=false"));
  EXPECT_EQ(b.fake->Calls(), (std::vector<std::string>{"Stop", "Start"}));
}

// One answer without a content length, then the connection closes.
class RawServer {
 public:
  explicit RawServer(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t k = read(c, buf, sizeof buf);
        if (k <= 0) break;
        req.append(buf, static_cast<size_t>(k));
      }
      std::string all = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_;
      for (size_t off = 0; off < all.size();) {
        ssize_t w = write(c, all.data() + off, all.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      close(c);
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    t_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread t_;
};

TEST(UpdaterDownload, WithoutContentLengthPercentOf10MiB) {
  Bed b;
  std::string dest = b.root.File("dl");
  // The clock moves once, when the file has passed 10.75 MiB: one progress
  // event then, beside the two at the end.
  UpdaterEnv env;
  env.now = [dest] {
    struct stat st {};
    bool far = stat(dest.c_str(), &st) == 0 && st.st_size >= (43 << 18);
    return base::Clock::time_point(far ? 1s : 0s);
  };
  b.Make(nullptr, env);
  std::string body(11 * 1024 * 1024, 'x');
  RawServer raw(body);
  auto err = b.up->downloadWithProgress(base::Context::Background(), "tray", raw.URL(), dest, sha(body));
  EXPECT_FALSE(err) << err;
  auto events = b.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Status, "Baixando...");
  EXPECT_GT(events[0].Percent, 100.0);
  EXPECT_EQ(events[1].Status, "Verificando integridade...");
  EXPECT_EQ(events[2].Status, "Download concluído");
  for (const auto& e : events) {
    EXPECT_EQ(e.Component, "tray");
    EXPECT_EQ(e.Total, kUnknownDownloadSize);
  }
  EXPECT_EQ(events[2].Downloaded, static_cast<int64_t>(body.size()));
  EXPECT_EQ(slurp(dest).size(), body.size());
}

TEST(UpdaterProgress, FullQueueDropsTheNewest) {
  ProgressQueue q(kProgressQueueSize);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(q.TrySend({"service", i, 0, 0, std::to_string(i), {}, false}), i < 10) << i;
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q.TryReceive()->Status, std::to_string(i));
  EXPECT_FALSE(q.TryReceive());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  EXPECT_FALSE(q.Receive(ctx));
}

// ---- delegation to the installer ----

struct Delegation {
  const char* name;
  ServiceMode mode;
  bool trayToo;
  const char* pkexec;  // the fake pkexec's body after recording; "" for none
  bool wantQuit, wantElevated, wantFallback;
};

TEST(UpdaterDelegation, InstallerGetsTheManifestAndFolder) {
  const Delegation cases[] = {
      {"agent only, process mode", ServiceMode::Process, false, "", false, false, false},
      {"agent and tray", ServiceMode::Process, true, "", true, false, false},
      {"service mode, elevation refused", ServiceMode::Service, false, "exit 126", false, false, true},
      {"service mode, elevated", ServiceMode::Service, true, "exec \"$@\"", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.fake->mode = c.mode;
    UpdaterEnv env;
    std::string calls = b.root.File("pkexec.calls");
    if (*c.pkexec) {
      env.pkexec = b.root.File("pkexec");
      spit(env.pkexec, "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n" + c.pkexec + "\n");
    } else {
      env.pkexec = b.root.File("no-pkexec");
    }
    b.Make(nullptr, env);
    std::string argvFile = b.install + "/installer.argv";
    spit(b.install + "/" + platform::kUpdateExeName, recorder(argvFile));
    spit(b.agentPath(), "agent-1");
    spit(b.trayPath(), c.trayToo ? "tray-1" : "tray-2");
    b.Publish("2.4.8", "agent-2", "tray-2");

    auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.wantQuit);
    ASSERT_TRUE(eventually([&] { return exists(argvFile); }));
    EXPECT_THAT(
        lines(slurp(argvFile)),
        ElementsAre("-manifest-url", b.srv.URL("/base/public/downloads/version-v2.json"), "-install-dir", b.install));
    auto events = b.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Status, "Atualização delegada ao CorvaneUpdate...");
    EXPECT_TRUE(events.back().IsComplete);
    // The installer does the work: nothing was downloaded, stopped or replaced.
    EXPECT_THAT(b.fake->Calls(), IsEmpty());
    EXPECT_EQ(slurp(b.agentPath()), "agent-1");
    EXPECT_EQ(b.Logged("Admin Mode: a lançar CorvaneUpdate.exe elevado"), c.mode == ServiceMode::Service);
    EXPECT_EQ(exists(calls), *c.pkexec != '\0');
    EXPECT_EQ(b.Logged("lançamento elevado falhou (pkexec falhou: código=126); a tentar sem elevação..."),
              c.wantFallback);
    if (c.wantElevated) {
      EXPECT_THAT(slurp(calls), HasSubstr(platform::kUpdateExeName));
    }
    EXPECT_TRUE(b.Logged("delegado a CorvaneUpdate.exe manifest="));
  }
}

TEST(UpdaterDelegation, NoPkexecFallsBackToAPlainStart) {
  Bed b;
  b.fake->mode = ServiceMode::Service;
  UpdaterEnv env;
  env.pkexec = "";
  b.Make(nullptr, env);
  std::string argvFile = b.install + "/installer.argv";
  spit(b.install + "/" + platform::kUpdateExeName, recorder(argvFile));
  spit(b.agentPath(), "agent-1");
  b.Publish("2.4.8", "agent-2", "");
  // PATH has no pkexec on this machine; when it has, the fake program above
  // would still be started by the fallback when consent is refused.
  if (!access("/usr/bin/pkexec", X_OK)) GTEST_SKIP() << "pkexec installed";
  auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(b.Logged("lançamento elevado falhou (pkexec não encontrado); a tentar sem elevação..."));
  EXPECT_TRUE(eventually([&] { return exists(argvFile); }));
}

// ---- the elevated hand-over as an ordinary account ----

// Set for the run of the elevation cases as the account nobody: the folder
// the test left for it.
constexpr const char* kElevationBed = "CORVANE_TEST_ELEVATION_BED";

// What an ordinary account's tray does with a service whose install folder
// it may not write: the update goes to pkexec and the installer, without
// the tray's own write check; only pkexec's own codes count as a failed
// elevation, and after the installer's own failure nothing else starts.
// `shared` holds Corvane/ (root's) and records/ (anyone's).
void elevationCases(const std::string& shared) {
  const std::string install = shared + "/Corvane";
  const std::string records = shared + "/records";
  ASSERT_NE(access(install.c_str(), W_OK), 0) << "the install folder must not be writable here";
  struct Case {
    const char* name;
    const char* pkexec;  // after recording its arguments
    int installerCode;
    std::string wantErr;  // how it begins; "" for success
    int wantStarts;       // of the installer
    std::vector<std::string> wantLog, notLog;
    std::string say = "";           // the installer's last line on standard error
    std::string agentVersion = "";  // what the agent answers afterwards; "" not asked
    bool newTray = false;           // the manifest's tray differs
  };
  const std::string denied = "sem permissão de escrita em \"" + install + "\"";
  const Case cases[] = {
      {"elevated",
       "\"$@\"; exit $?",
       0,
       "",
       1,
       {"Admin Mode: a lançar CorvaneUpdate.exe elevado (UAC)...", "delegado a CorvaneUpdate.exe manifest="},
       {"pré-check escrita", "a tentar sem elevação"}},
      {"consent dismissed (126)",
       "exit 126",
       0,
       "lançamento elevado falhou (pkexec falhou: código=126): " + denied,
       0,
       {"lançamento elevado falhou (pkexec falhou: código=126); a tentar sem elevação...",
        "pré-check escrita FALHOU: " + denied},
       {"delegado", "tempDir="}},
      {"pkexec cannot run it (127)",
       "exit 127",
       0,
       "lançamento elevado falhou (pkexec falhou: código=127): " + denied,
       0,
       {"lançamento elevado falhou (pkexec falhou: código=127); a tentar sem elevação..."},
       {"delegado", "tempDir="}},
      {"the installer's own failure",
       "\"$@\"; exit $?",
       1,
       "CorvaneUpdate.exe terminou com código=1",
       1,
       {"DownloadAndApply FALHOU: CorvaneUpdate.exe terminou com código=1"},
       {"a tentar sem elevação", "pré-check escrita", "não arrancou", "tempDir=", "delegado"}},
      // As the real pkexec does: it becomes the installer once the user
      // consented. The tray waits for the installer's end all the same.
      {"consented, then the installer fails its hash check",
       "exec \"$@\"",
       1,
       "CorvaneUpdate.exe terminou com código=1: serviço: SHA256 mismatch",
       1,
       {"DownloadAndApply FALHOU: CorvaneUpdate.exe terminou com código=1: serviço: SHA256 mismatch"},
       {"a tentar sem elevação", "delegado", "SUcesso"},
       "[CorvaneUpdate] descarregar serviço x\n[CorvaneUpdate] serviço: SHA256 mismatch\n"},
      {"consented, the installer ends well but the agent stays at the old version",
       "exec \"$@\"",
       0,
       "CorvaneUpdate.exe terminou com código=0, mas o serviço responde com a versão 2.4.7 em vez de 2.4.8",
       1,
       {},
       {"delegado", "SUcesso"},
       "",
       "2.4.7"},
      {"consented, the installer ends well and the agent answers at the new version",
       "exec \"$@\"",
       0,
       "",
       1,
       {"delegado a CorvaneUpdate.exe manifest=", "DownloadAndApply SUcesso restartTray=false"},
       {"a tentar sem elevação"},
       "",
       "v2.4.8"},
      {"consented, with the tray: this tray starts its new executable itself",
       "exec \"$@\"",
       0,
       "",
       1,
       {"DownloadAndApply SUcesso restartTray=true"},
       {"a tentar sem elevação"},
       "",
       "2.4.8",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.fake->mode = ServiceMode::Service;
    b.fake->dir = install;
    b.fake->trayExe = install + "/" + platform::kTrayExeName;
    spit(records + "/code", std::to_string(c.installerCode) + "\n", 0644);
    spit(records + "/say", c.say, 0644);
    std::filesystem::remove(records + "/starts");
    std::filesystem::remove(records + "/ended");
    UpdaterEnv env;
    if (!c.agentVersion.empty()) {
      env.agentVersion = [v = c.agentVersion](const base::Context&) -> base::Result<std::string> { return v; };
      env.versionLimit = 300ms;
      env.versionPoll = 50ms;
    }
    env.pkexec = b.root.File("pkexec");
    const std::string calls = b.root.File("pkexec.calls");
    spit(env.pkexec, "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n" + c.pkexec + "\n");
    b.Make(nullptr, env);
    b.Publish("2.4.8", "agent-2", c.newTray ? "tray-2" : "tray-1");

    auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
    // Whatever the outcome, it is the installer's: known once it ended.
    EXPECT_EQ(lines(slurp(records + "/ended")).size(), static_cast<size_t>(c.wantStarts));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.newTray) << "the tray quits only for its own replacement";
      EXPECT_EQ(b.up->RestartsItself(), c.newTray) << "and then starts its new executable itself";
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.wantErr));
    }
    const std::string url = b.srv.URL("/base/public/downloads/version-v2.json");
    EXPECT_THAT(lines(slurp(calls)), ElementsAre(install + "/" + platform::kUpdateExeName + " -manifest-url " + url +
                                                 " -install-dir " + install))
        << "pkexec asked once";
    std::vector<std::string> starts(c.wantStarts, "-manifest-url " + url + " -install-dir " + install);
    EXPECT_EQ(lines(slurp(records + "/starts")), starts) << "the installer's starts";
    for (const auto& part : c.wantLog) EXPECT_TRUE(b.Logged(part)) << part;
    for (const auto& part : c.notLog) EXPECT_FALSE(b.Logged(part)) << part;
    EXPECT_THAT(b.fake->Calls(), IsEmpty()) << "the tray stopped and started nothing itself";
    EXPECT_EQ(slurp(install + "/" + platform::kAgentExeName), "agent-1");
  }
}

TEST(UpdaterElevation, AnOrdinaryAccountHandsTheUpdateToPkexecOnly) {
  if (const char* shared = std::getenv(kElevationBed)) {
    elevationCases(shared);
    return;
  }
  testing::TempDir shared{"trayelev", 0755};
  const std::string install = shared.File("Corvane"), records = shared.File("records");
  mkdir(install.c_str(), 0755);
  mkdir(records.c_str(), 0777);
  chmod(records.c_str(), 0777);
  spit(install + "/" + platform::kAgentExeName, "agent-1");
  spit(install + "/" + platform::kTrayExeName, "tray-1");
  spit(install + "/" + platform::kUpdateExeName, "#!/bin/sh\necho \"$*\" >> '" + records + "/starts'\ncat '" + records +
                                                     "/say' >&2\nsleep 0.3\necho ended >> '" + records +
                                                     "/ended'\nexit \"$(cat '" + records + "/code')\"\n");
  if (geteuid() != 0) {
    // Already an ordinary account: a folder it may not write stands in for root's.
    chmod(install.c_str(), 0555);
    elevationCases(shared.Path());
    chmod(install.c_str(), 0755);
    return;
  }
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  // This test again, as the account nobody, from a copy that account can
  // reach (it may not enter the checkout's folders).
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string copy = testing::CopyProgram(self, shared.Path());
  ASSERT_FALSE(copy.empty()) << self;
  std::vector<std::string> words{"/usr/bin/setpriv",
                                 "--reuid=nobody",
                                 "--regid=nogroup",
                                 "--clear-groups",
                                 copy,
                                 "--gtest_filter=UpdaterElevation.AnOrdinaryAccountHandsTheUpdateToPkexecOnly"};
  std::vector<std::string> env{std::string(kElevationBed) + "=" + shared.Path()};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = shared.File("child.out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  const std::string text = slurp(out);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
  EXPECT_THAT(text, HasSubstr("[  PASSED  ] 1 test")) << text;
}

// ---- the legacy flow ----

std::string agentBytes(const std::string& tag) {
  return slurp(CORVANE_FAKE_AGENT) + "\nCORVANE-FAKE mode=silent tag=" + tag + "\n";
}

TEST(UpdaterLegacy, AgentIsStoppedReplacedAndRestarted) {
  Bed b;
  auto registry = std::shared_ptr<platform::ServiceManager>(platform::NewEmulatedServiceManager(b.root.File("svc")));
  spit(b.agentPath(), agentBytes("v1"));
  platform::ServiceConfig cfg;
  cfg.Name = platform::kServiceName;
  cfg.Program = {b.agentPath(), {}, b.install};
  ASSERT_FALSE(registry->Install(cfg));
  ASSERT_FALSE(registry->Start(platform::kServiceName));
  std::shared_ptr<corvanewinsvc::ServiceController> ctrl =
      corvanewinsvc::NewServiceController(nullptr, {registry, b.trayPath()});
  ASSERT_EQ(ctrl->Mode(), ServiceMode::Service);
  ASSERT_TRUE(ctrl->IsRunning());
  b.Make(WrapController(ctrl));
  std::string v2 = agentBytes("v2");
  b.Publish("2.4.8", v2, "");

  auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(sha(slurp(b.agentPath())), sha(v2));
  EXPECT_TRUE(executable(b.agentPath()));
  EXPECT_FALSE(exists(b.agentPath() + ".backup"));
  EXPECT_FALSE(exists(b.agentPath() + ".new"));
  EXPECT_TRUE(ctrl->IsRunning());
  ASSERT_TRUE(eventually([&] { return lines(slurp(b.install + "/fake-agent.starts")).size() == 2; }));
  auto starts = lines(slurp(b.install + "/fake-agent.starts"));
  EXPECT_THAT(starts[0], ::testing::StartsWith("v1 "));
  EXPECT_THAT(starts[1], ::testing::StartsWith("v2 "));
  {
    std::lock_guard l(b.mu);
    EXPECT_THAT(b.sleeps, ElementsAre(7s));
  }
  EXPECT_THAT(b.Statuses(), ::testing::IsSupersetOf({"Iniciando download do serviço...", "Parando serviço...",
                                                     "Substituindo binário do serviço...", "Reiniciando serviço...",
                                                     "Serviço atualizado."}));
  EXPECT_TRUE(b.Logged("serviço: Stop() OK"));
  EXPECT_TRUE(b.Logged("DownloadAndApply SUcesso restartTray=false"));
  (void)registry->Stop(platform::kServiceName, 5s);
}

TEST(UpdaterLegacy, ReplacementFailures) {
  struct Case {
    const char* name;
    bool stopWorks;
    bool blockStaging;  // CorvaneService.exe.new is a folder
    std::string want;
    std::vector<std::string> wantCalls;
  } cases[] = {
      {"agent goes on running",
       false,
       false,
       "failed to replace service binary: CorvaneService.exe continua em execução",
       {"Stop"}},
      {"staging copy fails",
       true,
       true,
       "failed to replace service binary: failed to move new file: open ",
       {"Stop", "Start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    b.fake->stopWorks = c.stopWorks;
    b.Make();
    spit(b.agentPath(), "agent-1");
    if (c.blockStaging) {
      mkdir((b.agentPath() + ".new").c_str(), 0755);
      spit(b.agentPath() + ".new/x", "x");
    }
    b.Publish("2.4.8", "agent-2", "");
    auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.want));
    EXPECT_EQ(slurp(b.agentPath()), "agent-1");
    EXPECT_FALSE(exists(b.agentPath() + ".backup"));
    EXPECT_EQ(b.fake->Calls(), c.wantCalls);
  }
}

// What the executable at path prints when run ("" when it cannot run).
std::string runOutput(const std::string& path) {
  FILE* p = ::popen((path + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(UpdaterLegacy, AReplacementKilledAtAnyStepLeavesARunnableAgent) {
  struct Case {
    const char* name;
    const char* killAt;  // the step after which the process dies
    bool hadTarget;
    const char* want;  // what the agent's executable prints afterwards
  };
  const Case cases[] = {
      {"copied beside it", "staged", true, "old\n"},
      {"the backup made", "backup", true, "old\n"},
      {"renamed over it", "replaced", true, "new\n"},
      {"a first install, copied beside it", "staged", false, ""},
      {"a first install, renamed", "replaced", false, "new\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"trayupdate-kill"};
    const std::string target = dir.File(platform::kAgentExeName), download = dir.File("download.bin");
    if (c.hadTarget) spit(target, "#!/bin/sh\necho old\n");
    spit(download, "#!/bin/sh\necho new\n", 0600);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)replaceFile(download, target, [&](std::string_view step) {
        if (step == c.killAt) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was reached";
    EXPECT_EQ(runOutput(target), c.want);
    if (*c.want) {
      EXPECT_TRUE(executable(target));
    }
    // The next replacement takes over what the killed one left.
    ASSERT_FALSE(replaceFile(download, target));
    EXPECT_EQ(runOutput(target), "new\n");
    EXPECT_FALSE(exists(target + ".new"));
    EXPECT_FALSE(exists(target + ".backup"));
  }
}

TEST(UpdaterLegacy, ABackupIsASecondNameNotTheOldFileMoved) {
  testing::TempDir dir{"trayupdate-kill"};
  const std::string target = dir.File(platform::kAgentExeName), download = dir.File("download.bin");
  spit(target, "#!/bin/sh\necho old\n");
  spit(download, "#!/bin/sh\necho new\n", 0600);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  std::vector<std::string> seen;
  ASSERT_FALSE(replaceFile(download, target, [&](std::string_view step) {
    seen.emplace_back(step);
    // At every step the target is there and runs.
    EXPECT_TRUE(executable(target)) << step;
    EXPECT_FALSE(runOutput(target).empty()) << step;
    if (step == "backup") {
      struct stat b {};
      ASSERT_EQ(::stat((target + ".backup").c_str(), &b), 0);
      EXPECT_EQ(b.st_ino, before.st_ino) << "a link to the old file";
    }
  }));
  EXPECT_THAT(seen, ElementsAre("staged", "backup", "replaced"));
  EXPECT_EQ(runOutput(target), "new\n");
}

TEST(UpdaterLegacy, TrayIsStagedAndSwappedAfterQuit) {
  Bed b;
  b.Make();
  spit(b.agentPath(), "agent-2");
  std::string started = b.install + "/tray.started";
  spit(b.trayPath(), "#!/bin/sh\necho old > '" + started + "'\n");
  std::string newTray = "#!/bin/sh\necho new > '" + started + "'\n";
  b.Publish("2.4.8", "agent-2", newTray);

  auto r = b.up->DownloadAndApply(base::Context::Background(), b.Check(true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_THAT(b.fake->Calls(), IsEmpty());
  EXPECT_EQ(b.Events().back().Status, "Bandeja será reiniciada...");
  // No tray holds the guard here, so the script swaps at once.
  ASSERT_TRUE(eventually([&] { return slurp(started) == "new\n"; }));
  EXPECT_EQ(slurp(b.trayPath()), newTray);
  EXPECT_TRUE(executable(b.trayPath()));
  EXPECT_TRUE(eventually([&] { return !exists(b.install + "/" + kTraySwapScriptName); }));
  EXPECT_TRUE(b.Logged("bandeja: script swap lançado; a UI deve sair de seguida"));
}

// ---- the swap script ----

struct Swap {
  testing::TempDir dir{"trayswap"};
  std::string rt = dir.File("rt"), bin = dir.File("bin"), folder = dir.File("Corvane");
  Swap() {
    mkdir(rt.c_str(), 0700);
    mkdir(bin.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    // sleep only counts: the waits cost no time.
    spit(bin + "/sleep", "#!/bin/sh\necho \"$1\" >> '" + dir.File("sleeps") + "'\n");
    spit(folder + "/" + kTraySwapScriptName, traySwapScript(), 0644);
  }
  std::string Tray(const std::string& tag) { return "#!/bin/sh\necho " + tag + " >> '" + dir.File("started") + "'\n"; }
  int Run() {
    std::string path = "PATH=" + bin + ":/usr/bin:/bin", xdg = "XDG_RUNTIME_DIR=" + rt;
    std::string script = kTraySwapScriptName;
    char* argv[] = {const_cast<char*>("sh"), script.data(), nullptr};
    char* envp[] = {path.data(), xdg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv, envp) != 0) return -1;
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Log() { return slurp(rt + "/" + kTraySwapLogName); }
};

TEST(TraySwapScript, Outcomes) {
  struct Case {
    const char* name;
    bool newTray, newIsFolder, trayRuns;
    int wantCode;
    std::string wantLog, wantStarted, wantTray;
    size_t wantSleeps;
  } cases[] = {
      {"swapped", true, false, false, 0, "OK starting tray", "new\n", "new", 0},
      {"missing .new", false, false, false, 1, "ERROR missing CorvaneTray.exe.new", "old\n", "old", 0},
      {"tray never exits", true, false, true, 2, "ERROR timeout could not remove CorvaneTray.exe tries=41", "", "old",
       40},
      {"move fails", false, true, false, 3, "ERROR move failed", "old\n", "old", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Swap s;
    std::string tray = s.folder + "/" + platform::kTrayExeName;
    spit(tray, s.Tray("old"));
    if (c.newTray) spit(tray + ".new", s.Tray("new"));
    if (c.newIsFolder) {
      mkdir((tray + ".new").c_str(), 0755);
      spit(tray + ".new/x", "x");
    }
    int lock = -1;
    if (c.trayRuns) {
      lock = open((s.rt + "/" + kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    EXPECT_EQ(s.Run(), c.wantCode);
    if (lock >= 0) close(lock);
    std::string log = s.Log();
    EXPECT_THAT(log, HasSubstr("swap begin"));
    EXPECT_THAT(log, HasSubstr("cd \"" + s.folder + "\""));
    EXPECT_THAT(log, HasSubstr(c.wantLog));
    if (!c.wantStarted.empty()) {
      EXPECT_TRUE(eventually([&] { return slurp(s.dir.File("started")) == c.wantStarted; }))
          << slurp(s.dir.File("started"));
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(exists(s.dir.File("started")));
    }
    EXPECT_EQ(slurp(tray), s.Tray(c.wantTray));
    EXPECT_EQ(lines(slurp(s.dir.File("sleeps"))).size(), c.wantSleeps);
    // Only a swap that is done removes the script; a timed-out one leaves .new.
    EXPECT_EQ(exists(s.folder + "/" + kTraySwapScriptName), c.wantCode != 0);
    if (c.wantCode == 2) {
      EXPECT_TRUE(exists(tray + ".new"));
    }
  }
}

// ---- files and the update log ----

TEST(UpdaterFiles, WriteProbeAndAccessHints) {
  testing::TempDir d("trayprobe");
  EXPECT_EQ(ensureWritableInstallDir("").Message(), "pasta de instalação inválida");
  EXPECT_EQ(ensureWritableInstallDir(".").Message(), "pasta de instalação inválida");
  EXPECT_FALSE(ensureWritableInstallDir(d.Path()));
  EXPECT_TRUE(std::filesystem::is_empty(d.Path()));
  spit(d.File(".corvane_write_chk.tmp"), "", 0644);
  EXPECT_THAT(ensureWritableInstallDir(d.Path()).Message(),
              ::testing::StartsWith("não foi possível criar ficheiro de teste em \"" + d.Path() + "\": open "));

  struct Case {
    const char* text;
    bool denied;
  } cases[] = {{"open x: permission denied", true},
               {"Access is denied.", true},
               {"ACESSO NEGADO", true},
               {"no such file or directory", false}};
  for (const auto& c : cases) {
    auto err = base::New(c.text);
    EXPECT_EQ(isAccessDeniedErr(err), c.denied) << c.text;
    auto hinted = wrapAccessDeniedHint(err, "/opt/Corvane/CorvaneService.exe");
    if (c.denied) {
      EXPECT_EQ(hinted.Message(), std::string(c.text) +
                                      " — dica: em \"/opt/Corvane\" execute a bandeja como administrador ou use o "
                                      "instalador modo utilizador (numa pasta da sua conta, como ~/.local/share)");
      EXPECT_TRUE(base::Is(hinted, err));
    } else {
      EXPECT_TRUE(hinted == err);
    }
  }
  EXPECT_FALSE(wrapAccessDeniedHint({}, "/x"));
}

TEST(UpdaterFiles, UpdateLogFallsBackAndReportsFailures) {
  Bed b;
  b.fake->trayExe = "";
  b.Make();
  b.up->writeUpdateLog("uma linha");
  EXPECT_EQ(b.up->updateLogPath(), b.install + "/Corvane-update.log");
  EXPECT_THAT(slurp(b.up->updateLogPath()), HasSubstr(" [update] uma linha\n"));
  EXPECT_TRUE(b.Logged("[update] uma linha"));

  // A log that cannot be opened only costs a tray log line.
  std::filesystem::remove(b.up->updateLogPath());
  mkdir(b.up->updateLogPath().c_str(), 0755);
  b.up->writeUpdateLog("outra");
  EXPECT_TRUE(b.Logged("update log: não foi possível escrever em " + b.up->updateLogPath()));

  b.fake->dir = "";
  EXPECT_EQ(b.up->updateLogPath(), "");
}

}  // namespace
}  // namespace corvane::trayapp
