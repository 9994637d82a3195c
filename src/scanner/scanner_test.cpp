#include <gtest/gtest.h>

#include "base/log.h"
#include "scanner/scanner.h"
#include "testing/http/httpfixture.h"

namespace corvane::scanner {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx;  // reads here end by their time-outs

class FixedInterfaces : public platform::NetInterfaces {
 public:
  explicit FixedInterfaces(std::vector<platform::Interface> list, bool fail = false)
      : list_(std::move(list)), fail_(fail) {}
  base::Result<std::vector<platform::Interface>> List() const override {
    if (fail_) return base::New("listing failed");
    return list_;
  }

 private:
  std::vector<platform::Interface> list_;
  bool fail_;
};

platform::IPv4Address addr(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t mask) {
  return {(a << 24) | (b << 16) | (c << 8) | d, mask};
}

platform::Interface iface(const char* name, bool up, bool loopback, std::vector<platform::IPv4Address> ipv4) {
  platform::Interface i;
  i.name = name;
  i.up = up;
  i.loopback = loopback;
  i.ipv4 = std::move(ipv4);
  return i;
}

testing::HttpReply reply(int status, testing::HttpHeaders headers, std::string body) {
  testing::HttpReply r;
  r.Status = status;
  r.Headers = std::move(headers);
  r.Body = std::move(body);
  return r;
}

TEST(LocalSubnets, UpNonLoopbackProperPrefixesOfSixteenOrMore) {
  const auto lo = iface("lo", true, true, {addr(127, 0, 0, 1, 0xff000000)});
  // A /8, a /24, one without a mask and one that is not ones-then-zeros.
  const auto eth0 = iface("eth0", true, false,
                          {addr(10, 1, 2, 3, 0xff000000), addr(192, 168, 0, 10, 0xffffff00), addr(172, 16, 5, 9, 0),
                           addr(10, 9, 0, 1, 0xff00ff00)});
  const auto down = iface("eth1", false, false, {addr(192, 168, 7, 1, 0xffffff00)});
  const auto wlan = iface("wlan0", true, false, {addr(172, 20, 33, 4, 0xffff0000)});
  const auto twin = iface("eth2", true, false, {addr(192, 168, 0, 77, 0xffffff00)});
  EXPECT_EQ(LocalSubnets(FixedInterfaces({lo, eth0, down, wlan, twin})),
            (std::vector<std::string>{"192.168.0.0/24", "172.20.0.0/16", "192.168.0.0/24"}));
  EXPECT_TRUE(LocalSubnets(FixedInterfaces({eth0}, /*fail=*/true)).empty());
}

TEST(HostsInCIDR, EveryHostButNetworkAndBroadcast) {
  struct Case {
    const char* cidr;
    size_t count;
    std::string first, last;
  };
  const Case cases[] = {
      {"192.168.1.0/30", 2, "192.168.1.1", "192.168.1.2"},
      {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254"},
      {"10.0.0.0/28", 14, "10.0.0.1", "10.0.0.14"},
      {"10.0.0.0/31", 0, "", ""},
      {"10.0.0.5/32", 0, "", ""},
      {"172.16.0.0/16", 65534, "172.16.0.1", "172.16.255.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto hosts = detail::hostsInCIDR(c.cidr);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    ASSERT_EQ(hosts->size(), c.count);
    if (c.count) {
      EXPECT_EQ(hosts->front(), c.first);
      EXPECT_EQ(hosts->back(), c.last);
    }
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/24", "fe80::/64", "10.0.0.0/8", "10.0.0.0/x"}) {
    EXPECT_FALSE(detail::hostsInCIDR(bad).ok()) << bad;
  }
}

TEST(Scan, InvalidCIDRIsLoggedAndGivesNone) {
  auto sink = std::make_shared<base::MemorySink>();
  Scanner s(base::Logger("[scanner] ", sink));
  EXPECT_FALSE(s.Scan(kCtx, "10.0.0.0/33", 100ms).ok());
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("invalid CIDR 10.0.0.0/33: invalid CIDR address: 10.0.0.0/33"), std::string::npos)
      << sink->Lines()[0];
  EXPECT_EQ(sink->Lines()[0].rfind("[scanner] ", 0), 0u);
}

TEST(Merge, SnmpPhaseFillsOnlyHostsWithoutTheirOwnSnmpAnswer) {
  DiscoveredHost bare{.IP = "10.0.0.2", .OpenPorts = {9100}};
  DiscoveredHost own{.IP = "10.0.0.3", .OpenPorts = {80}, .SnmpSysDescr = "Linux", .SerialNumber = "OWN"};
  DiscoveredHost named{
      .IP = "10.0.0.4", .Hostname = " dns-name ", .OpenPorts = {515}, .IsPrinter = true, .Manufacturer = "Keep"};
  DiscoveredHost snmpOnly{.IP = "10.0.0.9", .SnmpSysDescr = "Ricoh IM C3000", .IsPrinter = true};
  const std::vector<DiscoveredHost> snmp = {
      {.IP = "10.0.0.2",
       .Hostname = "",
       .SnmpSysDescr = "Brother NC-8300h",
       .SnmpSysName = "brn01",
       .SnmpModelDescr = "Brother HL-L6400DW",
       .IsPrinter = true,
       .SerialNumber = "SNMPSERIAL",
       .HasPrinterMib = true},
      {.IP = "10.0.0.3", .SnmpSysDescr = "Epson", .SnmpSysName = "other", .SerialNumber = "X"},
      {.IP = "10.0.0.4",
       .Hostname = "snmp-name",
       .SnmpSysDescr = "Oki C332",
       .SnmpSysName = "oki",
       .SnmpModelDescr = "Oki C332"},
      snmpOnly,
  };
  int classified = 0;
  auto got = detail::merge({bare, own, named}, snmp, [&](const DiscoveredHost& h) {
    classified++;
    return h.HasPrinterMib || !h.Manufacturer.empty();
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(classified, 2);
  const DiscoveredHost& a = got[0];
  EXPECT_EQ(a.SnmpSysDescr, "Brother NC-8300h");
  EXPECT_EQ(a.Hostname, "brn01");
  EXPECT_TRUE(a.IsPrinter);
  EXPECT_EQ(a.Manufacturer, "Brother");
  EXPECT_EQ(a.Model, "Brother HL-L6400DW");
  EXPECT_EQ(a.SerialNumber, "");  // the SNMP phase's serial is not carried over
  EXPECT_EQ(got[1], own);
  EXPECT_EQ(got[2].Hostname, "dns-name");
  EXPECT_EQ(got[2].Manufacturer, "Keep");
  EXPECT_EQ(got[2].SnmpModelDescr, "Oki C332");
  EXPECT_EQ(got[3], snmpOnly);
}

TEST(DiscoveredHostJSON, KeysInOrderEmptyOnesLeftOut) {
  DiscoveredHost h{
      .IP = "10.0.0.2", .OpenPorts = {515, 9100}, .SnmpSysDescr = "d", .IsPrinter = false, .HasPrinterMib = true};
  EXPECT_EQ(nlohmann::ordered_json(h).dump(),
            R"({"ip":"10.0.0.2","openPorts":[515,9100],"snmpSysDescr":"d","isPrinter":false})");
  DiscoveredHost full{"1.2.3.4", "n", {80}, "d", "s", "m", true, "Canon", "Canon X", "SER", false};
  EXPECT_EQ(nlohmann::ordered_json(full).dump(),
            R"({"ip":"1.2.3.4","hostname":"n","openPorts":[80],"snmpSysDescr":"d","snmpSysName":"s",)"
            R"("snmpModelDescr":"m","isPrinter":true,"manufacturer":"Canon","model":"Canon X","serialNumber":"SER"})");
}

// The home-page check against a real HTTP server on port 80 of a loopback
// address of ours.
TEST(HttpHasPrinterContent, FirstEightKiBAnyStatusVetoWordsFirst) {
  const std::string ip = "127.0.0.220";
  testing::HttpFixture web(ip, 80);
  std::string page;
  int status = 200;
  web.Handle("/", [&](const testing::HttpRequest&) { return reply(status, {}, page); });
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool want;
  };
  const Case cases[] = {
      {"printer page", "<title>Brother HL-L2350DW</title>", 200, true},
      {"router login that mentions printers", "<h1>Router Login</h1> USB printer sharing", 200, false},
      {"keyword past the first 8192 bytes", std::string(20 * 1024 - 10, 'x') + " printer", 200, false},
      {"keyword within the first 8192 bytes", std::string(8000, 'x') + " LaserJet" + std::string(12000, 'x'), 200,
       true},
      {"any status counts", "<p>Printer status unavailable</p>", 500, true},
      {"no keyword", "<html>welcome</html>", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page = c.body;
    status = c.status;
    EXPECT_EQ(httpHasPrinterContent(kCtx, ip, 2s), c.want);
  }
  // Closed port: no. (127.0.0.221 has nothing on 80.)
  EXPECT_FALSE(httpHasPrinterContent(kCtx, "127.0.0.221", 1s));
}

TEST(HttpHasPrinterContent, FollowsOneRedirectOnly) {
  const std::string ip = "127.0.0.222";
  testing::HttpFixture web(ip, 80);
  web.Handle("/", [](const testing::HttpRequest&) { return reply(302, {{"Location", "/home"}}, ""); });
  web.Handle("/home", [](const testing::HttpRequest&) { return reply(302, {{"Location", "/page"}}, "moved"); });
  web.Handle("/page", [](const testing::HttpRequest&) { return reply(200, {}, "Epson printer"); });
  EXPECT_FALSE(httpHasPrinterContent(kCtx, ip, 2s));  // the second redirect is final: "moved"
  EXPECT_EQ(web.Requests().size(), 2u);
}

}  // namespace
}  // namespace corvane::scanner
