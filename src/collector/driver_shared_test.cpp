// Whole reads against peers shared with other packages: the all-excluding
// snmpd of the long-running SNMP peers with a web page beside it, and
// ippeveprinter relayed to an address of its own as an IPP-only printer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "collector/collector.h"
#include "collector/test_util.h"
#include "testing/probe/tcprelay.h"
#include "testing/http/httpfixture.h"
#include "testing/ipp/printer.h"
#include "testing/peers.h"

namespace corvane::collector {
namespace {

using namespace std::chrono_literals;

using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::kCtx;

constexpr const char* kIppOnly = "127.0.0.246";

TEST(CollectPeers, ExceptionOnlyAgentFallsBackToTheWebPage) {
  // The agent negotiates (v1 answers noSuchName) but shows no object; the
  // web server answers 404 with a page that says the printer is idle.
  testing::HttpFixture web(testing::kSnmpdEmptyView, 80);
  web.Handle("*", [](const testing::HttpRequest&) {
    return testing::HttpReply{404, {{"Content-Type", "text/html"}}, "<html><body>Printer IDLE</body></html>"};
  });
  auto sink = std::make_shared<base::MemorySink>();
  Collector c(sink);
  auto r = c.CollectWithProfile(kCtx, testing::kSnmpdEmptyView, 1s, nullptr, nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PrinterStatus, "idle");
  EXPECT_TRUE(r->RawSnmp.empty());
  EXPECT_TRUE(r->RawSnmpFull.empty()) << "no discovery walk without SNMP values";
  EXPECT_EQ(r->TotalPages, -1);
  EXPECT_EQ(r->TonerBlack, -1);
  EXPECT_TRUE(r->Consumables.empty());
  const auto lines = testutil::Messages(*sink);
  EXPECT_THAT(lines, Contains("[collector] HTTP fallback ok: ip=127.0.0.14 status=idle"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("SNMP ok"))));
  const auto requests = web.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/");
  // The next request is the probe chain's IPP on port 80: the fallback stopped
  // after the first page that answered.
  EXPECT_EQ(requests[1].Method, "POST");
}

TEST(CollectPeers, APrintersRedirectToTheAgentsOwnPCIsNotFollowed) {
  // Every page of the printer moves to a listener on the agent's loopback,
  // which the web-page fallback and the web-page probe would both reach.
  testing::HttpFixture own("127.0.0.1", 19847);
  own.Handle("*", [](const testing::HttpRequest&) {
    return testing::HttpReply{200,
                              {{"Content-Type", "text/html"}},
                              "Printer idle. Serial Number: LOOPBACK01 Model: HP LaserJet 9000 Host Name: secret"};
  });
  testing::HttpFixture web(testing::kSnmpdEmptyView, 80);
  web.Handle("*", [](const testing::HttpRequest&) {
    return testing::HttpReply{302, {{"Location", "http://127.0.0.1:19847/secret"}}, ""};
  });
  Collector c(std::make_shared<base::MemorySink>());
  auto r = c.CollectWithProfile(kCtx, testing::kSnmpdEmptyView, 1s, nullptr, nullptr, true);
  EXPECT_TRUE(own.Requests().empty()) << own.Requests().size() << " request(s) reached the loopback listener";
  ASSERT_TRUE(r) << "the printer answered, with a redirect";
  EXPECT_EQ(r->PrinterStatus, "unknown");
  EXPECT_EQ(r->SerialNumber, "");
  EXPECT_EQ(r->Hostname, "");
  EXPECT_GE(web.Requests().size(), 2u) << "the fallback's page and the probe's pages were asked";
}

TEST(CollectPeers, WebPageIsReadOnlyUpToItsCap) {
  // A page larger than the cap: the words past it are never seen, and the
  // page still counts as an answer.
  testing::HttpFixture web(testing::kSnmpdEmptyView, 80);
  web.Handle("/", [](const testing::HttpRequest&) {
    return testing::HttpReply{200, {{"Content-Type", "text/html"}}, std::string(5 << 20, 'x') + " idle"};
  });
  Collector c(std::make_shared<base::MemorySink>());
  auto r = c.CollectWithProfile(kCtx, testing::kSnmpdEmptyView, 1s, nullptr, nullptr, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PrinterStatus, "unknown");
}

TEST(CollectPeers, IppOnlyPrinterIsIdentifiedByTheProbe) {
  probe::testpeer::TcpRelay ipp(kIppOnly, 631, testing::kIppPrinterIP, testing::kIppPrinterPort);
  auto sink = std::make_shared<base::MemorySink>();
  Collector c(sink);
  auto r = c.CollectWithProfile(kCtx, kIppOnly, 500ms, nullptr, nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->IdentitySource, "ipp:631/ipp/print");
  EXPECT_EQ(r->PrinterStatus, "idle");
  EXPECT_EQ(r->Model, testing::kIppPrinterMakeAndModel);
  EXPECT_EQ(r->Manufacturer, "Brother");
  EXPECT_EQ(r->SerialNumber, testing::kIppPrinterSerial);
  EXPECT_EQ(r->SysDescr, testing::kIppPrinterMakeAndModel);
  // Marker levels: 37/100, 50/200, -3 (unknown), 150/100 copied as given.
  EXPECT_EQ((std::vector<int64_t>{r->TonerBlack, r->TonerCyan, r->TonerMagenta, r->TonerYellow}),
            (std::vector<int64_t>{37, 25, -1, 100}));
  EXPECT_TRUE(r->RawSnmp.empty());
  const auto lines = testutil::Messages(*sink);
  EXPECT_THAT(lines, Contains("[collector] SNMP negotiation failed: ip=127.0.0.246 tried=v2c/public, v1/public, "
                              "v2c/private, v1/private"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("não respondeu"))));
}

}  // namespace
}  // namespace corvane::collector
