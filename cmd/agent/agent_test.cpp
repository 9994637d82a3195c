// The built CorvaneService.exe: its command line, start-up failures and exit
// codes, the service actions through an emulated registry of the test's
// own, a console run ended by a signal, and "agent:restart" as a service and
// as a plain process, against the stand-in management server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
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

// Pids of every running CorvaneService.exe built here (the restart helper
// counts while it waits: it becomes the new agent in place).
std::vector<int> AgentPids() {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == kExe) out.push_back(std::stoi(name));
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

}  // namespace
