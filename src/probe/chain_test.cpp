// The probe chain against its peers: ippeveprinter (fixture
// probe_chain_printer, relayed to 127.0.0.181:631), scripted mDNS responders
// and HTTP fixtures. Addresses: 127.0.0.181 for the real printer's chain,
// 127.0.0.182 for the scripted ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "probe/detail.h"
#include "testing/probe/mdnsresponder.h"
#include "probe/probe.h"
#include "testing/probe/tcprelay.h"
#include "testing/http/httpfixture.h"
#include "probe/test_util.h"
#include "testing/logcapture.h"

namespace corvane::probe {
namespace {

using namespace detail;
using namespace testutil;

using ::testing::IsEmpty;
using testpeer::Message;
using testpeer::Name;
using testpeer::Responder;
using testpeer::Section;
using testpeer::Service;

constexpr const char* kChainIP = "127.0.0.181";
constexpr const char* kScriptedIP = "127.0.0.182";
constexpr auto kTimeout = 1s;

// The port the fixture's ippeveprinter listens on (127.0.0.1 and [::1]).
uint16_t ChainPrinterPort() {
  const char* dir = std::getenv("CORVANE_PEERS_DIR");
  if (dir == nullptr) return 0;
  std::ifstream in(std::string(dir) + "/probe-chain-ipp/port");
  int port = 0;
  in >> port;
  return static_cast<uint16_t>(port);
}

// --- IPP answers for the scripted printers ---

std::string Int(std::string_view name, int v) {
  std::string b = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                   static_cast<char>(v)};
  return Record(0x21, name, b);
}

// A printer that answers only its name and one marker.
std::string NameAndMarkerOnly(const std::string& name) {
  return Answer(0, Record(0x42, "printer-name", name) + Record(0x42, "marker-names", "Black Toner") +
                       Record(0x44, "marker-colors", "#000000") + Int("marker-levels", 60));
}

std::string MDNSReply(const std::string& instance, const std::vector<std::string>& txt) {
  Message m;
  auto svc = Service(instance, "_ipp._tcp.local.");
  m.PTR(Section::Answer, Name("_ipp._tcp.local."), svc).TXT(Section::Additional, svc, txt);
  return m.Bytes();
}

constexpr const char* kConfigXML =
    "<?xml version=\"1.0\"?><prdcfgdyn:ProductConfigDyn xmlns:prdcfgdyn=\"x\" xmlns:dd=\"y\">"
    "<dd:MakeAndModel>HP LaserJet Pro M404dn</dd:MakeAndModel><dd:SerialNumber>PHBQA12345</dd:SerialNumber>"
    "</prdcfgdyn:ProductConfigDyn>";

// The web pages asked for (IPP's own POSTs to port 80 are not pages).
std::vector<std::string> PageRequests(const HttpFixture& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.Requests()) {
    if (r.Method == "GET") out.push_back(r.Target);
  }
  return out;
}

// The message part of "[probe] YYYY/MM/DD HH:MM:SS <message>" lines.
std::vector<std::string> Messages(const base::MemorySink& sink) { return testing::LogMessages(sink); }

TEST(ResolveSkipping, IPPFromIppeveprinterThenTheSerialFromMDNSAndNoWebPage) {
  uint16_t port = ChainPrinterPort();
  ASSERT_NE(port, 0) << "fixture probe_chain_printer did not write its port";
  testpeer::TcpRelay ipp(kChainIP, 631, "127.0.0.1", port);
  Responder mdns(kChainIP);
  mdns.Answer("_ipp._tcp.local.", {MDNSReply("HP LaserJet Pro M404dn [0A1B2C]",
                                             {"usb_MFG=HP", "usb_MDL=LaserJet Pro M404dn", "SN=VNB3K12345"})});
  HttpFixture web(kChainIP, 80);
  web.Handle("*", [](const HttpRequest&) { return HttpReply{200, {}, kConfigXML}; });

  struct Case {
    const char* seedSource;
    const char* wantSource;
  };
  const Case cases[] = {
      {"", "ipp:631/ipp/print+mdns"},
      {"snmp", "snmp+ipp:631/ipp/print+mdns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seedSource);
    auto sink = std::make_shared<base::MemorySink>();
    Prober p = New(base::Logger("[probe] ", sink));
    Identity seed{.Source = c.seedSource};
    Identity id = p.ResolveSkipping(kCtx, kChainIP, kTimeout, std::nullopt, seed);

    EXPECT_EQ(id.Source, c.wantSource);
    EXPECT_EQ(id.Manufacturer, "HP");
    EXPECT_EQ(id.Model, "LaserJet Pro M404dn");
    EXPECT_EQ(id.Serial, "VNB3K12345");
    EXPECT_EQ(id.Hostname, "Corvane Test Printer") << "IPP's name fills the field first";
    EXPECT_EQ(id.State, "idle");
    EXPECT_FALSE(id.UUID.empty());
    EXPECT_EQ(seed.Source, c.seedSource) << "the seed is not changed";

    EXPECT_THAT(Messages(*sink),
                ElementsAre("ipp: ip=127.0.0.181 manufacturer=\"HP\" model=\"LaserJet Pro M404dn\" serial=\"\" "
                            "hostname=\"Corvane Test Printer\"",
                            "mdns: ip=127.0.0.181 manufacturer=\"HP\" model=\"LaserJet Pro M404dn\" "
                            "serial=\"VNB3K12345\" hostname=\"Corvane Test Printer\""));
  }
  EXPECT_GE(ipp.Accepted(), 2);
  EXPECT_EQ(mdns.Questions().size(), 8u);
  EXPECT_THAT(web.Requests(), IsEmpty()) << "the chain ended before the web prober";
}

// One scripted printer on 127.0.0.182: IPP on 631 (nothing when empty),
// mDNS replies to the _ipp question, web pages on port 80.
struct Scripted {
  std::string ipp;                         // IPP answer body at /ipp/print
  std::vector<std::string> mdns;           // datagrams
  std::map<std::string, std::string> web;  // path -> page
};

struct Peers {
  explicit Peers(const Scripted& s) : mdns(kScriptedIP), web(kScriptedIP, 80) {
    if (!s.ipp.empty()) {
      ipp = std::make_unique<HttpFixture>(kScriptedIP, 631);
      ipp->Handle("*", [](const HttpRequest&) { return HttpReply{404, {}, ""}; });
      std::string body = s.ipp;
      ipp->Handle("/ipp/print", [body](const HttpRequest&) { return IppReply(body); });
    }
    if (!s.mdns.empty()) mdns.Answer("_ipp._tcp.local.", s.mdns);
    web.Handle("*", [](const HttpRequest&) { return HttpReply{404, {}, ""}; });
    for (const auto& [path, page] : s.web) {
      std::string body = page;
      web.Handle(path, [body](const HttpRequest&) { return HttpReply{200, {{"Content-Type", "text/html"}}, body}; });
    }
  }
  size_t IPPRequests() const { return ipp ? ipp->Requests().size() : 0; }

  std::unique_ptr<HttpFixture> ipp;
  Responder mdns;
  HttpFixture web;
};

TEST(ResolveSkipping, ProbersRunInOrderWhileModelOrSerialIsMissing) {
  const std::string fullMdns = MDNSReply("Sala 3", {"usb_MFG=HP", "usb_MDL=LaserJet Pro M404dn", "sn=VNB3K12345"});
  const std::string modelOnlyMdns = MDNSReply("Sala 3", {"ty=HP LaserJet Pro M404dn"});
  struct Case {
    const char* name;
    Scripted peers;
    std::optional<SkipSet> skip;
    Identity seed;
    Identity want;
    std::vector<std::string> wantLog;  // prober names of the lines, in order
    size_t wantIppRequests;
    size_t wantMdnsQuestions;
    std::vector<std::string> wantPages;
  };
  const std::vector<std::string> page1 = {"/DevMgmt/ProductConfigDyn.xml"};
  const Case cases[] = {
      {"a seed with model and serial needs no probe",
       {NameAndMarkerOnly("x"), {fullMdns}, {{"/DevMgmt/ProductConfigDyn.xml", kConfigXML}}},
       std::nullopt,
       {.Manufacturer = " HP ", .Model = "HP  LaserJet 400", .Serial = "CN12345678", .Source = "snmp"},
       {.Manufacturer = "HP", .Model = "LaserJet 400", .Serial = "CN12345678", .Source = "snmp"},
       {},
       0,
       0,
       {}},
      {"ipp skipped: mDNS, then the web pages",
       {NameAndMarkerOnly("x"), {modelOnlyMdns}, {{"/DevMgmt/ProductConfigDyn.xml", kConfigXML}}},
       SkipSet{{"ipp", true}, {"mdns", false}},
       {},
       {.Manufacturer = "HP",
        .Model = "LaserJet Pro M404dn",
        .Serial = "PHBQA12345",
        .Hostname = "Sala 3",
        .Source = "mdns+ews:/DevMgmt/ProductConfigDyn.xml"},
       {"mdns", "ews"},
       0,
       4,
       page1},
      {"an IPP answer with only a host name is merged and the chain goes on",
       {NameAndMarkerOnly("Recepcao"), {fullMdns}, {}},
       SkipSet{{"ipp", false}},
       {.Source = "snmp"},
       {.Manufacturer = "HP",
        .Model = "LaserJet Pro M404dn",
        .Serial = "VNB3K12345",
        .Hostname = "Recepcao",
        .Source = "snmp+ipp:631/ipp/print+mdns",
        .Markers = MarkerSet{.Entries = {Marker{"Black Toner", "black", "", 60}}}},
       {"ipp", "mdns"},
       1,
       4,
       {}},
      {"mDNS repeating what is known adds no line",
       {"", {modelOnlyMdns}, {{"/DevMgmt/ProductConfigDyn.xml", kConfigXML}}},
       SkipSet{{"ipp", true}},
       {.Manufacturer = "HP", .Model = "LaserJet Pro M404dn", .Hostname = "Sala 3", .Source = "snmp+mdns"},
       {.Manufacturer = "HP",
        .Model = "LaserJet Pro M404dn",
        .Serial = "PHBQA12345",
        .Hostname = "Sala 3",
        .Source = "snmp+mdns+ews:/DevMgmt/ProductConfigDyn.xml"},
       {"ews"},
       0,
       4,
       page1},
      {"probers that find nothing are passed over",
       {"", {}, {{"/status.htm", "<p>Serial Number: XK12-3456</p>\n<p>Model: Kyocera ECOSYS P3145dn</p>"}}},
       std::nullopt,
       {},
       {.Manufacturer = "Kyocera", .Model = "ECOSYS P3145dn", .Serial = "XK12-3456", .Source = "ews:/status.htm"},
       {"ews"},
       0,
       4,
       {"/DevMgmt/ProductConfigDyn.xml", "/DevMgmt/ProductStatusDyn.xml", "/etc/mnt_info.csv",
        "/general/information.html?kind=item", "/wcd/system_device.xml", "/PRESENTATION/HTML/TOP/PRTINFO.HTML",
        "/status.htm"}},
      {"nothing anywhere: the normalised seed",
       {"", {}, {}},
       std::nullopt,
       {.Model = " Brother HL-L2350DW ", .Source = "snmp"},
       {.Manufacturer = "Brother", .Model = "HL-L2350DW", .Source = "snmp"},
       {},
       0,
       4,
       std::vector<std::string>(kEWSPages.begin(), kEWSPages.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers(c.peers);
    auto sink = std::make_shared<base::MemorySink>();
    Prober p = New(base::Logger("[probe] ", sink));
    Identity got = p.ResolveSkipping(kCtx, kScriptedIP, kTimeout, c.skip, c.seed);
    EXPECT_EQ(got, c.want);
    std::vector<std::string> names;
    for (const auto& m : Messages(*sink)) names.push_back(m.substr(0, m.find(':')));
    EXPECT_EQ(names, c.wantLog);
    if (auto msgs = Messages(*sink); !msgs.empty()) {
      // The last line shows the identity as it was returned.
      EXPECT_EQ(msgs.back(), fmt::format("{}: ip={} manufacturer={} model={} serial={} hostname={}", c.wantLog.back(),
                                         kScriptedIP, base::Quote(got.Manufacturer), base::Quote(got.Model),
                                         base::Quote(got.Serial), base::Quote(got.Hostname)));
    }
    EXPECT_EQ(peers.IPPRequests(), c.wantIppRequests);
    EXPECT_EQ(peers.mdns.Questions().size(), c.wantMdnsQuestions);
    EXPECT_EQ(PageRequests(peers.web), c.wantPages);
  }
}

TEST(ResolveSkipping, LogLineQuotesTheFieldsLikePercentQ) {
  Scripted s{"", {MDNSReply("Recepção", {"usb_MFG=ACME \"Labs\"", "usb_MDL=LP\x01 4000\\x", "sn=VNB3K12345"})}, {}};
  Peers peers(s);
  auto sink = std::make_shared<base::MemorySink>();
  Identity got =
      New(base::Logger("[probe] ", sink)).ResolveSkipping(kCtx, kScriptedIP, kTimeout, SkipSet{{"ipp", true}}, {});
  EXPECT_EQ(got.Model, "LP\x01 4000\\x");
  EXPECT_THAT(Messages(*sink),
              ElementsAre(R"(mdns: ip=127.0.0.182 manufacturer="ACME \"Labs\"" model="LP\x01 4000\\x" )"
                          R"(serial="VNB3K12345" hostname="Recepção")"));
}

TEST(IPPOrMDNS, IPPCompletedOrReplacedByMDNS) {
  const std::string modelMdns = MDNSReply("Sala 3", {"usb_MFG=HP", "usb_MDL=LaserJet Pro M404dn"});
  const std::string namedIpp = Answer(0, Record(0x41, "printer-make-and-model", "Brother HL-L2350DW"));
  struct Case {
    const char* name;
    Scripted peers;
    std::optional<Identity> want;
    size_t wantMdnsQuestions;
  };
  const Case cases[] = {
      {"IPP with a model: mDNS is not asked",
       {namedIpp, {modelMdns}, {}},
       Identity{.Manufacturer = "Brother", .Model = "HL-L2350DW", .Source = "ipp:631/ipp/print"},
       0},
      {"IPP with only a printer name: mDNS values added",
       {NameAndMarkerOnly("Recepcao"), {modelMdns}, {}},
       Identity{.Manufacturer = "HP",
                .Model = "LaserJet Pro M404dn",
                .Hostname = "Recepcao",
                .Source = "ipp:631/ipp/print+mdns",
                .Markers = MarkerSet{.Entries = {Marker{"Black Toner", "black", "", 60}}}},
       4},
      {"IPP with only a printer name and a silent mDNS",
       {NameAndMarkerOnly("Recepcao"), {}, {}},
       Identity{.Hostname = "Recepcao",
                .Source = "ipp:631/ipp/print",
                .Markers = MarkerSet{.Entries = {Marker{"Black Toner", "black", "", 60}}}},
       4},
      {"no IPP: mDNS alone",
       {"", {modelMdns}, {}},
       Identity{.Manufacturer = "HP", .Model = "LaserJet Pro M404dn", .Hostname = "Sala 3", .Source = "mdns"},
       4},
      {"neither", {"", {}, {}}, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers(c.peers);
    EXPECT_EQ(IPPOrMDNS(kCtx, kScriptedIP, kTimeout), c.want);
    EXPECT_EQ(peers.mdns.Questions().size(), c.wantMdnsQuestions);
    EXPECT_THAT(PageRequests(peers.web), IsEmpty());
  }
}

}  // namespace
}  // namespace corvane::probe
