#include "updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/names.h"
#include "platform/service.h"
#include "testing/http/httpfixture.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace corvane::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpFixture;
using testing::HttpReply;
using testing::HttpRequest;
using ::testing::StartsWith;

// Download servers of these tests live on 127.0.0.203-209.
constexpr const char* kServerIP = "127.0.0.203";
constexpr const char* kSilentIP = "127.0.0.204";

std::string Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string s;
  for (unsigned int i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
  return s;
}

std::string Slurp(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : "";
}

// The dummy agent as built, and as the "new" build the server publishes.
const std::string& OldBuild() {
  static const std::string b = Slurp(CORVANE_DUMMY_AGENT);
  return b;
}
const std::string& NewBuild() {
  static const std::string b = OldBuild() + "\nCVT-BUILD:new\n";
  return b;
}

// A temporary install folder whose path holds a blank and a single quote,
// with the dummy agent copied in as CorvaneService.exe.
struct Install {
  Install() {
    fs::create_directory(dir);
    exe = dir + "/" + platform::kAgentExeName;
    std::ofstream(exe, std::ios::binary) << OldBuild();
    fs::permissions(exe, fs::perms(0755));
  }
  ~Install() {
    for (int pid : Started()) kill(pid, SIGKILL);
  }

  // Process ids and builds from started.log, in order.
  std::vector<std::pair<int, std::string>> Lines() const {
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(Slurp(dir + "/started.log"));
    int pid;
    std::string build;
    while (in >> pid >> build) out.emplace_back(pid, build);
    return out;
  }
  std::vector<int> Started() const {
    std::vector<int> pids;
    for (const auto& [pid, b] : Lines()) pids.push_back(pid);
    return pids;
  }
  // Waits up to 20 s for `n` lines.
  bool AwaitLines(size_t n) const {
    for (int i = 0; i < 400; ++i) {
      if (Lines().size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Starts the dummy as a plain process; its process id.
  int StartOld() {
    size_t before = Lines().size();
    auto pid = platform::StartDetached({exe, {}, dir}, {.Via = platform::DetachVia::Direct});
    EXPECT_TRUE(pid) << pid.error().Message();
    EXPECT_TRUE(AwaitLines(before + 1));
    return pid ? *pid : 0;
  }
  bool Runs(int pid) const {
    std::error_code ec;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    return target == exe || target == exe + " (deleted)";
  }
  bool AwaitGone(const std::string& path) const {
    for (int i = 0; i < 400; ++i) {
      if (!fs::exists(path)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir tmp{"cvt-upd"};
  std::string top = tmp.Path(), dir = top + "/it's the install", exe;
};

// An emulated service registry of the test's own.
std::shared_ptr<platform::ServiceManager> Registry(const Install& in) {
  return platform::NewEmulatedServiceManager(in.top + "/services");
}

detail::Env TestEnv(const Install& in, int oldPid) {
  detail::Env env;
  std::string exe = in.exe;
  env.resolveExe = [exe]() -> base::Result<std::string> { return exe; };
  env.oldPid = oldPid;
  env.services = Registry(in);
  env.service = platform::kServiceName;
  env.via = platform::DetachVia::Direct;
  env.moveTries = 3;
  env.moveWait = 100ms;
  env.exitWait = 20s;
  env.downloadLimit = 20s;
  return env;
}

struct Server {
  Server() : http(kServerIP, 0) {
    http.Handle("/downloads/CorvaneService.exe", [](const HttpRequest&) { return HttpReply{200, {}, NewBuild()}; });
  }
  std::string URL() const { return http.URL("/downloads/CorvaneService.exe"); }
  HttpFixture http;
};

std::vector<std::string> Lines(const base::MemorySink& sink) {
  // Without "[agent] " and the time stamp.
  return testing::LogMessages(sink);
}

TEST(Legacy, FailedDownloadsScheduleNothing) {
  Install in;
  Server srv;
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log("[agent] ", sink);
  std::string missing = srv.http.URL("/downloads/missing.exe");
  auto err = detail::apply(TestEnv(in, 0), "2.5.0", missing, Hex(NewBuild()), log);
  EXPECT_EQ(err.Message(), "updater: download failed: HTTP 404 from " + missing);
  EXPECT_EQ(Lines(*sink), (std::vector<std::string>{"updater: downloading v2.5.0 → " + missing}));
  EXPECT_FALSE(fs::exists(in.exe + ".new"));
  EXPECT_FALSE(fs::exists(in.dir + "/update-swap.sh"));

  std::string refused = std::string("http://") + kSilentIP + ":9/CorvaneService.exe";
  err = detail::apply(TestEnv(in, 0), "2.5.0", refused, Hex(NewBuild()), log);
  EXPECT_THAT(err.Message(), StartsWith("updater: download failed: Get \"" + refused + "\": "));
  EXPECT_FALSE(fs::exists(in.dir + "/update-swap.sh"));
  EXPECT_EQ(Slurp(in.exe), OldBuild());
}

TEST(Legacy, DigestIsComparedTrimmedAndWithoutLetterCase) {
  Install in;
  std::string hex = Hex(OldBuild());
  std::string upper = base::ToUpperASCII(hex);
  struct Case {
    std::string expected;
    std::string err;  // "" = accepted
  };
  const Case cases[] = {
      {hex, ""},
      {upper + "\n", ""},
      {"  " + hex + "\r\n", ""},
      {"", "sha256 mismatch: got " + hex + ", want "},
      {" \n", "sha256 mismatch: got " + hex + ", want  \n"},
      {Hex("other"), "sha256 mismatch: got " + hex + ", want " + Hex("other")},
      {hex.substr(1), "sha256 mismatch: got " + hex + ", want " + hex.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(detail::verifySHA256(in.exe, c.expected).Message(), c.err);
  }
  EXPECT_THAT(detail::verifySHA256(in.dir + "/absent", hex).Message(), HasSubstr("no such file"));

  // Through Apply: an empty digest is refused and the staged file removed.
  Server srv;
  auto sink = std::make_shared<base::MemorySink>();
  auto err = detail::apply(TestEnv(in, 0), "2.5.0", srv.URL(), "", base::Logger("[agent] ", sink));
  EXPECT_EQ(err.Message(), "updater: integrity check failed: sha256 mismatch: got " + Hex(NewBuild()) + ", want ");
  EXPECT_FALSE(fs::exists(in.exe + ".new"));
  EXPECT_FALSE(fs::exists(in.dir + "/update-swap.sh"));
  EXPECT_EQ(Lines(*sink).back(), "updater: verifying SHA-256");
}

TEST(Legacy, SwapReplacesTheAgentOnceItsOldProcessHasExited) {
  Install in;
  Server srv;
  // Leftovers of an earlier attempt are replaced.
  std::ofstream(in.exe + ".new") << "stale";
  std::ofstream(in.dir + "/update-swap.sh") << "exit 3\n";
  int old = in.StartOld();
  ASSERT_TRUE(in.Runs(old));

  auto sink = std::make_shared<base::MemorySink>();
  auto err = detail::apply(TestEnv(in, old), "2.5.0", srv.URL(), base::ToUpperASCII(Hex(NewBuild())) + "\n",
                           base::Logger("[agent] ", sink));
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Lines(*sink), (std::vector<std::string>{
                              "updater: downloading v2.5.0 → " + srv.URL(),
                              "updater: verifying SHA-256",
                              "updater: scheduling hot-swap",
                              "updater: swap scheduled — shutting down for upgrade to v2.5.0",
                          }));

  // The script waits while the old agent runs.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Slurp(in.exe), OldBuild());
  EXPECT_EQ(Slurp(in.exe + ".new"), NewBuild());
  std::string script = Slurp(in.dir + "/update-swap.sh");
  EXPECT_THAT(script, StartsWith("#!/bin/sh\n"));
  EXPECT_EQ(script.find('\r'), std::string::npos) << "LF line ends";
  EXPECT_THAT(script, HasSubstr("dst=" + platform::ShellQuote(in.exe) + "\n"));
  EXPECT_EQ(fs::status(in.dir + "/update-swap.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(in.Lines().size(), 1u);

  kill(old, SIGTERM);  // the agent exits after Apply
  ASSERT_TRUE(in.AwaitLines(2));
  auto lines = in.Lines();
  EXPECT_EQ(lines[1].second, "new");
  EXPECT_TRUE(in.Runs(lines[1].first));
  EXPECT_EQ(Slurp(in.exe), NewBuild());
  EXPECT_EQ(fs::status(in.exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(in.AwaitGone(in.dir + "/update-swap.sh")) << "the script deletes itself";
  EXPECT_FALSE(fs::exists(in.exe + ".new"));
}

TEST(Legacy, SwapWhoseMoveFailsBringsTheOldAgentBack) {
  Install in;
  Server srv;
  int old = in.StartOld();
  auto err = detail::apply(TestEnv(in, old), "2.5.0", srv.URL(), Hex(NewBuild()), base::Logger("[agent] "));
  ASSERT_TRUE(err.ok()) << err.Message();
  // A directory cannot replace the executable: every move fails.
  fs::remove(in.exe + ".new");
  fs::create_directory(in.exe + ".new");
  kill(old, SIGTERM);
  ASSERT_TRUE(in.AwaitLines(2));
  auto lines = in.Lines();
  EXPECT_EQ(lines[1].second, "old");
  EXPECT_TRUE(in.Runs(lines[1].first)) << "the old agent runs again";
  EXPECT_EQ(Slurp(in.exe), OldBuild());
  EXPECT_TRUE(in.AwaitGone(in.dir + "/update-swap.sh"));
}

TEST(Legacy, OldAgentThatNeverExitsIsLeftAlone) {
  Install in;
  Server srv;
  int old = in.StartOld();
  auto env = TestEnv(in, old);
  env.exitWait = 1s;
  ASSERT_TRUE(detail::apply(env, "2.5.0", srv.URL(), Hex(NewBuild()), base::Logger("[agent] ")).ok());
  ASSERT_TRUE(in.AwaitGone(in.dir + "/update-swap.sh"));
  EXPECT_TRUE(in.Runs(old));
  EXPECT_EQ(in.Lines().size(), 1u) << "no second agent";
  EXPECT_EQ(Slurp(in.exe), OldBuild());
  EXPECT_FALSE(fs::exists(in.exe + ".new"));
}

TEST(Legacy, ServiceIsStoppedReplacedAndStartedThroughItsManager) {
  Install in;
  Server srv;
  auto services = Registry(in);
  ASSERT_TRUE(services->Install({platform::kServiceName, "Corvane", "Agent", {in.exe, {}, in.dir}}).ok());
  ASSERT_TRUE(services->Start(platform::kServiceName).ok());
  ASSERT_TRUE(in.AwaitLines(1));
  int old = in.Lines()[0].first;

  auto env = TestEnv(in, old);
  env.exitWait = 1s;  // this agent does not exit by itself: the service stop ends it
  ASSERT_TRUE(detail::apply(env, "2.5.0", srv.URL(), Hex(NewBuild()), base::Logger("[agent] ")).ok());
  ASSERT_TRUE(in.AwaitLines(2));
  auto lines = in.Lines();
  EXPECT_EQ(lines[1].second, "new");
  EXPECT_FALSE(in.Runs(old));
  EXPECT_TRUE(in.AwaitGone(in.dir + "/update-swap.sh"));
  auto state = services->State(platform::kServiceName);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, platform::ServiceState::Running) << "the new agent runs as the service";
  EXPECT_EQ(base::TrimSpace(Slurp(in.top + "/services/" + platform::kServiceName + "/pid")),
            std::to_string(lines[1].first));
  EXPECT_TRUE(services->Stop(platform::kServiceName, 5s).ok());
}

TEST(Legacy, TwoRunsNeverShareOneStagedFile) {
  Install in;
  HttpFixture slow(kServerIP, 0);
  slow.Handle("/x.exe", [](const HttpRequest&) {
    HttpReply r{200, {}, NewBuild()};
    r.Delay = 1s;
    return r;
  });
  std::string url = slow.URL("/x.exe");
  base::Error first;
  std::thread t([&] { first = detail::apply(TestEnv(in, 0), "2.5.0", url, "00", base::Logger("[agent] ")); });
  for (int i = 0; i < 6000 && slow.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  auto second = detail::apply(TestEnv(in, 0), "2.5.0", url, "00", base::Logger("[agent] "));
  t.join();
  EXPECT_EQ(second.Message(), "updater: an update is already in progress for " + in.exe);
  EXPECT_THAT(first.Message(), StartsWith("updater: integrity check failed: "));
  EXPECT_EQ(slow.Requests().size(), 1u);
  // A failed run lets the next one go ahead.
  auto third = detail::apply(TestEnv(in, 0), "2.5.0", url, "00", base::Logger("[agent] "));
  EXPECT_THAT(third.Message(), StartsWith("updater: integrity check failed: "));
}

TEST(Legacy, PayloadDecodesWithMissingKeysLeftEmpty) {
  auto p = DecodePayload(R"({"version":"2.5.0","url":"/downloads/CorvaneService.exe","sha256":"AB","extra":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "2.5.0");
  EXPECT_EQ(p->url, "/downloads/CorvaneService.exe");
  EXPECT_EQ(p->sha256, "AB");
  auto partial = DecodePayload(R"({"version":"2.5.0","sha256":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->url, "");
  EXPECT_FALSE(DecodePayload(R"({"version":2})"));
  EXPECT_FALSE(DecodePayload("[]"));
  EXPECT_FALSE(DecodePayload("{"));
}

}  // namespace
}  // namespace corvane::updater
