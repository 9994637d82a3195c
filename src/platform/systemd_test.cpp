#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/service.h"
#include "testing/tempdir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stand-in systemctl on PATH: records each call's arguments (one line per
// call) and keeps the unit's active state in a file, as far as the back
// end asks for it.
struct FakeSystemd {
  FakeSystemd() {
    fs::create_directories(units);
    fs::create_directories(top + "/bin");
    std::string log = ShellQuote(top + "/calls"), state = ShellQuote(top + "/state");
    write(top + "/bin/systemctl",
          "#!/bin/sh\n"
          "echo \"$*\" >>" +
              log +
              "\n"
              "case \"$1\" in\n"
              "show)\n"
              "  if [ -f " +
              ShellQuote(units) +
              "/\"$3\" ]; then echo LoadState=loaded; else echo LoadState=not-found; fi\n"
              "  echo \"ActiveState=$(cat " +
              state +
              " 2>/dev/null || echo inactive)\" ;;\n"
              "start) echo active >" +
              state +
              " ;;\n"
              "stop) [ -f " +
              ShellQuote(top + "/stubborn") + " ] || echo inactive >" + state +
              " ;;\n"
              "kill) echo failed >" +
              state +
              " ;;\n"
              "esac\n");
    const char* p = std::getenv("PATH");
    oldPath = p != nullptr ? p : "";
    setenv("PATH", (top + "/bin:" + oldPath).c_str(), 1);
    mgr = NewSystemdServiceManager(units);
  }
  ~FakeSystemd() { setenv("PATH", oldPath.c_str(), 1); }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
  }
  // The calls since the last look.
  std::string calls() {
    auto text = base::ReadFile(top + "/calls");
    unlink((top + "/calls").c_str());
    return text ? *text : "";
  }
  testing::TempDir dir{"cvt-sysd"};
  std::string top = dir.Path(), units = top + "/units", oldPath;
  std::unique_ptr<ServiceManager> mgr;
};

ServiceConfig agentService() {
  return {kServiceName,
          "Varnholt - Corvane",
          "Agente de bilhetagem de impressoras Varnholt (100%)",
          {"/opt/Corvane/CorvaneService.exe", {"-config", "it's a \"dir\"/$HOME/%h"}, ""},
          5s};
}

const std::string kShow = "show --property=LoadState,ActiveState VarnholtCorvane.service\n";

TEST(SystemdServices, EachOperationIssuesExactlyItsCommands) {
  FakeSystemd f;
  auto& m = *f.mgr;
  EXPECT_EQ(*m.State(kServiceName), ServiceState::NotInstalled);
  EXPECT_EQ(f.calls(), kShow);

  ASSERT_TRUE(m.Install(agentService()).ok());
  EXPECT_EQ(f.calls(), "daemon-reload\nenable VarnholtCorvane.service\n");
  auto unit = base::ReadFile(f.units + "/VarnholtCorvane.service");
  auto golden = base::ReadFile(CORVANE_PLATFORM_TESTDATA "/VarnholtCorvane.service");
  ASSERT_TRUE(unit && golden);
  EXPECT_EQ(*unit, *golden);
  EXPECT_EQ(fs::status(f.units + "/VarnholtCorvane.service").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(m.Install(agentService()).Message(), "service VarnholtCorvane already exists");
  EXPECT_EQ(f.calls(), "") << "a second install changes nothing";

  EXPECT_EQ(*m.State(kServiceName), ServiceState::Stopped);
  f.calls();
  ASSERT_TRUE(m.Start(kServiceName).ok());
  EXPECT_EQ(f.calls(), kShow + "start VarnholtCorvane.service\n");
  EXPECT_EQ(*m.State(kServiceName), ServiceState::Running);
  f.calls();
  EXPECT_TRUE(base::Is(m.Start(kServiceName), ErrServiceRunning));
  f.calls();

  ASSERT_TRUE(m.Stop(kServiceName, 10s).ok());
  EXPECT_EQ(f.calls(), kShow + "stop --no-block VarnholtCorvane.service\n" + kShow);
  ASSERT_TRUE(m.Stop(kServiceName, 10s).ok());
  EXPECT_EQ(f.calls(), kShow) << "a stopped service is left alone";

  ASSERT_TRUE(m.Uninstall(kServiceName).ok());
  EXPECT_EQ(f.calls(), kShow + kShow + "disable VarnholtCorvane.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(f.units + "/VarnholtCorvane.service"));
  EXPECT_TRUE(base::Is(m.Start(kServiceName), ErrServiceNotInstalled));
  EXPECT_TRUE(base::Is(m.Uninstall(kServiceName), ErrServiceNotInstalled));
}

// systemd's own checker, where installed, accepts the unit as written.
TEST(SystemdServices, TheUnitPassesSystemdsCheck) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  FakeSystemd f;
  ServiceConfig cfg = agentService();
  cfg.Program = {"/bin/true", {"it's", "a \"b\"", "$HOME", "%h"}, f.top};
  std::string path = f.top + "/VarnholtCorvane.service";
  std::ofstream(path) << SystemdUnit(cfg);
  auto r = RunAndWait({"/usr/bin/systemd-analyze", {"verify", path}, ""}, 30s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ExitCode, 0);
}

TEST(SystemdServices, AServiceThatIgnoresTheStopIsKilledAfterTheWait) {
  FakeSystemd f;
  auto& m = *f.mgr;
  ASSERT_TRUE(m.Install(agentService()).ok());
  ASSERT_TRUE(m.Start(kServiceName).ok());
  std::ofstream(f.top + "/stubborn") << "";
  f.calls();
  ASSERT_TRUE(m.Stop(kServiceName, 300ms).ok());
  std::string calls = f.calls();
  EXPECT_THAT(calls, ::testing::StartsWith(kShow + "stop --no-block VarnholtCorvane.service\n" + kShow));
  EXPECT_THAT(calls, ::testing::EndsWith("kill --signal=SIGKILL VarnholtCorvane.service\n" + kShow));
  EXPECT_EQ(*m.State(kServiceName), ServiceState::Stopped);
}

TEST(SystemdServices, FailuresOfSystemctlAreErrorsAndUndoTheInstall) {
  FakeSystemd f;
  FakeSystemd::write(f.top + "/bin/systemctl",
                     "#!/bin/sh\n[ \"$1\" = show ] && echo LoadState=not-found\n"
                     "[ \"$1\" = enable ] && exit 1\nexit 0\n");
  auto err = f.mgr->Install(agentService());
  EXPECT_EQ(err.Message(), "service VarnholtCorvane: systemctl enable: exit status 1");
  EXPECT_FALSE(fs::exists(f.units + "/VarnholtCorvane.service"));
  // No systemctl at all: PATH holds only the emptied folder, so the lookup
  // cannot reach the machine's own (which, where systemd runs, answers show
  // for an absent unit, and in a chroot ignores every request).
  fs::remove(f.top + "/bin/systemctl");
  setenv("PATH", (f.top + "/bin").c_str(), 1);
  auto state = f.mgr->State(kServiceName);
  ASSERT_FALSE(state);
  EXPECT_THAT(state.error().Message(), ::testing::HasSubstr("systemctl"));
}

TEST(SystemdServices, ScriptLinesAndRights) {
  FakeSystemd f;
  EXPECT_EQ(f.mgr->StopScript(kServiceName), "systemctl stop 'VarnholtCorvane.service' >/dev/null 2>&1 || :\n");
  EXPECT_EQ(f.mgr->StartScript(kServiceName), "systemctl start 'VarnholtCorvane.service' >/dev/null 2>&1 || :\n");
  EXPECT_EQ(f.mgr->Rights(), geteuid() == 0 ? ServiceRights::Full : ServiceRights::Query);
  EXPECT_FALSE(f.mgr->RunningAsService(kServiceName)) << "a test is not in the service's control group";
}

TEST(SystemdServices, TheServiceCheckReadsTheControlGroupAndFailsWhenItCannot) {
  testing::TempDir dir{"cvt-cgroup"};
  struct Case {
    const char* name;
    const char* cgroup;  // null: no file
    bool want;           // when it can be read
  };
  const Case cases[] = {
      {"in the service's group", "0::/system.slice/VarnholtCorvane.service\n", true},
      {"in a group below the service's", "0::/system.slice/VarnholtCorvane.service/helper\n", true},
      {"in a session", "0::/user.slice/user-1000.slice/session-2.scope\n", false},
      {"unreadable", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File(std::string("cgroup-") + c.name);
    if (c.cgroup != nullptr) std::ofstream(file) << c.cgroup;
    auto m = NewSystemdServiceManager(dir.File("units"), file);
    auto got = m->CheckRunningAsService(kServiceName);
    EXPECT_EQ(m->RunningAsService(kServiceName), c.want);
    if (c.cgroup == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(file));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(EmulatedServices, RightsFollowTheRegistryFolderAndTheProgramKnowsItIsTheService) {
  testing::TempDir dir{"cvt-svcr"};
  const std::string& top = dir.Path();
  auto m = NewEmulatedServiceManager(top + "/not/yet/made");
  EXPECT_EQ(m->Rights(), ServiceRights::Full) << "the folder it would be made in decides";
  EXPECT_FALSE(m->RunningAsService("CorvaneTest"));
  ASSERT_TRUE(m->Install({"CorvaneTest", "T", "", {"/bin/sleep", {"30"}, ""}}).ok());
  ASSERT_TRUE(m->Start("CorvaneTest").ok());
  EXPECT_FALSE(m->RunningAsService("CorvaneTest")) << "the starter is not the service";
  // The service's program is the one with a descriptor of the lock.
  int fd = open((top + "/not/yet/made/CorvaneTest/lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(m->RunningAsService("CorvaneTest"));
  close(fd);
  auto cfg = base::ReadFile(top + "/not/yet/made/CorvaneTest/service.json");
  ASSERT_TRUE(cfg);
  EXPECT_THAT(*cfg, ::testing::HasSubstr("\"restartDelayMs\": 0"));
  ASSERT_TRUE(m->Uninstall("CorvaneTest").ok());
}

}  // namespace
}  // namespace corvane::platform
