// The scanner against real peers in a private subnet: each test runs alone
// in a namespace pair built by testing/netns/netns.sh (this process in the
// agent namespace, 10.203.0.2/24), with the hosts of testing/scan/plant.sh
// planted in the /28 it scans. Reverse DNS is a table of the test's own.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/log.h"
#include "scanner/scanner.h"
#include "testing/logcapture.h"
#include "testing/netns.h"

namespace corvane::scanner {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx;  // reads here end by their time-outs

class TableResolver : public ReverseResolver {
 public:
  std::vector<std::string> LookupAddr(const std::string& ip, base::Duration) const override {
    if (ip == "10.203.0.4") return {"lpd-host.test.", "other.test."};
    return {};
  }
};

// The namespace the harness made for this test, checked to be the one this
// process runs in, so that nothing below can touch the host's network.
class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = corvane::testing::HarnessNetns();
    if (ns_.empty()) GTEST_SKIP() << "runs inside testing/netns/netns.sh (ctest does that)";
    ASSERT_TRUE(corvane::testing::InsideNetns(ns_, "cvt-scan-"));
  }

  void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  std::string ns_;
};

// With the hosts of plant.sh's "hosts" layout.
class Planted : public Netns {
 protected:
  void SetUp() override {
    Netns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/corvane-scan-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Run("bash " SCAN_PEERS_DIR "/plant.sh start " + dir_ + " hosts >" + dir_ + "/plant.log 2>&1 || (cat " + dir_ +
        "/plant.log; false)");
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::system(("bash " SCAN_PEERS_DIR "/plant.sh stop " + dir_ + " >/dev/null 2>&1; rm -rf " + dir_).c_str());
    }
  }
  std::string dir_;
};

TEST_F(Netns, LocalSubnetsKeepOnlyPrefixesOfSixteenOrMore) {
  Run("ip addr add 10.9.9.9/8 dev eth0");
  EXPECT_EQ(LocalSubnets(), (std::vector<std::string>{"10.203.0.0/24"}));
}

std::map<std::string, DiscoveredHost> byIP(const std::vector<DiscoveredHost>& hosts) {
  std::map<std::string, DiscoveredHost> m;
  for (const auto& h : hosts) EXPECT_TRUE(m.emplace(h.IP, h).second) << "twice: " << h.IP;
  return m;
}

std::set<int> ports(const DiscoveredHost& h) { return {h.OpenPorts.begin(), h.OpenPorts.end()}; }

// What the planted hosts must look like, whichever way they were found.
void checkPlanted(const std::map<std::string, DiscoveredHost>& got, const std::string& lpdName) {
  ASSERT_EQ(got.size(), 4u);
  for (const char* ip : {"10.203.0.2", "10.203.0.3", "10.203.0.4", "10.203.0.5"}) ASSERT_EQ(got.count(ip), 1u) << ip;

  // ippeveprinter behind 631 only: the page check fails, the IPP probe names it.
  const auto& ipp = got.at("10.203.0.2");
  EXPECT_EQ(ports(ipp), (std::set<int>{631}));
  EXPECT_TRUE(ipp.IsPrinter);
  EXPECT_EQ(ipp.Manufacturer, "Brother");
  EXPECT_EQ(ipp.Model, "Brother HL-L8360CDW");
  EXPECT_EQ(ipp.SnmpModelDescr, "Brother HL-L8360CDW");
  EXPECT_EQ(ipp.SnmpSysDescr, "");

  // SNMP only: from the SNMP phase, without open ports.
  const auto& snmp = got.at("10.203.0.3");
  EXPECT_TRUE(snmp.OpenPorts.empty());
  EXPECT_TRUE(snmp.IsPrinter);
  EXPECT_EQ(snmp.SnmpSysDescr, "Brother NC-8300h, Firmware Ver.1.10");
  EXPECT_EQ(snmp.SnmpSysName, "BRN-OFFICE");
  EXPECT_EQ(snmp.Hostname, "BRN-OFFICE");
  EXPECT_EQ(snmp.SnmpModelDescr, "Brother HL-L6400DW series");
  EXPECT_EQ(snmp.Manufacturer, "Brother");
  EXPECT_EQ(snmp.Model, "Brother HL-L6400DW series");
  EXPECT_EQ(snmp.SerialNumber, "E73104K5N512345");

  const auto& lpd = got.at("10.203.0.4");
  EXPECT_EQ(lpd.OpenPorts, (std::vector<int>{515}));
  EXPECT_TRUE(lpd.IsPrinter);
  EXPECT_EQ(lpd.Hostname, lpdName);
  EXPECT_EQ(lpd.SnmpSysDescr, "");

  // 9100 sends it to the page check, and the router words veto it.
  const auto& router = got.at("10.203.0.5");
  EXPECT_EQ(ports(router), (std::set<int>{9100, 80}));
  EXPECT_FALSE(router.IsPrinter);
  EXPECT_EQ(router.Manufacturer, "");
}

TEST_F(Planted, ScanFindsExactlyThePlantedHosts) {
  auto sink = std::make_shared<base::MemorySink>();
  TableResolver dns;
  Scanner s(base::Logger("[scanner] ", sink), &dns);
  auto hosts = s.Scan(kCtx, "10.203.0.0/28", 500ms);
  ASSERT_TRUE(hosts.ok());
  checkPlanted(byIP(*hosts), "lpd-host.test");

  std::vector<std::string> scanLines;
  for (const auto& l : sink->Lines()) {
    ASSERT_EQ(l.rfind("[scanner] ", 0), 0u) << l;
    if (l.find("scan") != std::string::npos) scanLines.push_back(testing::LogMessage(l));
  }
  EXPECT_EQ(scanLines, (std::vector<std::string>{"scanning 10.203.0.0/28 — 14 hosts (TCP + SNMP phases)",
                                                 "scan complete: 4 hosts found (3 printer candidates)"}));
}

TEST_F(Planted, ProbeHostFallsBackToSnmpAndDropsTheRest) {
  TableResolver dns;
  Scanner s(base::Logger("[scanner] ", std::make_shared<base::MemorySink>()), &dns);
  auto lpd = s.ProbeHost(kCtx, "10.203.0.4", 500ms);
  ASSERT_TRUE(lpd.ok());
  EXPECT_TRUE(lpd->IsPrinter);
  auto snmp = s.ProbeHost(kCtx, "10.203.0.3", 300ms);  // all ports closed: the SNMP phase with 2 s
  ASSERT_TRUE(snmp.ok());
  EXPECT_EQ(snmp->SerialNumber, "E73104K5N512345");
  EXPECT_FALSE(s.ProbeHost(kCtx, "10.203.0.6", 300ms).ok());  // the NAS is vetoed
  EXPECT_FALSE(s.ProbeHost(kCtx, "10.203.0.9", 300ms).ok());  // nobody there
  EXPECT_FALSE(s.ProbeHost(kCtx, "not-an-ip", 300ms).ok());
}

// Entries of a /proc/self folder ("task": threads, "fd": descriptors).
size_t countEntries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A /24 scan (254 addresses, most of them silent, so both phases are in full
// flight after a second) runs on a few threads, ends at once when its
// context is cancelled, and leaves no thread and no socket behind.
TEST_F(Planted, ACancelledScanReturnsAtOnceAndLeavesNothingBehind) {
  TableResolver dns;
  Scanner s(base::Logger("[scanner] ", std::make_shared<base::MemorySink>()), &dns);
  // What lives for the whole process is made before counting: the context
  // timer's thread, the SNMP library's set-up, the HTTP library's.
  {
    const auto warm = base::Context::WithTimeout(kCtx, 1h);
    DiscoveredHost router;
    router.IP = "10.203.0.5";
    router.OpenPorts = {9100, 80};
    EXPECT_FALSE(isPrinterDevice(warm, router));
    // Nobody there: the short context, not the SNMP phase's 2 s, ends it.
    auto none = s.ProbeHost(base::Context::WithTimeout(warm, 50ms), "10.203.0.9", 1ms);
    EXPECT_TRUE(base::Is(none.error(), base::ErrDeadlineExceeded)) << none.error();
  }
  const size_t threads = countEntries("/proc/self/task");
  const size_t fds = countEntries("/proc/self/fd");

  const auto ctx = base::Context::WithCancel(kCtx);
  std::chrono::steady_clock::time_point cancelled;
  size_t busiest = 0;  // threads while both phases have 100 hosts in flight
  std::jthread canceller([&] {
    for (int i = 0; i < 20; i++) {
      std::this_thread::sleep_for(50ms);
      busiest = std::max(busiest, countEntries("/proc/self/task"));
    }
    cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  auto hosts = s.Scan(ctx, "10.203.0.0/24", 800ms);
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(base::Is(hosts.error(), base::ErrCanceled)) << hosts.error();
  const auto took = returned - cancelled;
  // 200 host tasks unwind at once (sockets closed, sessions closed one at a time
  // under the SNMP library's lock, helpers joined). The bound leaves room for
  // a machine crowded with other builds and tests under the sanitizers, and
  // stays far below the half minute that the silent addresses would keep a
  // scan going that missed the cancel.
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  RecordProperty("cancelled_scan_returned_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The host tasks share one event loop: beside this thread and the
  // canceller only the few helpers of the planted hosts' probes, not a
  // thread per host.
  EXPECT_LT(busiest, threads + 1 + 10);
  // A joined thread may still be listed for a moment: the kernel wakes its
  // joiner before it removes the thread.
  for (int i = 0; i < 6000 && countEntries("/proc/self/task") > threads; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

struct Ran {
  int exit = -1;
  std::string out;
};

Ran runTool(const std::string& args, const std::string& errFile) {
  Ran r;
  FILE* p = popen((std::string(CORVANE_SCAN_BIN) + " " + args + " 2>" + errFile).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The test program uses the system resolver; in this namespace no DNS
// server can be reached, so no host gets a reverse name.
TEST_F(Planted, CorvaneScanPrintsSortedJSONAndLogsToStandardError) {
  const std::string err = dir_ + "/scan.err";
  Ran scan = runTool("10.203.0.0/28 --timeout-ms 500", err);
  ASSERT_EQ(scan.exit, 0) << slurp(err);
  ASSERT_EQ(std::count(scan.out.begin(), scan.out.end(), '\n'), 1) << scan.out;
  auto arr = nlohmann::json::parse(scan.out);
  ASSERT_TRUE(arr.is_array());
  std::vector<std::string> ips;
  std::map<std::string, DiscoveredHost> got;
  for (const auto& j : arr) {
    ips.push_back(j.at("ip"));
    DiscoveredHost h;
    h.IP = j.at("ip");
    h.Hostname = j.value("hostname", "");
    h.OpenPorts = j.value("openPorts", std::vector<int>{});
    h.SnmpSysDescr = j.value("snmpSysDescr", "");
    h.SnmpSysName = j.value("snmpSysName", "");
    h.SnmpModelDescr = j.value("snmpModelDescr", "");
    h.IsPrinter = j.at("isPrinter");
    h.Manufacturer = j.value("manufacturer", "");
    h.Model = j.value("model", "");
    h.SerialNumber = j.value("serialNumber", "");
    EXPECT_FALSE(j.contains("hasPrinterMib"));
    got[h.IP] = h;
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"10.203.0.2", "10.203.0.3", "10.203.0.4", "10.203.0.5"}));
  checkPlanted(got, "");
  const std::string log = slurp(err);
  EXPECT_NE(log.find("scanning 10.203.0.0/28 — 14 hosts (TCP + SNMP phases)"), std::string::npos) << log;
  EXPECT_NE(log.find("scan complete: 4 hosts found (3 printer candidates)"), std::string::npos) << log;

  Ran one = runTool("--probe 10.203.0.4 --timeout-ms 500", err);
  EXPECT_EQ(one.exit, 0) << slurp(err);
  EXPECT_EQ(one.out, R"({"ip":"10.203.0.4","openPorts":[515],"isPrinter":true})"
                     "\n");
  Ran none = runTool("--probe 10.203.0.9 --timeout-ms 300", err);
  EXPECT_EQ(none.exit, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(runTool("--timeout-ms 5", err).exit, 2);
}

}  // namespace
}  // namespace corvane::scanner
