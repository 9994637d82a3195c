// The SNMP SET transport against net-snmp snmpd instances that these tests
// start themselves (a read-write community, a read-only object, a pass
// script that never answers a SET) and a scripted fake agent.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "action/action.h"
#include "action/test_util.h"
#include "testing/peers.h"

namespace corvane::action {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kAgentIP = "127.0.0.196";   // snmpd: writable, read-only and secret-community objects
constexpr const char* kSilentIP = "127.0.0.197";  // snmpd whose pass script never answers a SET
constexpr const char* kFakeIP = "127.0.0.198";    // FakeSnmpAgent
constexpr const char* kNobodyIP = "127.0.0.199";  // no SNMP agent: every rung goes unanswered
constexpr const char* kSecret = "s3cr3t-rw";

// One snmpd of this test's own on ip:161, stopped with the test (and killed
// by the kernel if the test dies first).
class Snmpd {
 public:
  Snmpd(const std::string& ip, const std::string& extraConf) {
    dir_ = testing::PeersDir() + "/action-snmpd-" + ip;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/state");
    // A SET below .99999.6 hangs the agent for a while, as a device that
    // resets does; reads there find nothing.
    std::ofstream(dir_ + "/silent.sh") << "#!/bin/sh\ncase \"$1\" in -s) exec sleep 5 ;; esac\nexit 0\n";
    std::ofstream(dir_ + "/snmpd.conf") << "agentaddress udp:" << ip << ":161\n"
                                        << "dontLogTCPWrappersConnects yes\n"
                                        << "[snmp] persistentDir " << dir_ << "/state\n"
                                        << "rocommunity public 127.0.0.0/8\n"
                                        << "rwcommunity private 127.0.0.0/8\n"
                                        << "sysDescr ACME action test agent\n"
                                        << "pass .1.3.6.1.4.1.99999.6 /bin/sh " << dir_ << "/silent.sh\n"
                                        << extraConf;
    std::vector<std::string> args = {"snmpd",
                                     "-f",
                                     "-Lf",
                                     dir_ + "/snmpd.log",
                                     "-C",
                                     "-c",
                                     dir_ + "/snmpd.conf",
                                     "-I",
                                     "override,pass,system_mib,sysORTable,snmp_mib,vacm_vars,vacm_conf",
                                     "-m",
                                     ""};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = dir_ + "/snmpd.out";
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      execvp("snmpd", argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "snmpd on " << ip << " exited; see " << dir_;
        return;
      }
      auto r = testing::RunSnmpCli(
          {"snmpget", "-v2c", "-c", "public", "-t", "0.5", "-r", "0", "-On", ip, ".1.3.6.1.2.1.1.1.0"}, 5s);
      if (r.exitCode == 0) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "snmpd on " << ip << " does not answer; see " << dir_;
  }

  ~Snmpd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The value as snmpget (not our code) reads it.
std::string Read(const std::string& ip, const std::string& oid) {
  auto r = testing::RunSnmpCli({"snmpget", "-v2c", "-c", "public", "-On", "-t", "2", "-r", "1", ip, oid});
  return r.out;
}

Command SetCmd(const std::string& ip, json request, int64_t timeoutMs = 0) {
  Command c;
  c.ActionID = "snmp-1";
  c.DeviceID = "dev-1";
  c.IP = ip;
  c.TimeoutMs = timeoutMs;
  c.Action = {"reset", "Reiniciar", "SNMP_SET", std::move(request), 0};
  return c;
}

struct LoggedLoopback {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  Runner runner = LoopbackRunner(sink);
};

TEST(SNMPSet, AgainstSnmpd) {
  Snmpd agent(kAgentIP, std::string("rwcommunity ") + kSecret + " 127.0.0.0/8\n" +
                            "override -rw .1.3.6.1.4.1.99999.5.1.0 integer 1\n"
                            "override -rw .1.3.6.1.4.1.99999.5.2.0 octet_str \"idle\"\n"
                            "override .1.3.6.1.4.1.99999.5.3.0 integer 7\n");
  ASSERT_TRUE(agent.ready());

  struct Case {
    const char* name;
    json request;
    int64_t timeoutMs;
    const char* status;
    const char* error;
    json output;
    const char* checkOid;  // read back with snmpget when not null
    const char* readback;
  };
  const Case cases[] = {
      {"integer from text, SET ladder",
       {{"oid", "1.3.6.1.4.1.99999.5.1.0"}, {"value", "42"}},
       0,
       "DONE",
       "",
       {{"oid", "1.3.6.1.4.1.99999.5.1.0"},
        {"ladder", "v2c/private, v1/private, v2c/public, v1/public"},
        {"dialect", "v2c/private"}},
       ".1.3.6.1.4.1.99999.5.1.0",
       "INTEGER: 42"},
      {"string",
       {{"oid", ".1.3.6.1.4.1.99999.5.2.0"}, {"type", "string"}, {"value", "Sala 3 - recepcao"}},
       0,
       "DONE",
       "",
       {{"dialect", "v2c/private"}},
       ".1.3.6.1.4.1.99999.5.2.0",
       "STRING: \"Sala 3 - recepcao\""},
      {"read-only object",
       {{"oid", "1.3.6.1.4.1.99999.5.3.0"}, {"value", 9}},
       0,
       "FAILED",
       "snmpx: SET refused: NotWritable (index 1)",
       {{"dialect", "v2c/private"}},
       ".1.3.6.1.4.1.99999.5.3.0",
       "INTEGER: 7"},
      {"wrong type",
       {{"oid", "1.3.6.1.4.1.99999.5.1.0"}, {"type", "OCTET_STRING"}, {"value", "x"}},
       0,
       "FAILED",
       "snmpx: SET refused: WrongType (index 1)",
       {{"dialect", "v2c/private"}},
       nullptr,
       nullptr},
      {"community given",
       {{"oid", "1.3.6.1.4.1.99999.5.1.0"}, {"value", 5}, {"community", kSecret}},
       0,
       "DONE",
       "",
       {{"ladder", "v2c/s3cr3t-rw, v1/s3cr3t-rw"}, {"dialect", "v2c/s3cr3t-rw"}},
       ".1.3.6.1.4.1.99999.5.1.0",
       "INTEGER: 5"},
      {"community the agent drops",
       {{"oid", "1.3.6.1.4.1.99999.5.1.0"}, {"value", 6}, {"community", "n0pe-secret"}},
       3000,
       "FAILED",
       "no SNMP response from 127.0.0.196 on v2c/n0pe-secret, v1/n0pe-secret",
       {{"ladder", "v2c/n0pe-secret, v1/n0pe-secret"}},
       ".1.3.6.1.4.1.99999.5.1.0",
       "INTEGER: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedLoopback l;
    Result r = l.runner.Run(base::Context(), SetCmd(kAgentIP, c.request, c.timeoutMs));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.DeviceID, "dev-1");
    for (const auto& [k, v] : c.output.items()) EXPECT_EQ(r.Output.value(k, json()), v) << k;
    if (!c.output.contains("dialect")) {
      EXPECT_FALSE(r.Output.contains("dialect"));
    }
    if (c.checkOid != nullptr) {
      EXPECT_THAT(Read(kAgentIP, c.checkOid), HasSubstr(c.readback));
    }
    for (const auto& line : l.sink->Lines()) {
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(line.find("n0pe"), std::string::npos) << line;
    }
    if (std::string(c.name) == "community the agent drops") {
      EXPECT_THAT(l.sink->Lines().back(), HasSubstr("-> FAILED in "));
      EXPECT_THAT(l.sink->Lines().back(), HasSubstr(": no SNMP response from 127.0.0.196 on v2c, v1"));
    }
  }
}

TEST(SNMPSet, ASilentObjectIsDoneWhenNoReplyIsExpected) {
  Snmpd agent(kSilentIP, "");
  ASSERT_TRUE(agent.ready());
  LoggedLoopback l;
  // 5 s over the four rungs of the SET ladder and the SET: 1 s each, resend
  // included.
  Result r = l.runner.Run(
      base::Context(),
      SetCmd(kSilentIP, {{"oid", "1.3.6.1.4.1.99999.6.1.0"}, {"value", 1}, {"expectNoReply", true}}, 5000));
  EXPECT_EQ(r.Status, "DONE") << r.Error;
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, json({{"oid", "1.3.6.1.4.1.99999.6.1.0"},
                            {"ladder", "v2c/private, v1/private, v2c/public, v1/public"},
                            {"dialect", "v2c/private"},
                            {"note", "no reply to SET, as expected for this action (device resetting)"}}));
}

// The rungs that go unanswered, resends included, and the SET fit in the
// action's time limit.
TEST(SNMPSet, UnansweredRungsEndWithinTheTimeLimit) {
  LoggedLoopback l;
  for (int64_t limitMs : {5000, 8000}) {
    SCOPED_TRACE(limitMs);
    Result r =
        l.runner.Run(base::Context(), SetCmd(kNobodyIP, {{"oid", "1.3.6.1.4.1.99999.6.1.0"}, {"value", 1}}, limitMs));
    EXPECT_EQ(r.Status, "FAILED");
    EXPECT_EQ(r.Error, "no SNMP response from 127.0.0.199 on v2c/private, v1/private, v2c/public, v1/public");
    EXPECT_LE(r.DurationMs, limitMs);
    // Four rungs of a fifth of the limit each: no less than four fifths.
    EXPECT_GE(r.DurationMs, limitMs * 4 / 5 - 100);
  }
}

TEST(SNMPSet, NoReplyWithoutExpectingItFails) {
  testing::FakeSnmpAgent agent(kFakeIP, R"({
    "dialects": ["v2c/private", "v1/private"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "Fake printer"], ["1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.1"],
            ["1.3.6.1.2.1.1.3.0", "timeticks", 5], ["1.3.6.1.4.1.99999.9.1.0", "integer", 1]],
    "rules": [{"pdu": "set", "reply": "drop"}]})");
  LoggedLoopback l;
  Result r = l.runner.Run(base::Context(), SetCmd(kFakeIP, {{"oid", "1.3.6.1.4.1.99999.9.1.0"}, {"value", 3}}, 3000));
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_EQ(r.Error, "snmpx: no reply to SET");
  EXPECT_EQ(r.Output["dialect"], "v2c/private");
  EXPECT_FALSE(r.Output.contains("note"));
  int sets = 0;
  for (const auto& line : agent.Requests()) {
    if (line.starts_with("set ")) {
      ++sets;
      EXPECT_EQ(line, "set v2c private 1.3.6.1.4.1.99999.9.1.0");
    }
  }
  EXPECT_GE(sets, 1);
}

}  // namespace
}  // namespace corvane::action
