#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "probe/detail.h"
#include "probe/probe.h"
#include "testing/http/httpfixture.h"
#include "probe/test_util.h"

namespace corvane::probe {
namespace {

using namespace detail;
using namespace testutil;

// The web prober only knows ports 80 and 443, so the printers of these
// tests have addresses of their own: 127.0.0.184 for most, 127.0.0.185 for
// the untrusted HTTPS one, and 127.0.0.183 where nothing listens.
constexpr const char* kPrinterIP = "127.0.0.184";
constexpr const char* kSelfSignedIP = "127.0.0.185";
constexpr const char* kNobodyIP = "127.0.0.183";

// An HP-style configuration page: namespaced elements.
constexpr const char* kProductConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<prdcfgdyn2:ProductConfigDyn xmlns:prdcfgdyn2="http://www.hp.com/schemas/imaging/con/ledm/productconfigdyn/2009/03/16"
    xmlns:dd="http://www.hp.com/schemas/imaging/con/dictionaries/1.0/">
  <prdcfgdyn2:ProductInformation>
    <dd:MakeAndModel>HP LaserJet Pro M404dn</dd:MakeAndModel>
    <dd:Description>HP LaserJet Pro M404dn</dd:Description>
    <dd:SerialNumber>PHBQA12345</dd:SerialNumber>
    <dd:Revision>002_2101A</dd:Revision>
  </prdcfgdyn2:ProductInformation>
</prdcfgdyn2:ProductConfigDyn>
)";

HttpReply Page(std::string body, std::string type = "text/html; charset=utf-8") {
  return HttpReply{200, {{"Content-Type", std::move(type)}}, std::move(body)};
}

HttpReply NotFound(const HttpRequest&) { return HttpReply{404, {{"Content-Type", "text/html"}}, "<h1>404</h1>"}; }

std::vector<std::string> Targets(const HttpFixture& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.Requests()) out.push_back(r.Target);
  return out;
}

TEST(ScrapePage, WhatEachKindOfPageTells) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<Identity> want;
  };
  const Case cases[] = {
      {"namespaced XML elements", kProductConfig,
       Identity{.Manufacturer = "HP", .Model = "LaserJet Pro M404dn", .Serial = "PHBQA12345", .Source = "ews:/p"}},
      {"Portuguese table row: label cell, then the serial's cell",
       "<table><tr><td>Nome do modelo<td>Brother HL-L2350DW series</tr>"
       "<tr><td class=\"l\">Número de série<td>E78451K9N123456</tr></table>",
       Identity{
           .Manufacturer = "Brother", .Model = "HL-L2350DW series", .Serial = "E78451K9N123456", .Source = "ews:/p"}},
      {"label, colon and the value", "<p>Printer Model: Lexmark MS810dn</p>\n<p>Serial Number: 4513ABC99</p>",
       Identity{.Manufacturer = "Lexmark", .Model = "MS810dn", .Serial = "4513ABC99", .Source = "ews:/p"}},
      {"German and Spanish labels", "Seriennummer = XK12-3456\nModelo: ECOSYS M2040dn KYOCERA",
       Identity{
           .Manufacturer = "Kyocera", .Model = "ECOSYS M2040dn KYOCERA", .Serial = "XK12-3456", .Source = "ews:/p"}},
      {"a title with a brand names the model when nothing else does",
       "<html><head><title> KONICA MINOLTA bizhub C258 </title></head><body>Serial No.: A7R0123456</body></html>",
       Identity{.Manufacturer = "Konica Minolta", .Model = "bizhub C258", .Serial = "A7R0123456", .Source = "ews:/p"}},
      {"a title without a brand is ignored", "<title>Web Image Monitor</title>", std::nullopt},
      {"the element model wins over the title",
       "<title>Canon MF643C</title><ModelName>Canon imageCLASS MF643Cdw</ModelName>",
       Identity{.Manufacturer = "Canon", .Model = "imageCLASS MF643Cdw", .Source = "ews:/p"}},
      {"printer name without a brand is the host name", "<tr><td>Printer Name:</td><td>Recepcao-2andar</td></tr>",
       Identity{.Hostname = "Recepcao-2andar", .Source = "ews:/p"}},
      {"printer name with brand and model is the model",
       "<td>Device Name: Xerox VersaLink C405</td><td>Host Name: XRX9C934E0A1B2C</td>",
       Identity{.Manufacturer = "Xerox", .Model = "VersaLink C405", .Hostname = "XRX9C934E0A1B2C", .Source = "ews:/p"}},
      {"a host-name field wins over the printer name", "Machine Name: Sala 3\nNome do host: npi0a1b2c.local",
       Identity{.Hostname = "npi0a1b2c", .Source = "ews:/p"}},
      {"a model label holding noise is passed over", "Model: Built-in Ethernet\n<title>Brother HL-L8360CDW</title>",
       Identity{.Manufacturer = "Brother", .Model = "HL-L8360CDW", .Source = "ews:/p"}},
      {"an implausible serial is dropped", "Serial Number: 0000000000", std::nullopt},
      {"nothing", "<html><body>Welcome</body></html>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrapePage(c.page, "/p"), c.want);
  }
}

TEST(Labelled, TwoPatternsLabelValueThenLabelTagValue) {
  auto pats = labelled({"serial\\s*(?:number|no\\.?|#)?", "s/n"});
  ASSERT_EQ(pats.size(), 2u);
  std::string v;
  EXPECT_TRUE(RE2::PartialMatch("S/N= AB12-34", *pats[0], &v));
  EXPECT_EQ(v, "AB12-34");
  EXPECT_FALSE(RE2::PartialMatch("Serial Number <b>AB1234</b>", *pats[0], &v));
  EXPECT_TRUE(RE2::PartialMatch("Serial Number <b>AB1234</b>", *pats[1], &v));
  EXPECT_EQ(v, "AB1234");
  // firstMatch tries the first pattern in every text before the second.
  EXPECT_EQ(firstMatch(pats, {"serial# <i>FROMTAG1</i>", "serial#: FROMTEXT1"}), "FROMTEXT1");
  EXPECT_EQ(firstMatch(pats, {"nothing here"}), "");
}

TEST(EWSPages, TheThirteenPagesInOrder) {
  EXPECT_EQ(kEWSPages.size(), 13u);
  EXPECT_EQ(kEWSPages.front(), "/DevMgmt/ProductConfigDyn.xml");
  EXPECT_EQ(kEWSPages[11], "/index.html");
  EXPECT_EQ(kEWSPages.back(), "/");
  EXPECT_THAT(kEWSSchemes, ElementsAre(EWSScheme{"http", 80}, EWSScheme{"https", 443}));
}

// --- against HTTP fixtures on ports 80 and 443 ---

TEST(EWS, FirstPageGivesEverythingAndNoSecondPageIsFetched) {
  HttpFixture http(kPrinterIP, 80);
  http.Handle("*", NotFound);
  http.Handle("/DevMgmt/ProductConfigDyn.xml", [](const HttpRequest&) { return Page(kProductConfig, "text/xml"); });
  auto id = EWS(kCtx, kPrinterIP, 2s);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (Identity{.Manufacturer = "HP",
                           .Model = "LaserJet Pro M404dn",
                           .Serial = "PHBQA12345",
                           .Source = "ews:/DevMgmt/ProductConfigDyn.xml"}));
  auto reqs = http.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Target, "/DevMgmt/ProductConfigDyn.xml");
  EXPECT_EQ(reqs[0].Header("Accept"), "*/*");
}

TEST(EWS, PagesMergeInOrderUntilModelAndSerialAreKnown) {
  HttpFixture http(kPrinterIP, 80);
  http.Handle("*", NotFound);
  http.Handle("/DevMgmt/ProductStatusDyn.xml", [](const HttpRequest&) { return Page("<status>ready</status>"); });
  http.Handle("/general/information.html", [](const HttpRequest&) {
    return Page(
        "<p>Nome do modelo: <b>Brother MFC-L8900CDW</b></p>\n<p>Node Name: BRN3C2AF4</p>\n"
        "<p>Host Name: BRN3C2AF4</p>\n");
  });
  http.Handle("/wcd/system_device.xml", [](const HttpRequest&) {
    return HttpReply{500, {}, "<SerialNumber>NOTREAD123</SerialNumber>"};
  });
  http.Handle("/status.htm", [](const HttpRequest&) {
    return Page("<title>Brother Status</title><p>Serial No.: <b>E78451K9N1</b></p>\n<p>Model: Other</p>");
  });
  http.Handle("/index.html", [](const HttpRequest&) { return Page("Serial Number: NEVERASKED1"); });
  auto id = EWS(kCtx, kPrinterIP, 2s);
  ASSERT_TRUE(id);
  // The information page gave model and host name, /status.htm the serial;
  // its own model stays out, since the field was filled.
  EXPECT_EQ(*id, (Identity{.Manufacturer = "Brother",
                           .Model = "MFC-L8900CDW",
                           .Serial = "E78451K9N1",
                           .Hostname = "BRN3C2AF4",
                           .Source = "ews:/general/information.html?kind=item+ews:/status.htm"}));
  EXPECT_THAT(Targets(http),
              ElementsAre("/DevMgmt/ProductConfigDyn.xml", "/DevMgmt/ProductStatusDyn.xml", "/etc/mnt_info.csv",
                          "/general/information.html?kind=item", "/wcd/system_device.xml",
                          "/PRESENTATION/HTML/TOP/PRTINFO.HTML", "/status.htm"));
}

TEST(EWS, HomePageLastAndOnlyAHostName) {
  HttpFixture http(kPrinterIP, 80);
  http.Handle("*", NotFound);
  http.Handle("/", [](const HttpRequest&) { return Page("<td>Printer Name:</td> <td>Financeiro</td>"); });
  auto id = EWS(kCtx, kPrinterIP, 2s);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (Identity{.Hostname = "Financeiro", .Source = "ews:/"}));
  auto targets = Targets(http);
  ASSERT_EQ(targets.size(), 13u);
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string want = kEWSPages[i];
    EXPECT_EQ(targets[i], want);
  }
}

TEST(EWS, RedirectsTwoHopsFollowedAThirdTakenAsTheAnswer) {
  HttpFixture http(kPrinterIP, 80);
  http.Handle("*", NotFound);
  auto hop = [](const char* to) { return [to](const HttpRequest&) { return HttpReply{302, {{"Location", to}}, ""}; }; };
  // Page 1: three hops, so the third redirect is its answer and it fails.
  http.Handle("/DevMgmt/ProductConfigDyn.xml", hop("/r1"));
  http.Handle("/r1", hop("/r2"));
  http.Handle("/r2", hop("/r3"));
  http.Handle("/r3", [](const HttpRequest&) { return Page(kProductConfig); });
  // Page 2: two hops to a page with model and serial.
  http.Handle("/DevMgmt/ProductStatusDyn.xml", hop("/s1"));
  http.Handle("/s1", hop("/s2"));
  http.Handle("/s2", [](const HttpRequest&) { return Page("Modelo: Epson WF-C5790\nS/N: X3B9012345"); });
  auto id = EWS(kCtx, kPrinterIP, 2s);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (Identity{.Manufacturer = "Epson",
                           .Model = "WF-C5790",
                           .Serial = "X3B9012345",
                           .Source = "ews:/DevMgmt/ProductStatusDyn.xml"}));
  EXPECT_THAT(Targets(http), ElementsAre("/DevMgmt/ProductConfigDyn.xml", "/r1", "/r2", "/DevMgmt/ProductStatusDyn.xml",
                                         "/s1", "/s2"));
}

TEST(EWS, RedirectsReachOnlyThePrintersOwnAddress) {
  // A loopback listener of the agent's own PC, and a printer whose first
  // page sends the probe there; its second page moves to another port of
  // the printer itself, which is followed.
  HttpFixture own("127.0.0.1", 19847);
  own.Handle("*", [](const HttpRequest&) { return Page("Serial Number: LOOPBACK01\nModel: HP LaserJet 9000"); });
  HttpFixture other(kPrinterIP, 0);
  other.Handle("*", [](const HttpRequest&) { return Page("Modelo: Epson WF-C5790\nS/N: X3B9012345"); });
  HttpFixture http(kPrinterIP, 80);
  http.Handle("*", [](const HttpRequest&) {
    return HttpReply{302, {{"Location", "http://127.0.0.1:19847/secret"}}, ""};
  });
  const std::string moved = other.URL("/info");
  http.Handle("/DevMgmt/ProductStatusDyn.xml", [moved](const HttpRequest&) {
    return HttpReply{302, {{"Location", moved}}, ""};
  });
  auto id = EWS(kCtx, kPrinterIP, 2s);
  EXPECT_TRUE(own.Requests().empty()) << "a request reached the loopback listener";
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Serial, "X3B9012345");
  EXPECT_EQ(id->Model, "WF-C5790");
  EXPECT_THAT(Targets(other), ElementsAre("/info"));
}

TEST(EWS, PageBodyIsReadUpTo512KiB) {
  HttpFixture http(kPrinterIP, 80);
  http.Handle("*", NotFound);
  std::string big =
      "<title>HP Color LaserJet MFP M479fdw</title>" + std::string(kEWSBodyCap, ' ') + "Serial Number: BEYONDCAP1";
  http.Handle("/DevMgmt/ProductConfigDyn.xml", [big](const HttpRequest&) { return Page(big); });
  auto id = EWS(kCtx, kPrinterIP, 5s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Model, "Color LaserJet MFP M479fdw");
  EXPECT_EQ(id->Serial, "");
  EXPECT_EQ(Targets(http).size(), 13u) << "without a serial every page is asked for";
}

// A CA file that trusts exactly `pem`, for the duration of one test.
class TrustedCA {
 public:
  explicit TrustedCA(const std::string& pem) {
    path_ = std::filesystem::temp_directory_path() / ("probe-ews-ca-" + std::to_string(getpid()) + ".pem");
    std::ofstream(path_) << pem;
    setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~TrustedCA() {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

TEST(EWS, HTTPSOnlyWhenPort80IsClosedAndEachPageTriesBothSchemes) {
  auto tls = corvane::testing::SelfSignedFor(kPrinterIP);
  TrustedCA ca(tls.CertPEM);
  {
    HttpFixture https(kPrinterIP, 443, tls);
    https.Handle("*", NotFound);
    https.Handle("/DevMgmt/ProductConfigDyn.xml", [](const HttpRequest&) { return Page(kProductConfig); });
    auto id = EWS(kCtx, kPrinterIP, 2s);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->Serial, "PHBQA12345");
    EXPECT_THAT(Targets(https), ElementsAre("/DevMgmt/ProductConfigDyn.xml"));
  }
  {
    // Both open: a page missing over http is asked for over https.
    HttpFixture http(kPrinterIP, 80);
    HttpFixture https(kPrinterIP, 443, tls);
    http.Handle("*", NotFound);
    https.Handle("*", NotFound);
    https.Handle("/DevMgmt/ProductConfigDyn.xml", [](const HttpRequest&) { return Page(kProductConfig); });
    auto id = EWS(kCtx, kPrinterIP, 2s);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->Model, "LaserJet Pro M404dn");
    EXPECT_THAT(Targets(http), ElementsAre("/DevMgmt/ProductConfigDyn.xml"));
    EXPECT_THAT(Targets(https), ElementsAre("/DevMgmt/ProductConfigDyn.xml"));
  }
}

TEST(EWS, SelfSignedCertificateFailsVerification) {
  HttpFixture https(kSelfSignedIP, 443, corvane::testing::SelfSignedFor(kSelfSignedIP));
  https.Handle("*", [](const HttpRequest&) { return Page(kProductConfig); });
  EXPECT_EQ(openSchemes(kCtx, kSelfSignedIP, 1s), (std::vector<EWSScheme>{{"https", 443}}));
  EXPECT_FALSE(EWS(kCtx, kSelfSignedIP, 2s));
  EXPECT_TRUE(https.Requests().empty()) << "no request gets past the handshake";
}

TEST(EWS, NothingListeningOrNoAddress) {
  EXPECT_TRUE(openSchemes(kCtx, kNobodyIP, 1s).empty());
  EXPECT_FALSE(EWS(kCtx, kNobodyIP, 1s));
  EXPECT_FALSE(EWS(kCtx, "printer.local", 1s));
  EXPECT_FALSE(EWS(kCtx, "", 1s));
}

TEST(EWS, NoTimeOutNoProbe) {
  HttpFixture http(kPrinterIP, 80);
  http.Handle("*", [](const HttpRequest&) { return Page(kProductConfig); });
  EXPECT_FALSE(EWS(kCtx, kPrinterIP, base::Duration::zero()));
  EXPECT_FALSE(EWS(kCtx, kPrinterIP, -1s));
  EXPECT_TRUE(http.Requests().empty());
}

}  // namespace
}  // namespace corvane::probe
