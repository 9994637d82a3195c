#include "platform/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "testing/tempdir.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A registry root whose path holds a blank and a single quote, as scripts
// must cope with both.
struct Registry {
  Registry() { mgr = NewEmulatedServiceManager(root); }
  ~Registry() { (void)mgr->Stop("CorvaneTest", 5s); }
  int pid() const {
    auto text = base::ReadFile(root + "/CorvaneTest/pid");
    if (!text) return 0;
    auto t = base::TrimSpace(*text);
    int v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  testing::TempDir dir{"cvt-svc"};
  std::string top = dir.Path(), root = top + "/it's a registry";
  std::unique_ptr<ServiceManager> mgr;
};

ServiceConfig testService(const std::string& dir) {
  return {"CorvaneTest", "Corvane Test", "A service of the tests", {"/bin/sh", {"-c", "exec sleep 60"}, dir}};
}

ServiceState stateOf(const ServiceManager& m) {
  auto s = m.State("CorvaneTest");
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : ServiceState::NotInstalled;
}

// Waits up to 10 s for the state.
bool awaitState(const ServiceManager& m, ServiceState want) {
  for (int i = 0; i < 200; ++i) {
    if (stateOf(m) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool runsSleep(int pid) {
  std::error_code ec;
  return pid > 0 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical("/bin/sleep");
}

int runScript(const std::string& text) { return system(("/bin/sh -c " + ShellQuote(text)).c_str()); }

TEST(EmulatedServices, RoundTripThroughInstallStartKillStopAndUninstall) {
  Registry r;
  auto& m = *r.mgr;
  EXPECT_EQ(stateOf(m), ServiceState::NotInstalled);
  ASSERT_TRUE(m.Install(testService(r.top)).ok());
  EXPECT_EQ(m.Install(testService(r.top)).Message(), "service CorvaneTest already exists");
  EXPECT_EQ(stateOf(m), ServiceState::Stopped);
  EXPECT_EQ(fs::status(r.root + "/CorvaneTest/service.json").permissions() & fs::perms::all, fs::perms(0644));

  ASSERT_TRUE(m.Start("CorvaneTest").ok());
  EXPECT_EQ(stateOf(m), ServiceState::Running) << "the program holds the lock";
  int first = r.pid();
  for (int i = 0; i < 1200 && !runsSleep(first); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(runsSleep(first));
  auto again = m.Start("CorvaneTest");
  EXPECT_TRUE(base::Is(again, ErrServiceRunning)) << again.Message();

  // A process that dies releases the lock with it.
  kill(first, SIGKILL);
  EXPECT_TRUE(awaitState(m, ServiceState::Stopped));

  ASSERT_TRUE(m.Start("CorvaneTest").ok());
  int second = r.pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(stateOf(m), ServiceState::Running);
  ASSERT_TRUE(m.Stop("CorvaneTest", 10s).ok());
  EXPECT_EQ(stateOf(m), ServiceState::Stopped);
  EXPECT_TRUE(m.Stop("CorvaneTest", 1s).ok()) << "stopping a stopped service";

  ASSERT_TRUE(m.Uninstall("CorvaneTest").ok());
  EXPECT_EQ(stateOf(m), ServiceState::NotInstalled);
  EXPECT_FALSE(fs::exists(r.root + "/CorvaneTest"));
  auto start = m.Start("CorvaneTest");
  EXPECT_TRUE(base::Is(start, ErrServiceNotInstalled)) << start.Message();
}

// An administrator whose umask is 027 installs and starts the service:
// every account can still look into the registry and ask the state.
TEST(EmulatedServices, TheRegistryIsReadableByEveryAccountWhateverTheUmask) {
  testing::TempDir dir{"cvt-svc-umask", 0755};
  const std::string lib = dir.File("lib"), root = lib + "/corvane/services";
  auto mgr = NewEmulatedServiceManager(root);
  mode_t old = umask(027);
  auto installed = mgr->Install(testService(dir.Path()));
  auto started = installed ? installed : mgr->Start("CorvaneTest");
  umask(old);
  ASSERT_FALSE(installed) << installed;
  ASSERT_FALSE(started) << started;
  struct Ender {
    ServiceManager& m;
    ~Ender() { (void)m.Stop("CorvaneTest", 5s); }
  } ender{*mgr};
  auto mode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (const std::string& d : {lib, lib + "/corvane", root, root + "/CorvaneTest"}) EXPECT_EQ(mode(d), 0755) << d;
  for (const char* f : {"/service.json", "/lock", "/pid"}) {
    EXPECT_EQ(mode(root + "/CorvaneTest" + f), 0644) << f;
  }
  EXPECT_EQ(stateOf(*mgr), ServiceState::Running);
}

TEST(EmulatedServices, ScriptLinesStopAndStartTheServiceAfterwards) {
  Registry r;
  auto& m = *r.mgr;
  ASSERT_TRUE(m.Install(testService(r.top)).ok());
  ASSERT_EQ(runScript(m.StartScript("CorvaneTest")), 0);
  EXPECT_TRUE(awaitState(m, ServiceState::Running));
  int pid = r.pid();
  for (int i = 0; i < 1200 && !runsSleep(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(runsSleep(pid)) << "the recorded id is the program's";

  ASSERT_EQ(runScript(m.StartScript("CorvaneTest")), 0) << "a second start changes nothing";
  EXPECT_EQ(r.pid(), pid);

  ASSERT_EQ(runScript(m.StopScript("CorvaneTest")), 0);
  EXPECT_EQ(stateOf(m), ServiceState::Stopped) << "the stop lines return once it has ended";
  ASSERT_EQ(runScript(m.StopScript("CorvaneTest")), 0) << "stopping again is quiet";

  // Lines for a service that is not installed do nothing.
  EXPECT_EQ(runScript(m.StopScript("Absent") + m.StartScript("Absent")), 0);
  EXPECT_FALSE(fs::exists(r.root + "/Absent"));
}

TEST(EmulatedServices, NamesThatAreNotPlainWordsAreRefused) {
  Registry r;
  for (const char* name : {"", "..", "a/b", "x y"}) {
    SCOPED_TRACE(name);
    auto cfg = testService(r.top);
    cfg.Name = name;
    EXPECT_THAT(r.mgr->Install(cfg).Message(), ::testing::HasSubstr("invalid service name"));
    EXPECT_FALSE(r.mgr->State(name));
  }
  auto cfg = testService(r.top);
  cfg.Program.Path = "sleep";
  EXPECT_THAT(r.mgr->Install(cfg).Message(), ::testing::HasSubstr("is not absolute"));
}

}  // namespace
}  // namespace corvane::platform
