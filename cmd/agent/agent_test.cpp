// The built CorvaneService.exe: its command line, start-up failures and exit
// codes, the service actions through an emulated registry of the test's
// own, a console run ended by a signal, "agent:restart" as a service and as
// a plain process, one agent per configuration, and a legacy swap, against
// the stand-in management server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "platform/service.h"
#include "testing/agent_process.h"
#include "testing/mgmt/mgmt_server.h"
#include "testing/tempdir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

const std::string kExe = CORVANE_AGENT_EXE;

struct Ran {
  int code = -1;
  std::string out, err;
};

// The agent's own test bed: a folder with config.json, and an emulated
// service registry inside it that every agent process of the test uses.
class Bed {
 public:
  Bed() { fs::create_directories(Registry()); }

  std::string Path(const std::string& name) const { return dir.File(name); }
  std::string Registry() const { return dir.File("services"); }

  void WriteConfig(const std::string& name, const std::string& json) const { std::ofstream(Path(name)) << json; }

  // Starts the program with standard output and error to files of `tag`.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& tag) const {
    return corvane::testing::SpawnAgent(kExe, args, corvane::testing::AgentEnv(dir.Path(), Registry()),
                                        Path(tag + ".out"), Path(tag + ".err"));
  }

  Ran Collect(pid_t pid, const std::string& tag) const {
    Ran r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid) r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = corvane::base::ReadFile(Path(tag + ".out")).value_or("");
    r.err = corvane::base::ReadFile(Path(tag + ".err")).value_or("");
    return r;
  }

  Ran Run(const std::vector<std::string>& args) const { return Collect(Spawn(args, "run"), "run"); }

  corvane::testing::TempDir dir{"cvt-agentcmd"};
};

std::string Usage() {
  return "Usage of " + kExe +
         ":\n"
         "  -action string\n"
         "    \tinstall | uninstall | start | stop | status\n"
         "  -config string\n"
         "    \tcaminho para config.json (default \"" +
         fs::path(kExe).parent_path().string() + "/config.json\")\n";
}

// Pids of every running CorvaneService.exe built here, or of the copy at
// `exe` (the restart helper counts while it waits: it becomes the new agent
// in place).
std::vector<int> AgentPids(const std::string& exe = kExe) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<std::string> Cmdline(int pid) {
  auto text = corvane::base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return words;
}

bool Gone(int pid, corvane::base::Duration limit) {
  const auto until = corvane::base::Clock::now() + limit;
  while (kill(pid, 0) == 0) {
    // A zombie of ours is gone for the purpose of the test.
    auto stat = corvane::base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    if (stat.find(") Z") != std::string::npos) return true;
    if (corvane::base::Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(AgentProgram, CommandLineAndStartUpFailures) {
  Bed bed;
  bed.WriteConfig("invalid.json", R"({"installCode": "c"})");
  bed.WriteConfig("deactivated.json", R"({"serverUrl": "http://127.0.0.1:9", "deactivated": true})");
  const std::string deactivated =
      "[agent] Este agente foi permanentemente desativado pelo administrador. Para reativar entre em contato com o "
      "suporte e reinstale o agente.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole text, or what its last line ends with after the date
    bool dated = false;
  };
  const Case cases[] = {
      {"help", {"-h"}, 0, Usage()},
      {"help, long form", {"--help"}, 0, Usage()},
      {"unknown flag", {"-bogus"}, 2, "flag provided but not defined: -bogus\n" + Usage()},
      {"flag without its value", {"-config"}, 2, "flag needs an argument: -config\n" + Usage()},
      {"bad flag syntax", {"---config=x"}, 2, "bad flag syntax: ---config=x\n" + Usage()},
      {"missing config before any service call",
       {"-config", bed.Path("none.json"), "-action", "uninstall"},
       1,
       "falha ao carregar configuração: open " + bed.Path("none.json") + ": no such file or directory\n",
       true},
      {"invalid config before any service call",
       {"-config=" + bed.Path("invalid.json"), "-action", "uninstall"},
       1,
       "falha ao carregar configuração: serverUrl is required in config.json\n",
       true},
      {"deactivated config before any service call",
       {"-config", bed.Path("deactivated.json"), "-action", "uninstall"},
       1,
       deactivated,
       true},
      {"deactivated config, run", {"-config", bed.Path("deactivated.json")}, 1, deactivated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = bed.Run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    if (c.dated) {
      // The standard logger's "YYYY/MM/DD HH:MM:SS " comes first.
      EXPECT_THAT(r.err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
      EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_TRUE(fs::is_empty(bed.Registry()));
}

TEST(AgentProgram, ServiceActionsThroughTheEmulatedRegistry) {
  Bed bed;
  const std::string cfg = bed.Path("config.json");
  // No instanceId yet: the first action writes one.
  bed.WriteConfig("config.json", R"({"serverUrl": "http://127.0.0.1:9", "installCode": "code-1"})");
  auto services = corvane::platform::NewEmulatedServiceManager(bed.Registry());
  auto pidOf = [&] {
    return std::atoi(corvane::base::ReadFile(bed.Registry() + "/VarnholtCorvane/pid").value_or("0").c_str());
  };
  using State = corvane::platform::ServiceState;
  struct Step {
    const char* action;
    int code;
    std::string out, err;
    State after;
  };
  const Step steps[] = {
      {"install", 0, "ação 'install' concluída com sucesso\n", "", State::Stopped},
      {"install", 1, "",
       "erro ao executar ação 'install': Failed to install Varnholt - Corvane: service VarnholtCorvane already "
       "exists\n",
       State::Stopped},
      {"status", 1, "", "erro ao executar ação 'status': Failed to status Varnholt - Corvane: Unknown action status\n",
       State::Stopped},
      {"start", 0, "ação 'start' concluída com sucesso\n", "", State::Running},
      {"restart", 0, "ação 'restart' concluída com sucesso\n", "", State::Running},
      {"stop", 0, "ação 'stop' concluída com sucesso\n", "", State::Stopped},
      {"uninstall", 0, "ação 'uninstall' concluída com sucesso\n", "", State::NotInstalled},
  };
  int lastPid = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action);
    Ran r = bed.Run({"-config", cfg, "-action", s.action});
    EXPECT_EQ(r.code, s.code);
    // The agent built first logs its start-up lines to standard output.
    EXPECT_TRUE(r.out.ends_with(s.out)) << r.out;
    if (s.out.empty()) {
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("concluída")));
    }
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(*services->State("VarnholtCorvane"), s.after);
    if (std::string(s.action) == "install" && s.code == 0) {
      auto reg = corvane::base::ParseJSON(*corvane::base::ReadFile(bed.Registry() + "/VarnholtCorvane/service.json"));
      EXPECT_EQ((*reg)["path"], kExe);
      EXPECT_EQ((*reg)["args"], nlohmann::json({"-config", cfg}));
      auto loaded = corvane::config::Load(cfg);
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_THAT(loaded->InstanceID, MatchesRegex("[0-9a-f]{32}"));
    }
    if (s.after == State::Running) {
      // A restart hands the service to a new process.
      EXPECT_NE(pidOf(), lastPid);
      lastPid = pidOf();
      EXPECT_EQ(Cmdline(lastPid), (std::vector<std::string>{kExe, "-config", cfg}));
    }
    if (std::string(s.action) == "stop") {
      EXPECT_TRUE(Gone(lastPid, 10s));
    }
  }
}

TEST(AgentProgram, AConsoleRunEndsCleanlyOnEitherSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto server = corvane::testing::MgmtServer::Start();
    ASSERT_TRUE(server) << server.error();
    Bed bed;
    bed.WriteConfig("config.json", R"({"serverUrl": ")" + (*server)->URL() +
                                       R"(", "agentToken": "tok-1", "instanceId": "inst-1", "displayName": "PC"})");
    pid_t pid = bed.Spawn({"-config", bed.Path("config.json")}, "console");
    ASSERT_GT(pid, 0);
    ASSERT_FALSE((*server)->WaitEvents("agent:register", 1, 20s));
    kill(pid, sig);
    Ran r = bed.Collect(pid, "console");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("[agent] "));
    EXPECT_THAT(r.out, HasSubstr("registration sent"));
  }
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = corvane::testing::MgmtServer::Start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    bed.WriteConfig("config.json", R"({"serverUrl": ")" + server->URL() +
                                       R"(", "agentToken": "tok-1", "instanceId": "inst-1", "displayName": "PC"})");
  }
  void TearDown() override {
    // Whatever the test left running ends here.
    for (int pid : AgentPids()) {
      auto words = Cmdline(pid);
      bool ours = false;
      for (const auto& w : words) ours = ours || w.find(bed.dir.Path()) != std::string::npos;
      if (ours) kill(pid, SIGKILL);
    }
  }

  Bed bed;
  std::unique_ptr<corvane::testing::MgmtServer> server;
};

TEST_F(Restart, AsAServiceANewProcessHoldsTheService) {
  const std::string cfg = bed.Path("config.json");
  ASSERT_EQ(bed.Run({"-config", cfg, "-action", "install"}).code, 0);
  ASSERT_EQ(bed.Run({"-config", cfg, "-action", "start"}).code, 0);
  auto services = corvane::platform::NewEmulatedServiceManager(bed.Registry());
  const int old = std::atoi(corvane::base::ReadFile(bed.Registry() + "/VarnholtCorvane/pid")->c_str());
  ASSERT_FALSE(server->WaitEvents("agent:register", 1, 20s));

  ASSERT_FALSE(server->Emit("agent:restart", nullptr));
  EXPECT_TRUE(Gone(old, 10s));
  // The service's own start brings up a new process that registers again.
  ASSERT_FALSE(server->WaitEvents("agent:register", 2, 15s));
  const int now = std::atoi(corvane::base::ReadFile(bed.Registry() + "/VarnholtCorvane/pid")->c_str());
  EXPECT_NE(now, old);
  EXPECT_EQ(*services->State("VarnholtCorvane"), corvane::platform::ServiceState::Running);
  EXPECT_EQ(Cmdline(now), (std::vector<std::string>{kExe, "-config", cfg}));
  EXPECT_EQ(bed.Run({"-config", cfg, "-action", "uninstall"}).code, 0);
  EXPECT_TRUE(Gone(now, 10s));
}

TEST_F(Restart, AsAProcessTheSameArgumentsRunAgain) {
  const std::vector<std::string> args{"-config=" + bed.Path("config.json")};
  pid_t old = bed.Spawn(args, "first");
  ASSERT_GT(old, 0);
  ASSERT_FALSE(server->WaitEvents("agent:register", 1, 20s));
  ASSERT_FALSE(server->Emit("agent:restart", nullptr));
  Ran r = bed.Collect(old, "first");
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("restart: relançamento agendado em modo utilizador (" + kExe + ")"));
  EXPECT_THAT(r.out, HasSubstr("restart: a encerrar — o relançamento já está agendado"));

  ASSERT_FALSE(server->WaitEvents("agent:register", 2, 15s));
  std::vector<int> pids;
  for (int pid : AgentPids()) {
    for (const auto& w : Cmdline(pid)) {
      if (w.find(bed.dir.Path()) != std::string::npos) {
        pids.push_back(pid);
        break;
      }
    }
  }
  ASSERT_EQ(pids.size(), 1u);
  std::vector<std::string> want{kExe};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(Cmdline(pids[0]), want);
  kill(pids[0], SIGTERM);
  EXPECT_TRUE(Gone(pids[0], 10s));
}

// The local API of an agent answers GET /status within 10 s.
bool StatusAnswers() {
  const corvane::api::Client c("http://127.0.0.1:19847", 5s);
  for (int i = 0; i < 100; ++i) {
    if (c.GetStatus(corvane::base::Context())) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string FileSHA256(const std::string& path) {
  const std::string data = corvane::base::ReadFile(path, size_t{1} << 31).value_or("");
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

class OneAgent : public Restart {
 protected:
  void TearDown() override {
    for (int pid : Ours(bed.Path("bin/CorvaneService.exe"))) kill(pid, SIGKILL);
    std::ifstream runs(bed.Path("bin/installer.runs"));
    for (int pid; runs >> pid;) kill(pid, SIGKILL);
    Restart::TearDown();
  }
  // Agent processes of this test's folder (the relaunch helpers among them).
  std::vector<int> Ours(const std::string& exe = kExe) const {
    std::vector<int> pids;
    for (int pid : AgentPids(exe)) {
      for (const auto& w : Cmdline(pid)) {
        if (w.find(bed.dir.Path()) != std::string::npos) {
          pids.push_back(pid);
          break;
        }
      }
    }
    return pids;
  }
};

// Three restart requests sent at once schedule one relaunch: one agent runs
// afterwards, answering. A second agent started on the same config.json
// refuses with a line and exit code 1 while the first runs on.
TEST_F(OneAgent, ThreeRestartsLeaveOneAgentAndASecondOnItsConfigurationRefuses) {
  const std::string cfg = bed.Path("config.json");
  pid_t old = bed.Spawn({"-config", cfg}, "first");
  ASSERT_GT(old, 0);
  ASSERT_FALSE(server->WaitEvents("agent:register", 1, 20s));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(server->Emit("agent:restart", nullptr));
  Ran r = bed.Collect(old, "first");
  EXPECT_EQ(r.code, 0);
  // The agent stops its link once the relaunch is scheduled: a request
  // still on its way then is never read. Each one read after the first is
  // ignored, and at least one is.
  const size_t asked = Count(r.out, "restart pedido pelo servidor");
  EXPECT_GE(asked, 2u) << r.out;
  EXPECT_LE(asked, 3u);
  EXPECT_EQ(Count(r.out, "restart: relançamento agendado em modo utilizador"), 1u);
  EXPECT_EQ(Count(r.out, "restart: já agendado — pedido ignorado"), asked - 1);

  ASSERT_FALSE(server->WaitEvents("agent:register", 2, 30s));
  // A helper made for a relaunch is an agent process until it has run: none
  // is left beside the new agent.
  const auto pids = Ours();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(StatusAnswers());

  Ran second = bed.Collect(bed.Spawn({"-config", cfg}, "second"), "second");
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, HasSubstr("outro agente já está a correr com " + cfg + " — a terminar\n"));
  EXPECT_EQ(Ours(), pids);
  EXPECT_TRUE(StatusAnswers());
  EXPECT_EQ(server->Events("agent:register").size(), 2u) << "the refused agent never connected";
  kill(pids[0], SIGTERM);
  EXPECT_TRUE(Gone(pids[0], 10s));
}

// An agent started by its predecessor's restart or update (marked in its
// environment) waits for the predecessor's lock instead of refusing.
TEST_F(OneAgent, ARelaunchedAgentWaitsForItsPredecessorsLock) {
  const std::string cfg = bed.Path("config.json");
  pid_t first = bed.Spawn({"-config", cfg}, "first");
  ASSERT_GT(first, 0);
  ASSERT_FALSE(server->WaitEvents("agent:register", 1, 20s));
  auto env = corvane::testing::AgentEnv(bed.dir.Path(), bed.Registry());
  env.push_back("CORVANE_RELAUNCHED=1");
  pid_t next = corvane::testing::SpawnAgent(kExe, {"-config", cfg}, env, bed.Path("next.out"), bed.Path("next.err"));
  ASSERT_GT(next, 0);
  const std::string waiting = "a aguardar que o agente anterior liberte " + cfg + ".lock (até 1m0s)";
  std::string err;
  for (int i = 0; i < 400 && err.find(waiting) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    err = corvane::base::ReadFile(bed.Path("next.err")).value_or("");
  }
  ASSERT_THAT(err, HasSubstr(waiting));
  EXPECT_EQ(server->Events("agent:register").size(), 1u);

  kill(first, SIGTERM);
  EXPECT_EQ(bed.Collect(first, "first").code, 0);
  ASSERT_FALSE(server->WaitEvents("agent:register", 2, 30s));
  EXPECT_TRUE(StatusAnswers());
  kill(next, SIGTERM);
  Ran r = bed.Collect(next, "next");
  EXPECT_EQ(r.code, 0) << r.err;
}

// A legacy swap of an agent whose config.json lies in another folder: the
// new executable runs with the old one's arguments and connects.
TEST_F(OneAgent, ALegacySwapStartsTheNewAgentWithItsArguments) {
  const std::string cfg = bed.Path("config.json");
  // The agent in a folder of its own without CorvaneUpdate.exe, which the
  // swap replaces; the server publishes the same build.
  const std::string bin = bed.Path("bin"), exe = bin + "/CorvaneService.exe";
  fs::create_directories(bin);
  fs::copy_file(kExe, exe);
  fs::permissions(exe, fs::perms(0755));
  ASSERT_TRUE(server->Command({{"cmd", "serve"}, {"path", "/downloads/CorvaneService.exe"}, {"file", kExe}}));
  pid_t old =
      corvane::testing::SpawnAgent(exe, {"-config", cfg}, corvane::testing::AgentEnv(bed.dir.Path(), bed.Registry()),
                                   bed.Path("old.out"), bed.Path("old.err"));
  ASSERT_GT(old, 0);
  ASSERT_FALSE(server->WaitEvents("agent:register", 1, 20s));
  ASSERT_FALSE(server->Emit(
      "agent:update", {{"version", "9.9.9"}, {"url", "/downloads/CorvaneService.exe"}, {"sha256", FileSHA256(kExe)}}));
  Ran r = bed.Collect(old, "old");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("agent:update: swap agendado — a encerrar para hot-swap"));

  ASSERT_FALSE(server->WaitEvents("agent:register", 2, 60s));
  const auto pids = Ours(exe);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(Cmdline(pids[0]), (std::vector<std::string>{exe, "-config", cfg}));
  EXPECT_TRUE(StatusAnswers());
  EXPECT_FALSE(fs::exists(exe + ".new"));
  kill(pids[0], SIGTERM);
  EXPECT_TRUE(Gone(pids[0], 10s));
}

// The agent alone under libfaketime, its wall clock stepped an hour ahead
// while it runs (the monotonic clock left alone, as an NTP step leaves it):
// the install block still holds, the update lease still keeps a second
// installer out, and the schedule sees no hour of server silence.
TEST_F(OneAgent, AWallClockSteppedAnHourAheadMovesNoPeriod) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  ASSERT_TRUE(fs::exists(lib)) << "faketime is missing: bash scripts/setup.sh installs it";
  const std::string cfg = bed.Path("config.json"), step = bed.Path("faketime");
  bed.WriteConfig("config.json", R"({"serverUrl": ")" + server->URL() +
                                     R"(", "installCode": "code-1", "instanceId": "inst-1", "displayName": "PC",)"
                                     R"( "collectSchedule": {"debugMode": true}})");
  std::ofstream(step) << "+0\n";
  // An install folder of its own with a stand-in installer that stays.
  const std::string bin = bed.Path("bin"), exe = bin + "/CorvaneService.exe";
  fs::create_directories(bin);
  fs::copy_file(kExe, exe);
  std::ofstream(bin + "/CorvaneUpdate.exe")
      << "#!/bin/sh\necho $$ >>\"$(dirname \"$0\")/installer.runs\"\nexec sleep 600\n";
  fs::permissions(bin + "/CorvaneUpdate.exe", fs::perms(0755));
  ASSERT_TRUE(server->Command(
      {{"cmd", "serve"}, {"path", "/public/downloads/version-v2.json"}, {"body", R"({"version": "9.9.9"})"}}));
  ASSERT_FALSE(server->Reply(
      "agent:install", nlohmann::json::array({{{"emit", "agent:error"}, {"data", {{"code", "INSTALL_RATE_LIMIT"}}}}})));
  auto env = corvane::testing::AgentEnv(bed.dir.Path(), bed.Registry());
  for (auto& e : env) {
    // The sanitizer's runtime no longer comes first.
    if (e.starts_with("ASAN_OPTIONS=")) e += ":verify_asan_link_order=0";
  }
  if (!getenv("ASAN_OPTIONS")) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  env.insert(env.end(), {"LD_PRELOAD=" + lib, "FAKETIME_TIMESTAMP_FILE=" + step, "FAKETIME_CACHE_DURATION=1",
                         "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  pid_t pid = corvane::testing::SpawnAgent(exe, {"-config", cfg}, env, bed.Path("agent.out"), bed.Path("agent.err"));
  ASSERT_GT(pid, 0);
  auto out = [&] { return corvane::base::ReadFile(bed.Path("agent.out")).value_or(""); };
  auto waitOut = [&](const std::string& part, size_t n = 1) {
    for (int i = 0; i < 1200 && Count(out(), part) < n; ++i) std::this_thread::sleep_for(50ms);
    return Count(out(), part) >= n;
  };
  ASSERT_TRUE(waitOut("Muitas tentativas de instalação — aguarde 15 minutos")) << out();
  // The tray's request launches the installer and claims the lease.
  const corvane::api::Client api("http://127.0.0.1:19847", 10s);
  auto first = api.ApplyUpdate(corvane::base::Context());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(waitOut("agent:update: CorvaneUpdate.exe lançado")) << out();

  // The step: once a logged line carries it, the agent's wall clock is an
  // hour ahead.
  const auto before = std::chrono::system_clock::now();
  std::ofstream(step) << "+1h\n";
  std::string stamped;
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(server->Emit("agent:scan:ack", "probe-" + std::to_string(i)));
    ASSERT_TRUE(waitOut("scan ack: \"probe-" + std::to_string(i) + "\"")) << out();
    const std::string text = out();
    const size_t at = text.rfind("scan ack: ");
    const size_t lineStart = text.rfind('\n', at) + 1;
    stamped = text.substr(lineStart, at - lineStart);
    std::tm tm{};
    if (strptime(stamped.c_str() + stamped.find(' ') + 1, "%Y/%m/%d %H:%M:%S", &tm) == nullptr) continue;
    tm.tm_isdst = -1;
    const auto shown = std::chrono::system_clock::from_time_t(mktime(&tm));
    if (shown - before > 50min) break;
    stamped.clear();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(stamped.empty()) << "the step never reached the agent\n" << out();

  // A second installer within the lease: refused.
  auto second = api.ApplyUpdate(corvane::base::Context());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("409"));
  // The schedule's first check comes with the second heartbeat, a minute
  // after the start, before the third: no silence of an hour (before any
  // reconnection marks the server's activity again).
  ASSERT_FALSE(server->WaitEvents("agent:heartbeat", 3, 150s));
  EXPECT_EQ(Count(out(), "servidor silencioso"), 0u) << out();
  // A reconnection within the block: nothing sent.
  ASSERT_FALSE(server->Disconnect());
  ASSERT_TRUE(waitOut("instalação bloqueada por excesso de tentativas — nova tentativa depois de ")) << out();
  EXPECT_EQ(server->Events("agent:install").size(), 1u);
  std::ifstream runs(bin + "/installer.runs");
  std::vector<int> installers;
  for (int p; runs >> p;) installers.push_back(p);
  EXPECT_EQ(installers.size(), 1u) << "one installer per lease";
  kill(pid, SIGTERM);
  EXPECT_EQ(bed.Collect(pid, "agent").code, 0);
}

}  // namespace
