#pragma once

// Shared by the agent's tests: a clock moved by hand, a fixed interface
// list, the agent's internals, and an agent built in a folder of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "svc/svc.h"
#include "testing/tempdir.h"

namespace corvane::svc {

// Time moves only when the test says so. Advance moves both clocks; StepWall
// moves the wall clock alone, as an NTP step or a person setting the time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(base::Time start) : now_(start) {}

  base::Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }

  base::Clock::time_point Monotonic() const override {
    std::lock_guard lk(mu_);
    return mono_;
  }

  bool SleepUntil(std::stop_token stop, base::Clock::time_point until) override {
    std::unique_lock lk(mu_);
    sleepers_.push_back(until);
    auto mine = std::prev(sleepers_.end());
    cv_.notify_all();
    cv_.wait(lk, stop, [&] { return mono_ >= until; });
    sleepers_.erase(mine);
    cv_.notify_all();
    return stop.stop_requested();
  }

  void Advance(base::Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
    mono_ += d;
    cv_.notify_all();
  }

  void StepWall(base::Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
    cv_.notify_all();
  }

  // Waits (in real time, at most 10 s) until `n` tasks sleep on a time still
  // ahead: whatever fell due at the last Advance has been handled.
  bool Settle(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      size_t ahead = 0;
      for (const auto& t : sleepers_) ahead += mono_ < t ? 1 : 0;
      return ahead == n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  base::Time now_;                                                                 // guarded by mu_
  base::Clock::time_point mono_ = base::Clock::time_point(std::chrono::hours(1));  // guarded by mu_
  std::list<base::Clock::time_point> sleepers_;                                    // guarded by mu_
};

// Reconnect back-off of a few milliseconds instead of seconds.
class QuickBackoff : public ws::Clock {
 public:
  void Sleep(base::Duration, const base::Context& stop) override { stop.WaitFor(std::chrono::milliseconds(50)); }
};

class FixedInterfaces : public platform::NetInterfaces {
 public:
  explicit FixedInterfaces(std::vector<platform::Interface> list) : list_(std::move(list)) {}
  base::Result<std::vector<platform::Interface>> List() const override { return list_; }

 private:
  std::vector<platform::Interface> list_;
};

// Reverse DNS that knows no name, so that no test asks a real resolver.
class NoReverseDNS : public scanner::ReverseResolver {
 public:
  std::vector<std::string> LookupAddr(const std::string&, base::Duration) const override { return {}; }
};

// `n` up interfaces with the /24s 10.<k>.0.0 (k = 1..n).
inline std::vector<platform::Interface> InterfacesWithSubnets(int n) {
  std::vector<platform::Interface> out;
  for (int k = 1; k <= n; ++k) {
    platform::Interface i;
    i.name = "eth" + std::to_string(k);
    i.index = k + 1;
    i.up = true;
    i.hardwareAddr = {2, 0, 0, 0, 0, static_cast<uint8_t>(k)};
    i.ipv4.push_back({(10u << 24) | (static_cast<uint32_t>(k) << 16) | 2u, 0xffffff00u});
    out.push_back(i);
  }
  return out;
}

// A local time of the test's own calendar (whatever TZ says).
inline base::Time LocalTime(int year, int month, int day, int hour, int minute, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return base::Time::FromUnixNano(static_cast<int64_t>(mktime(&t)) * 1000000000LL);
}

namespace detail {
struct AgentAccess {
  using Health = std::map<std::string, KnownPrinterHealth>;
  // The monotonic clock of these two stands at the wall clock's time: the
  // two move together.
  static void scheduleCheck(Agent& a, base::Time t, bool connected) {
    a.scheduleCheck(t, base::Clock::time_point(std::chrono::nanoseconds(t.UnixNano())), connected);
  }
  static void setServerActivity(Agent& a, base::Time t) { a.lastServerActivityMono_.store(t.UnixNano()); }
  static void setCollector(Agent& a, bool on) { a.isCollector_.store(on); }
  static int seed(Agent& a, base::Time t) { return a.seedKnownPrinters(t); }
  static int merge(Agent& a, const std::map<std::string, std::string>& found, base::Time t) {
    return a.mergeScanResults(found, t);
  }
  static std::pair<std::string, bool> addReporting(Agent& a, const std::string& ip, const std::string& d,
                                                   base::Time t) {
    return a.addKnownPrinterReporting(ip, d, t);
  }
  static void add(Agent& a, const std::string& ip, const std::string& d, base::Time t) { a.addKnownPrinter(ip, d, t); }
  static void success(Agent& a, const std::string& ip, base::Time t) { a.noteCollectSuccess(ip, t); }
  static bool failure(Agent& a, const std::string& ip, base::Time t) { return a.noteCollectFailure(ip, t); }
  static std::map<std::string, std::string> roster(Agent& a) { return a.snapshotKnownPrinters(); }
  static printerstore::Store& store(Agent& a) { return *a.printerStore_; }
  static base::Error tryStartScan(Agent& a, const std::string& src, base::Time t) { return a.tryStartScan(src, t); }
  static void setScanSubnets(Agent& a, const std::vector<std::string>& s) { a.setScanSubnets(s); }
  static void subnetDone(Agent& a, int64_t h, int64_t p, int64_t n) { a.noteScanSubnetDone(h, p, n); }
  static void finishScan(Agent& a, base::Time t, const std::string& e) { a.finishScan(t, e); }
  static bool wasWalked(Agent& a, const std::string& ip) { return a.wasWalked(ip); }
  static void markWalked(Agent& a, const std::string& ip) { a.markWalked(ip); }
  static void storeReading(Agent& a, const collector::PrinterReading& r) { a.storeReading(r); }
  static nlohmann::ordered_json heartbeat(Agent& a) { return a.heartbeatPayload(); }
  static void setStats(Agent& a, CollectionStats s) { a.collectionStats_.set(std::move(s)); }
  static std::string localIP(Agent& a) { return a.localIP(); }
  static std::vector<std::string> logs(Agent& a) { return a.logBuf_->AllLines(); }
  static size_t tasks(Agent& a) { return a.tasks_.Running(); }
  static bool connected(Agent& a) { return a.linkConnected(); }
  // The local API's provider and port, the fleet operations.
  static APIProvider& provider(Agent& a) { return *a.apiProvider_; }
  static uint16_t apiPort(Agent& a) { return a.apiServer_->Port(std::chrono::seconds(5)).value_or(0); }
  static fleet::Store& fleet(Agent& a) { return *a.fleet_; }
  static void log(Agent& a, const std::string& line) { a.logger_.Print(line); }
  static void setHeartbeatAck(Agent& a, base::Time t) { a.lastHeartbeatAckUnix_.store(t.UnixNano()); }
  static config::Config config(Agent& a) { return a.configCopy(); }
  static void refreshFleet(Agent& a, const std::string& reason) { a.refreshFleet(reason); }
  static bool rememberSessionNames(Agent& a, const std::string& raw) { return a.rememberSessionNames(raw); }
  static base::Error sendNickname(Agent& a, std::shared_ptr<NicknameWire> w, const std::string& id,
                                  const std::string& nick) {
    return a.sendDeviceNickname(std::move(w), id, nick);
  }
  static base::Error sendIgnore(Agent& a, NicknameWire& w, const std::string& id) { return a.sendDeviceIgnore(w, id); }
  static void runCollect(Agent& a) { a.runCollect(); }
  static bool claimRound(Agent& a) {
    bool idle = false;
    return a.collectRunning_.compare_exchange_strong(idle, true);
  }
  static void runCollectIP(Agent& a, const std::string& raw) { a.runCollectIP(raw); }
  static std::optional<collector::PrinterReading> collectIP(Agent& a, const std::string& ip, const std::string& d) {
    return a.collectIP(a.workCtx_, ip, d);
  }
  static void handleCommand(Agent& a, const std::string& raw) { a.handleCommand(raw); }
  static void runScanFrom(Agent& a, const std::string& src, bool collectAfter) { a.runScanFrom(src, collectAfter); }
  static void setTemplates(Agent& a, std::vector<tmpl::Template> list) { a.setTemplates(std::move(list)); }
  static std::pair<std::vector<std::string>, std::optional<IdentitySwap>> verify(Agent& a, const std::string& ip,
                                                                                 const std::string& desc,
                                                                                 const std::string& gw,
                                                                                 const collector::PrinterReading& r) {
    return a.verifyIdentity(ip, desc, gw, r);
  }
  static std::optional<profile::Resolved> profileFor(Agent& a, const std::string& ip, const std::string& d) {
    return a.profileFor(ip, d);
  }
  // enrolment and the server's events
  static void dispatch(Agent& a, const std::string& event, const std::string& data) {
    a.handleServerMessage(event, data);
  }
  static int64_t serverActivity(Agent& a) { return a.lastServerActivityMono_.load(); }
  static int64_t heartbeatAck(Agent& a) { return a.lastHeartbeatAckUnix_.load(); }
  static bool collector(Agent& a) { return a.isCollector_.load(); }
  // A block that ends at `until` on the wall clock as it stands now.
  static void setInstallBlock(Agent& a, base::Time until) {
    a.installBlockedUntilMono_.store(a.monoNanos() + Sub(until, a.now()).count());
  }
  static std::shared_ptr<const std::vector<tmpl::Template>> templates(Agent& a) { return a.templates(); }
  static bool stopped(Agent& a) { return a.stop_.stop_requested(); }
  static int64_t updateLease(Agent& a) { return a.updateApplyingSince_.load(); }
};
}  // namespace detail
using Access = detail::AgentAccess;

// Log lines that contain `text`.
inline int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// An agent over config.json (and printers.json when given) in a folder of
// its own, logging to the ring only, on a fake clock, with fixed machine
// answers; its local API on a port the kernel picks.
class AgentBed {
 public:
  explicit AgentBed(base::Time start = LocalTime(2024, 5, 1, 8, 0)) : clock(std::make_shared<FakeClock>(start)) {
    cfg.ServerURL = "http://127.0.0.1:9";
    cfg.InstallCode = "code-1";
    cfg.InstanceID = "inst-1";
    cfg.DisplayName = "PC de teste";
    opts.clock = clock;
    opts.apiAddress = "127.0.0.1:0";
    opts.host.hostName = [] { return base::Result<std::string>(std::string("pc-test")); };
    opts.host.interfaces = &ifaces;
    opts.host.gatewayMAC = [] { return std::string("02:00:00:00:00:01"); };
    opts.host.routeTarget = "127.0.0.1";
    opts.link.clock = std::make_shared<QuickBackoff>();
    opts.resolver = &dns;
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    opts.stdoutFD = devnull_;
  }
  ~AgentBed() {
    agent.reset();
    if (devnull_ >= 0) ::close(devnull_);
  }

  std::string Path(const std::string& name) const { return dir.File(name); }
  void WritePrinters(const std::string& json) { std::ofstream(Path("printers.json")) << json; }

  Agent& Make() {
    EXPECT_FALSE(config::Save(Path("config.json"), cfg));
    agent = New(cfg, Path("config.json"), "2.4.7", opts);
    return *agent;
  }

  testing::TempDir dir{"corvane-svc"};
  FixedInterfaces ifaces{InterfacesWithSubnets(2)};
  NoReverseDNS dns;
  std::shared_ptr<FakeClock> clock;
  config::Config cfg;
  Options opts;
  std::unique_ptr<Agent> agent;

 private:
  int devnull_ = -1;
};

}  // namespace corvane::svc
