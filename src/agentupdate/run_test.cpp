// Whole update runs against real programs: an install folder with a fake
// agent and a fake tray (testing/update), the manifest and artifacts served
// by the HTTP fixture, the emulated service registry and the process table.
// The test binary runs in a PID namespace of its own (see CMakeLists.txt), so
// the agents and trays it finds and kills by name are only its own.
//
// TODO(agent): once CorvaneService.exe is built, put the real agent in the
// install folder instead of corvane_fake_agent (its /status on a test port)
// for the "v2 healthy" rows; the silent and crashing versions stay fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentupdate/agentupdate.h"
#include "agentupdate/sha256.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/proctable.h"
#include "testing/http/httpfixture.h"
#include "testing/tempdir.h"
#include "testing/update/query_only.h"

namespace corvane::agentupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::kAgentExeName;
using platform::kServiceName;
using platform::kTrayExeName;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

void spit(const std::string& path, const std::string& data, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  chmod(path.c_str(), mode);
}

std::string sha(const std::string& data) {
  Sha256 d;
  d.Update(data);
  return d.Hex();
}

// A fake agent's bytes: the program with its behaviour appended.
std::string agentBytes(const std::string& mode, const std::string& tag) {
  return slurp(CORVANE_FAKE_AGENT) + "\nCORVANE-FAKE mode=" + mode + " tag=" + tag + "\n";
}

std::string trayBytes(const std::string& tag) { return slurp(CORVANE_FAKE_TRAY) + "\nCORVANE-FAKE tag=" + tag + "\n"; }

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

std::vector<int> pidsOf(const char* name) { return platform::FindProcessesByName(name).value_or({}); }

// Ends every agent and tray of this namespace and waits until they are gone.
void killAll() {
  for (const char* name : {kAgentExeName, kTrayExeName}) {
    for (int pid : pidsOf(name)) (void)platform::KillProcess(pid, SIGKILL);
  }
  for (int i = 0; i < 200 && !(pidsOf(kAgentExeName).empty() && pidsOf(kTrayExeName).empty()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// One install folder with its manifest server, registry and private
// temporary folder.
struct Bed {
  Bed() {
    install = root.File("Corvane");
    tmp = root.File("tmp");
    mkdir(install.c_str(), 0755);
    mkdir(tmp.c_str(), 0700);
    mkdir((install + "/tray-records").c_str(), 0777);
    chmod((install + "/tray-records").c_str(), 0777);
    spit(install + "/fake-agent.port", std::to_string(port), 0644);
    registry = platform::NewEmulatedServiceManager(root.File("services"));
    srv.Handle("/public/downloads/version-v2.json", [this](const testing::HttpRequest&) {
      std::lock_guard lock(mu);
      return testing::HttpReply{200, {{"Content-Type", "application/json"}}, manifest};
    });
    srv.Handle("*", [this](const testing::HttpRequest& r) {
      std::lock_guard lock(mu);
      auto it = artifacts.find(r.Path);
      if (it == artifacts.end()) return testing::HttpReply{404, {}, "not found"};
      return testing::HttpReply{200, {}, it->second};
    });
    env.services = registry;
    env.selfPath = install + "/" + platform::kUpdateExeName;
    env.tempDir = tmp;
    env.healthURL = "http://localhost:" + std::to_string(port) + "/status";
    env.healthClientTimeout = 500ms;
    env.healthLimit = 1500ms;
    env.poll = 50ms;
    env.trayExitWait = 200ms;
    env.agentGoneWait = 1s;
    env.startRetryPause = 100ms;
    env.trayBackWait = 300ms;
    env.trayBackPoll = 100ms;
    httpclient::Options o;
    o.Timeout = 10s;
    env.net = Net{std::make_shared<const httpclient::Client>(o), [](base::Duration) {}};
  }
  ~Bed() { killAll(); }

  std::string agentPath() const { return install + "/" + kAgentExeName; }
  std::string trayPath() const { return install + "/" + kTrayExeName; }

  // Publishes these bytes as the agent and the tray.
  // Publishes these bytes as the agent and the tray (no tray: none).
  void publish(const std::string& agent, const std::string& tray) {
    std::lock_guard lock(mu);
    artifacts["/files/CorvaneService.exe"] = agent;
    artifacts["/files/CorvaneTray.exe"] = tray;
    nlohmann::json j = {
        {"version", "2.4.8"},
        {"service",
         {{"sha256", sha(agent)}, {"url", "/files/CorvaneService.exe"}, {"filename", "CorvaneService.exe"}}}};
    if (!tray.empty()) {
      j["tray"] = {{"sha256", sha(tray)}, {"url", "files/CorvaneTray.exe"}, {"filename", "bin/CorvaneTray.exe"}};
    }
    manifest = j.dump();
  }

  void startAgentProcess() {
    auto pid = platform::StartDetached({agentPath(), {}, install}, {.Via = platform::DetachVia::Direct});
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return !statusTag().empty(); })) << "the agent never answered";
  }

  // A copy of the agent started by hand from another folder (it never
  // answers).
  void startStray() {
    std::string stray = root.File("stray");
    mkdir(stray.c_str(), 0755);
    strayPath = stray + "/" + kAgentExeName;
    spit(strayPath, agentBytes("silent", "stray"));
    auto pid = platform::StartDetached({strayPath, {}, stray}, {.Via = platform::DetachVia::Direct});
    ASSERT_TRUE(pid) << pid.error();
    strayPID = *pid;
    ASSERT_TRUE(eventually([&] { return !platform::FindProcessesByPath(strayPath).value_or({}).empty(); }));
  }

  // A tray started by hand from another folder that runs until killed.
  void startStrayTray() {
    std::string stray = root.File("stray-tray");
    mkdir(stray.c_str(), 0755);
    mkdir((stray + "/tray-records").c_str(), 0755);
    spit(stray + "/tray-stay", "", 0644);
    strayPath = stray + "/" + kTrayExeName;
    spit(strayPath, trayBytes("stray"));
    auto pid = platform::StartDetached({strayPath, {}, stray}, {.Via = platform::DetachVia::Direct});
    ASSERT_TRUE(pid) << pid.error();
    strayPID = *pid;
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(stray + "/tray-records"); }));
  }

  void installService() {
    ASSERT_FALSE(registry->Install({kServiceName, "Varnholt - Corvane", "", {agentPath(), {}, install}}));
  }

  // The tag of whoever answers /status now; "" when nobody does.
  std::string statusTag() const {
    httpclient::Options o;
    o.Timeout = 1s;
    auto r = httpclient::Client(o).Get({}, "http://127.0.0.1:" + std::to_string(port) + "/status");
    if (!r || r->Status != 200) return "";
    auto j = base::ParseJSON(r->Body);
    return j && j->contains("tag") ? (*j)["tag"].get<std::string>() : "";
  }

  base::Error run(bool byService = false) {
    return RunWithEnv(env, srv.URL("/public/downloads/version-v2.json"), install + "/", byService,
                      [this](std::string_view l) {
                        std::lock_guard lock(mu);
                        logged.emplace_back(l);
                      });
  }

  std::vector<std::string> runLog() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(tmp + "/" + kRunLogName));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // How many times the fake tray was started, and the last record's lines.
  std::vector<std::map<std::string, std::string>> trayStarts() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(install + "/tray-records")) {
      if (e.path().extension() == ".tmp") continue;  // still being written
      std::map<std::string, std::string> rec;
      std::istringstream in(slurp(e.path()));
      for (std::string l; std::getline(in, l);) {
        if (l.starts_with("env ")) {
          auto eq = l.find('=');
          rec["env:" + l.substr(4, eq - 4)] = l.substr(eq + 1);
        } else if (auto eq = l.find('='); eq != std::string::npos) {
          rec[l.substr(0, eq)] = l.substr(eq + 1);
        }
      }
      out.push_back(rec);
    }
    return out;
  }

  std::vector<std::string> agentStarts() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(install + "/fake-agent.starts"));
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }

  testing::TempDir root{"cvt-aur", 0755};
  std::string install, tmp;
  int port = freePort();
  testing::HttpFixture srv{"127.0.0.1", 0};
  std::shared_ptr<platform::ServiceManager> registry;
  RunEnv env;
  std::mutex mu;
  std::string manifest;                          // guarded by mu
  std::map<std::string, std::string> artifacts;  // guarded by mu
  std::vector<std::string> logged;               // guarded by mu
  std::string strayPath;                         // a same-named program of another folder
  int strayPID = 0;                              // 0: none runs
};

bool has(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(Run, EachCaseEndsWithItsErrorLogFilesAgentAndTray) {
  const std::string v1 = agentBytes("ok", "v1");
  const std::string v2 = agentBytes("ok", "v2");
  const std::string tray1 = trayBytes("t1");
  const std::string tray2 = trayBytes("t2");
  struct Want {
    std::string err;                  // "" for success; else a part of it
    std::vector<std::string> log;     // lines of the run log, each a part
    std::vector<std::string> notLog;  // parts no line holds
    std::string agentFile;            // the bytes CorvaneService.exe ends with
    std::string status;               // who answers /status ("" nobody)
    std::vector<std::string> starts;  // the agents started, by tag, in order
    size_t trayStarts;
    int requests;  // of the fixture, -1 for any number
  };
  struct Case {
    const char* name;
    std::function<void(Bed&)> setup;
    Want want;
  };
  const auto withV1Running = [&](Bed& b) {
    spit(b.agentPath(), v1);
    spit(b.trayPath(), tray1);
    b.startAgentProcess();
  };
  const auto withV1Service = [&](Bed& b) {
    spit(b.agentPath(), v1);
    spit(b.trayPath(), tray1);
    b.installService();
    ASSERT_FALSE(b.registry->Start(kServiceName));
    ASSERT_TRUE(eventually([&] { return b.statusTag() == "v1"; }));
  };
  // The replacement fails once the agent is stopped: the verified download
  // is gone by the time it is moved into place.
  const auto failTheReplacement = [](Bed& b) {
    b.env.onStep = [&b](std::string_view step) {
      if (step != "stopped") return;
      for (const auto& e : fs::directory_iterator(b.tmp)) {
        if (e.path().filename().string().starts_with("corvane-update-exec-")) fs::remove(e.path() / kAgentExeName);
      }
    };
  };
  const Case cases[] = {
      {"nothing to replace",
       [&](Bed& b) {
         withV1Running(b);
         b.publish(v1, tray1);
       },
       {"",
        {"nada a substituir (já alinhado com o manifesto)", "arrancar bandeja", "lock libertado"},
        {"parar serviço"},
        v1,
        "v1",
        {"v1"},
        1,
        1}},
      {"tray only: the agent is never stopped",
       [&](Bed& b) {
         withV1Running(b);
         b.publish(v1, tray2);
       },
       {"",
        {"precisa serviço=false bandeja=true modo=User (Processo) controla=true", "descarregar bandeja http://",
         "substituir bandeja /tmp/cvt-aur-", "concluído OK"},
        {"parar serviço", "descarregar serviço"},
        v1,
        "v1",
        {"v1"},
        1,
        -1}},
      {"agent running, v2 healthy",
       [&](Bed& b) {
         withV1Running(b);
         b.publish(v2, tray1);
       },
       {"",
        {"parar serviço", "arrancar serviço",
         "API do serviço pronta (http://localhost:", "backup removido: ", "concluído OK"},
        {"rollback"},
        v2,
        "v2",
        {"v1", "v2"},
        1,
        -1}},
      {"v2 never answers: rolled back",
       [&](Bed& b) {
         withV1Running(b);
         b.publish(agentBytes("silent", "v2"), tray1);
       },
       {"arranque serviço: API local não respondeu em 30 s (rollback para a versão anterior OK)",
        {"serviço novo não ficou operacional: API local não respondeu em 30 s", "rollback: a repor ",
         "rollback concluído: versão anterior a correr"},
        {"concluído OK", "recuperação"},
        v1,
        "v1",
        {"v1", "v2", "v1"},
        0,
        -1}},
      {"v2 crashes: rolled back",
       [&](Bed& b) {
         withV1Running(b);
         b.publish(agentBytes("crash", "v2"), tray1);
       },
       {"(rollback para a versão anterior OK)",
        {"rollback concluído: versão anterior a correr"},
        {"concluído OK"},
        v1,
        "v1",
        {"v1", "v2", "v1"},
        0,
        -1}},
      {"agent stopped: replaced, not started",
       [&](Bed& b) {
         spit(b.agentPath(), v1);
         spit(b.trayPath(), tray1);
         b.publish(v2, tray1);
       },
       {"",
        {"substituir serviço ", "concluído OK"},
        {"parar serviço", "arrancar serviço", "aguardando API"},
        v2,
        "",
        {},
        1,
        -1}},
      {"lock held by a live process",
       [&](Bed& b) {
         spit(b.agentPath(), v1);
         b.publish(v2, tray1);
         spit(b.tmp + "/" + kLockName, std::to_string(getpid()) + "\n", 0644);
       },
       {"outra atualização já está em curso (lock=", {}, {"lock adquirido"}, v1, "", {}, 0, 0}},
      {"stale lock is taken over",
       [&](Bed& b) {
         spit(b.agentPath(), v1);
         spit(b.trayPath(), tray1);
         b.publish(v1, tray1);
         std::string lock = b.tmp + "/" + kLockName;
         spit(lock, "1\n", 0644);
         struct utimbuf old {
           time(nullptr) - 31 * 60, time(nullptr) - 31 * 60
         };
         utime(lock.c_str(), &old);
       },
       {"", {"removendo lock obsoleto (", "lock adquirido (", "nada a substituir"}, {}, v1, "", {}, 1, 1}},
      {"no rights: the error before any download",
       [&](Bed& b) {
         spit(b.agentPath(), v1);
         spit(b.trayPath(), tray1);
         b.installService();
         b.env.services = std::make_shared<testing::QueryOnlyServices>(b.registry);
         b.publish(v2, tray1);
       },
       {"sem privilégios para parar o serviço VarnholtCorvane — a atualização tem de ser aplicada pelo serviço",
        {"precisa serviço=true bandeja=false modo=Admin (Windows Service, sem privilégios) controla=false"},
        {"descarregar"},
        v1,
        "",
        {},
        0,
        1}},
      {"a write probe left by a killed run",
       [&](Bed& b) {
         spit(b.agentPath(), v1);
         spit(b.trayPath(), tray1);
         spit(b.install + "/" + kWriteProbeName, "", 0644);
         b.publish(v2, tray1);
       },
       {"", {"concluído OK"}, {}, v2, "", {}, 1, -1}},
      {"a file name that leaves the download folder: refused before any download",
       [&](Bed& b) {
         withV1Running(b);
         b.publish(v2, tray1);
         std::lock_guard lock(b.mu);
         auto j = *base::ParseJSON(b.manifest);
         j["service"]["filename"] = "bin/..";
         b.manifest = j.dump();
       },
       {"serviço: nome de ficheiro inválido no manifesto: \"bin/..\"",
        {},
        {"descarregar", "parar serviço"},
        v1,
        "v1",
        {"v1"},
        0,
        1}},
      // A copy of the agent running from another folder is not this
      // install's agent: the run neither waits for it nor stops it.
      {"a same-named agent of another folder, service mode: the update goes through",
       [&](Bed& b) {
         withV1Service(b);
         b.startStray();
         b.publish(v2, tray1);
       },
       {"",
        {"precisa serviço=true bandeja=false modo=Admin (Windows Service) controla=true", "parar serviço",
         "aguardar encerramento de CorvaneService.exe (máx 1s)...", "arrancar serviço",
         "API do serviço pronta (http://localhost:", "concluído OK"},
        {"erro a aguardar", "continua em execução", "rollback", "recuperação"},
        v2,
        "v2",
        {"v1", "v2"},
        1,
        -1}},
      {"a same-named agent of another folder, process mode: the update goes through",
       [&](Bed& b) {
         withV1Running(b);
         b.startStray();
         b.publish(v2, tray1);
       },
       {"",
        {"precisa serviço=true bandeja=false modo=User (Processo)", "parar serviço",
         "aguardar encerramento de CorvaneService.exe (máx 1s)...", "arrancar serviço",
         "API do serviço pronta (http://localhost:", "concluído OK"},
        {"erro a aguardar", "continua em execução", "rollback", "recuperação"},
        v2,
        "v2",
        {"v1", "v2"},
        1,
        -1}},
      // The run fails after it stopped the agent while that copy runs: the
      // recovery asks the service manager, or looks for this install's
      // file, and starts the agent again.
      {"a failed replacement beside a same-named agent of another folder, service mode: the service is started "
       "again",
       [&](Bed& b) {
         withV1Service(b);
         b.startStray();
         b.publish(v2, tray1);
         failTheReplacement(b);
       },
       {"substituir serviço: move para destino: rename ",
        {"parar serviço", "backup restaurado após falha", "recuperação: a arrancar o serviço depois de falha"},
        {"erro a aguardar", "substituição OK", "não é arrancado outro", "recuperação FALHOU"},
        v1,
        "v1",
        {"v1", "v1"},
        0,
        -1}},
      {"a failed replacement beside a same-named agent of another folder, process mode: this install's agent is "
       "started again",
       [&](Bed& b) {
         withV1Running(b);
         b.startStray();
         b.publish(v2, tray1);
         failTheReplacement(b);
       },
       {"substituir serviço: move para destino: rename ",
        {"precisa serviço=true bandeja=false modo=User (Processo)", "parar serviço", "backup restaurado após falha",
         "recuperação: a arrancar o serviço depois de falha"},
        {"erro a aguardar", "substituição OK", "não é arrancado outro", "recuperação FALHOU"},
        v1,
        "v1",
        {"v1", "v1"},
        0,
        -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed b;
    c.setup(b);
    if (::testing::Test::HasFatalFailure()) return;
    auto err = b.run();
    if (c.want.err.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.want.err));
    }
    auto log = b.runLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "");
    EXPECT_THAT(log[1], ::testing::MatchesRegex("=== [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ==="));
    EXPECT_FALSE(has(log, "início manifest=")) << "the first line reaches only the caller";
    EXPECT_TRUE(has(b.logged, "início manifest=\"http://127.0.0.1:"));
    for (const auto& part : c.want.log) EXPECT_TRUE(has(log, part)) << "run log lacks: " << part;
    for (const auto& part : c.want.notLog) EXPECT_FALSE(has(log, part)) << "run log holds: " << part;
    EXPECT_EQ(sha(slurp(b.agentPath())), sha(c.want.agentFile));
    struct stat st {};
    ASSERT_EQ(stat(b.agentPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the agent stays executable";
    for (const char* left : {".backup", ".failed", ".partial"}) {
      EXPECT_FALSE(fs::exists(b.agentPath() + left)) << left;
      EXPECT_FALSE(fs::exists(b.trayPath() + left)) << left;
    }
    EXPECT_FALSE(fs::exists(b.install + "/" + kWriteProbeName));
    EXPECT_FALSE(fs::exists(b.tmp + "/" + kLockName) && c.want.err.find("lock=") == std::string::npos);
    for (const auto& e : fs::directory_iterator(b.tmp)) {
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("corvane-update-exec-"))) << "download folder left";
    }
    // An agent started by the run's last step may take a moment to answer.
    eventually([&] { return b.statusTag() == c.want.status; });
    EXPECT_EQ(b.statusTag(), c.want.status);
    EXPECT_EQ(b.agentStarts(), c.want.starts);
    EXPECT_LE(platform::FindProcessesByPath(b.agentPath()).value_or(std::vector<int>{}).size(), 1u)
        << "never two agents of this install";
    if (b.strayPID > 0) {
      EXPECT_THAT(platform::FindProcessesByPath(b.strayPath).value_or(std::vector<int>{}), Contains(b.strayPID))
          << "the copy of another folder is untouched";
    }
    // The tray writes its record a moment after it was started.
    eventually([&] { return b.trayStarts().size() >= c.want.trayStarts; });
    auto trays = b.trayStarts();
    EXPECT_EQ(trays.size(), c.want.trayStarts);
    for (const auto& t : trays) {
      EXPECT_EQ(t.at("cwd"), b.install);
      EXPECT_EQ(t.at("exe"), b.trayPath());
    }
    if (c.want.requests >= 0) {
      EXPECT_EQ(b.srv.Requests().size(), static_cast<size_t>(c.want.requests));
      for (const auto& r : b.srv.Requests()) EXPECT_EQ(r.Path, "/public/downloads/version-v2.json");
    }
  }
}

TEST(Run, AServiceAgentIsRestartedThroughTheRegistryKeepingModeAndOwner) {
  Bed b;
  spit(b.agentPath(), agentBytes("ok", "v1"), 0700);
  spit(b.trayPath(), trayBytes("t1"));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(b.agentPath().c_str(), 65534, 65534), 0);
  }
  b.installService();
  ASSERT_FALSE(b.registry->Start(kServiceName));
  ASSERT_TRUE(eventually([&] { return b.statusTag() == "v1"; }));
  b.publish(agentBytes("ok", "v2"), trayBytes("t1"));

  auto err = b.run();
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(has(b.runLog(), "precisa serviço=true bandeja=false modo=Admin (Windows Service) controla=true"));
  EXPECT_EQ(*b.registry->State(kServiceName), platform::ServiceState::Running);
  EXPECT_EQ(b.statusTag(), "v2");
  struct stat st {};
  ASSERT_EQ(stat(b.agentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u) << "the owner is kept";
  }
  EXPECT_FALSE(fs::exists(b.agentPath() + ".backup"));
}

// The tray that started the run quits only for its own replacement: for
// the agent alone it stays, and the run neither waits for it nor starts a
// second one beside it.
TEST(Run, AServiceOnlyUpdateOfTheTrayNeitherWaitsForTheTrayNorStartsAnother) {
  Bed b;
  spit(b.agentPath(), agentBytes("ok", "v1"));
  spit(b.trayPath(), trayBytes("t1"));
  b.installService();
  ASSERT_FALSE(b.registry->Start(kServiceName));
  ASSERT_TRUE(eventually([&] { return b.statusTag() == "v1"; }));
  spit(b.install + "/tray-stay", "", 0644);
  ASSERT_TRUE(platform::StartDetached({b.trayPath(), {}, b.install}));
  ASSERT_TRUE(eventually([&] { return b.trayStarts().size() == 1; }));
  b.env.trayExitWait = 10min;  // a wait would hold the test
  b.env.pkexecUID = "";
  b.publish(agentBytes("ok", "v2"), trayBytes("t1"));

  auto err = b.run();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(b.statusTag(), "v2");
  auto log = b.runLog();
  EXPECT_FALSE(has(log, "aguardando encerramento de CorvaneTray.exe"));
  EXPECT_TRUE(has(log, "bandeja já está a correr"));
  EXPECT_FALSE(has(log, "arrancar bandeja"));
  std::this_thread::sleep_for(100ms);  // a second start would show by now
  EXPECT_EQ(b.trayStarts().size(), 1u);
}

TEST(Run, TheTrayComesBackOnceInTheRightSession) {
  const std::string agent = agentBytes("ok", "v1");
  const std::string tray = trayBytes("t1");
  const int user = geteuid() == 0 ? 65534 : static_cast<int>(geteuid());
  struct Case {
    const char* name;
    bool byService;
    bool trayRunning;  // a tray that never exits runs before the run
    bool trayMissing;
    bool sessionFound;
    bool strayRunning;  // a tray of another folder that never exits runs before the run
    std::vector<std::string> log;
    std::vector<std::string> notLog;
    size_t starts;                    // the trays started, the one already running included
    const char* pkexecUID = nullptr;  // started through pkexec by that account (root only)
  };
  const Case cases[] = {
      {"tray-launched: a direct start",
       false,
       false,
       false,
       true,
       false,
       {"aguardando encerramento de CorvaneTray.exe (máx 200ms)...", "CorvaneTray.exe encerrado OK", "arrancar bandeja",
        "bandeja lançada PID="},
       {},
       1},
      {"service-launched: in the user's session",
       true,
       false,
       false,
       true,
       false,
       {"a lançar a bandeja na sessão do utilizador", "bandeja lançada na sessão c7 do utilizador (PID="},
       {},
       1},
      {"service-launched: the tray is back already",
       true,
       true,
       false,
       true,
       false,
       {"aviso: timeout (200ms) aguardando CorvaneTray.exe encerrar — a continuar de qualquer forma",
        "bandeja já está a correr"},
       {},
       1},
      {"service-launched: nobody signed in",
       true,
       false,
       false,
       false,
       false,
       {"aviso: não foi possível lançar a bandeja na sessão do utilizador: nenhuma sessão ativa com utilizador "
        "(platform: no active graphical session) — abre no próximo login"},
       {},
       0},
      {"tray-launched: no tray in the folder",
       false,
       false,
       true,
       true,
       false,
       {"aviso arranque bandeja: tray não encontrado em /tmp/cvt-aur-"},
       {},
       0},
      {"service-launched: a same-named tray of another folder neither holds the run nor counts as back",
       true,
       false,
       false,
       true,
       true,
       {"CorvaneTray.exe encerrado OK", "a lançar a bandeja na sessão do utilizador",
        "bandeja lançada na sessão c7 do utilizador (PID="},
       {"aviso: timeout", "bandeja já está a correr"},
       1},
      // The user's tray that ran pkexec waits for the run and starts its
      // new executable itself: root's tray would have no display.
      {"tray-launched through pkexec: neither waited for nor started",
       false,
       true,
       false,
       true,
       false,
       {"a bandeja do utilizador 54321 reinicia-se sozinha no fim desta execução"},
       {"aguardando encerramento", "arrancar bandeja", "bandeja lançada"},
       1,
       "54321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pkexecUID && geteuid() != 0) continue;
    Bed b;
    if (c.pkexecUID) b.env.pkexecUID = c.pkexecUID;
    if (!c.pkexecUID) b.env.pkexecUID = "";
    spit(b.agentPath(), agent);
    if (!c.trayMissing) spit(b.trayPath(), tray);
    b.publish(agent, c.trayMissing ? "" : tray);
    const std::vector<std::string> sessionEnv = {"HOME=/home/ana",     "USER=ana",
                                                 "LOGNAME=ana",        "XDG_RUNTIME_DIR=" + b.root.File("run-ana"),
                                                 "PATH=/usr/bin:/bin", "DISPLAY=:7"};
    b.env.locateSession = [&]() -> base::Result<platform::UserSession> {
      if (!c.sessionFound) return platform::ErrNoGraphicalSession;
      return platform::UserSession{"c7", user, "ana", "x11", ":7"};
    };
    b.env.sessionEnvironment = [&](const platform::UserSession& s) {
      EXPECT_EQ(s.User, "ana");
      return sessionEnv;
    };
    if (c.trayRunning) {
      spit(b.install + "/tray-stay", "", 0644);
      ASSERT_TRUE(platform::StartDetached({b.trayPath(), {}, b.install}));
      ASSERT_TRUE(eventually([&] { return b.trayStarts().size() == 1; }));
    }
    if (c.strayRunning) b.startStrayTray();
    if (::testing::Test::HasFatalFailure()) return;
    auto err = b.run(c.byService);
    ASSERT_FALSE(err) << err;
    auto log = b.runLog();
    for (const auto& part : c.log) EXPECT_TRUE(has(log, part)) << "run log lacks: " << part;
    for (const auto& part : c.notLog) EXPECT_FALSE(has(log, part)) << "run log holds: " << part;
    if (c.strayRunning) {
      EXPECT_THAT(platform::FindProcessesByPath(b.strayPath).value_or(std::vector<int>{}), Contains(b.strayPID))
          << "the tray of another folder is untouched";
    }
    eventually([&] { return b.trayStarts().size() >= c.starts; });
    std::this_thread::sleep_for(100ms);  // a second start would show by now
    auto trays = b.trayStarts();
    ASSERT_EQ(trays.size(), c.starts);
    if (c.starts == 0 || c.trayRunning) continue;
    const auto& t = trays[0];
    EXPECT_EQ(t.at("cwd"), b.install);
    EXPECT_EQ(t.at("exe"), b.trayPath());
    if (!c.byService) {
      EXPECT_EQ(t.count("env:CORVANE_PEERS_DIR"), getenv("CORVANE_PEERS_DIR") ? 1u : 0u) << "the installer's own";
      continue;
    }
    EXPECT_EQ(t.at("uid"), std::to_string(user));
    std::vector<std::string> got;
    for (const auto& [k, v] : t) {
      if (k.starts_with("env:")) got.push_back(k.substr(4) + "=" + v);
    }
    std::vector<std::string> want = sessionEnv;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "the user's environment and none of the installer's";
  }
}

TEST(Run, ItsFilesInTheTemporaryFolderAreNeitherFollowedNorTakenOver) {
  const std::string agent = agentBytes("ok", "v1");
  {
    SCOPED_TRACE("a link planted as the run log");
    Bed b;
    spit(b.agentPath(), agent);
    spit(b.trayPath(), trayBytes("t1"));
    b.publish(agent, trayBytes("t1"));
    std::string victim = b.root.File("victim");
    spit(victim, "untouched", 0644);
    ASSERT_EQ(symlink(victim.c_str(), (b.tmp + "/" + kRunLogName).c_str()), 0);
    auto err = b.run();
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(slurp(victim), "untouched");
    EXPECT_TRUE(has(b.logged, "nada a substituir")) << "the caller's log still has the run";
  }
  if (geteuid() != 0) return;  // only root can give a file to another account
  {
    SCOPED_TRACE("an old lock of another account");
    Bed b;
    spit(b.agentPath(), agent);
    b.publish(agent, "");
    std::string lock = b.tmp + "/" + kLockName;
    spit(lock, "1\n", 0644);
    ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    struct utimbuf old {
      time(nullptr) - 3600, time(nullptr) - 3600
    };
    utime(lock.c_str(), &old);
    auto err = b.run();
    EXPECT_THAT(err.Message(), HasSubstr("outra atualização já está em curso (lock=" + lock + "): "));
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(b.srv.Requests().empty());
  }
}

// A run killed at any step leaves a whole, runnable agent executable.
TEST(Run, KilledAtAnyStepItLeavesARunnableAgent) {
  const std::string v1 = agentBytes("ok", "v1");
  struct Scenario {
    const char* name;
    std::string v2;
  };
  const Scenario scenarios[] = {{"healthy update", agentBytes("ok", "v2")},
                                {"rolled-back update", agentBytes("silent", "v2")}};
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    auto setup = [&](Bed& b) {
      spit(b.agentPath(), v1);
      spit(b.trayPath(), trayBytes("t1"));
      b.startAgentProcess();
      b.publish(sc.v2, trayBytes("t1"));
    };
    std::vector<std::string> steps;
    {
      Bed b;
      setup(b);
      b.env.onStep = [&](std::string_view s) { steps.emplace_back(s); };
      (void)b.run();
    }
    ASSERT_THAT(steps, Contains("backup"));
    ASSERT_THAT(steps, Contains("replaced"));
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE("killed after " + steps[k]);
      Bed b;
      setup(b);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        size_t seen = 0;
        b.env.onStep = [&](std::string_view) {
          if (seen++ == k) raise(SIGKILL);
        };
        (void)b.run();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      killAll();
      std::string left = slurp(b.agentPath());
      EXPECT_TRUE(left == v1 || left == sc.v2) << "a whole executable, old or new";
      auto check = platform::RunAndWait({b.agentPath(), {"--check"}, b.install}, 10s);
      ASSERT_TRUE(check) << check.error();
      EXPECT_EQ(check->ExitCode, 0);
    }
  }
}

}  // namespace
}  // namespace corvane::agentupdate
