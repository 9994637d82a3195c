#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "probe/detail.h"
#include "probe/probe.h"
#include "testing/http/httpfixture.h"
#include "probe/test_util.h"

namespace corvane::probe {
namespace {

using namespace detail;
using namespace testutil;

std::string Text(std::string_view name, std::string_view value) { return Record(0x41, name, value); }

TEST(IdentityFromIPP, SourcesOfMakeModelSerialAndHostname) {
  struct Case {
    const char* name;
    ippwire::AttrMap attrs;
    Identity want;
  };
  const Case cases[] = {
      {"device ID wins over make-and-model",
       {{"printer-device-id", {"MFG:HP;MDL:HP LaserJet 400 M401dne;SN:CNCF123456;"}},
        {"printer-make-and-model", {"Hewlett-Packard LaserJet Something"}},
        {"printer-uuid", {"urn:uuid:3c9a1b2e-0000-4000-8000-001122334455"}},
        {"printer-state", {"4"}}},
       {.Manufacturer = "HP",
        .Model = "LaserJet 400 M401dne",
        .Serial = "CNCF123456",
        .UUID = "3c9a1b2e-0000-4000-8000-001122334455",
        .State = "printing"}},
      {"serial attribute before the device ID's",
       {{"printer-device-id", {"MFG:Brother;MDL:HL-L2350DW;SN:FROMDEVID;"}}, {"printer-serial-number", {"E12345"}}},
       {.Manufacturer = "Brother", .Model = "HL-L2350DW", .Serial = "E12345"}},
      {"device ID without MDL: make-and-model replaces both, brand lost",
       {{"printer-device-id", {"MFG:ACME;CMD:PCL;"}}, {"printer-make-and-model", {"LaserPrint 4000dn"}}},
       {.Model = "LaserPrint 4000dn"}},
      {"make-and-model split at its brand",
       {{"printer-make-and-model", {"  Brother HL-L8360CDW series "}}, {"printer-state", {"3"}}},
       {.Manufacturer = "Brother", .Model = "HL-L8360CDW series", .State = "idle"}},
      {"noise make-and-model falls back to printer-info with a brand",
       {{"printer-make-and-model", {"IPP Everywhere"}}, {"printer-info", {"Canon MF643C"}}, {"printer-state", {"5"}}},
       {.Manufacturer = "Canon", .Model = "MF643C", .State = "error"}},
      {"printer-info without a brand is ignored",
       {{"printer-info", {"Sala 3 - Recepção"}}, {"printer-state", {"7"}}},
       {}},
      {"host name from the DNS-SD name, else the printer name",
       {{"printer-dns-sd-name", {"192.168.0.9"}}, {"printer-name", {"BRW0080927AFBCE.local."}}},
       {.Hostname = "BRW0080927AFBCE"}},
      {"uuid prefix only in lower case",
       {{"printer-uuid", {"URN:UUID:AB-12"}}, {"printer-dns-sd-name", {"Front Desk"}}},
       {.UUID = "URN:UUID:AB-12", .Hostname = "Front Desk"}},
      {"uuid without prefix",
       {{"printer-uuid", {" 3c9a1b2e "}}, {"printer-name", {"p"}}},
       {.UUID = "3c9a1b2e", .Hostname = "p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(identityFromIPP(c.attrs), c.want);
  }
}

TEST(MarkersFromIPP, LevelsColoursAndMissingSupplies) {
  ippwire::AttrMap attrs = {
      {"marker-names", {"Black Toner", "Cyan", "M", "Y", "Toner Preto", "Drum"}},
      {"marker-colors", {"#000000", "#00FFFF", "#FF00FF", " #ffff00 ", "none", "none"}},
      {"marker-types", {"toner", "toner", "toner"}},
      {"marker-levels", {"37", "50", "-3", "150", "0", "0", "abc"}},
      {"marker-high-levels", {"100", "200"}},
      {"printer-state-reasons", {"none"}},
  };
  auto got = markersFromIPP(attrs);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->StateReasons, ElementsAre("none"));
  EXPECT_THAT(got->Entries,
              ElementsAre(Marker{"Black Toner", "black", "toner", 37}, Marker{"Cyan", "cyan", "toner", 25},
                          Marker{"M", "magenta", "toner", -1}, Marker{"Y", "yellow", "", 100},
                          Marker{"Toner Preto", "black", "", 0}, Marker{"Drum", "", "", 0}, Marker{"", "", "", -1}));
  EXPECT_TRUE(got->Usable());

  attrs["printer-state-reasons"] = {"toner-low-warning", "marker-supply-missing-error"};
  got = markersFromIPP(attrs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Entries[4].Level, -1) << "an empty marker reported missing is unknown";
  EXPECT_EQ(got->Entries[0].Level, 37);

  EXPECT_FALSE(markersFromIPP({{"marker-names", {"Black"}}})) << "no levels, no marker set";
  EXPECT_FALSE(markersFromIPP({{"marker-levels", {}}}));
}

TEST(MarkerLevel, ScalesByTheHighLevelAndCaps) {
  struct Case {
    const char* level;
    const char* high;
    int want;
  };
  const Case cases[] = {
      {"50", "200", 25},
      {"150", "", 100},
      {"-3", "100", -1},
      {"-1", "", -1},
      {" 42 ", " 100 ", 42},
      {"7", "0", 7},
      {"7", "-2", 7},
      {"30", "60", 50},
      {"x", "100", -1},
      {"", "", -1},
      {"+5", "10", 50},
      {"99999999999", "", 100},
      {"99999999999999999999", "", -1},
      {"9223372036854775807", "9223372036854775807", 100},
  };
  for (const auto& c : cases) EXPECT_EQ(markerLevel(c.level, c.high), c.want) << c.level << "/" << c.high;
}

TEST(MarkerColour, CodesThenWordsOfColourThenOfName) {
  struct Case {
    const char* colour;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"#FF00FF", "", "magenta"},          {"", "Toner Preto", "black"},
      {"none", "Drum Unit", ""},           {"Cyan-Ink", "", "cyan"},
      {"", "Cartucho AMARELO", "yellow"},  {"", "tonercian", ""},
      {"#123456", "Negro/Black", "black"}, {"", "Magenta2", "magenta"},
      {"ciano", "black", "cyan"},
  };
  for (const auto& c : cases) EXPECT_EQ(markerColour(c.colour, c.name), c.want) << c.colour << " " << c.name;
  EXPECT_TRUE(hasMissingSupplyReason({"x", "Marker-Supply-MISSING"}));
  EXPECT_FALSE(hasMissingSupplyReason({"marker-supply-low", "media-missing"}));
}

TEST(BuildIPPRequest, AsksForTheFifteenAttributes) {
  auto req = buildIPPRequest("10.1.2.3", 80, "/ipp");
  ASSERT_TRUE(req);
  // A request has the layout of a response: the parser reads it back.
  auto parsed = ippwire::ParseResponse(*req);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Version, 0x0101);
  EXPECT_EQ(parsed->Status, 0x000B) << "operation Get-Printer-Attributes";
  EXPECT_EQ(parsed->RequestID, 1u);
  EXPECT_EQ(parsed->First(0x01, "printer-uri"), "ipp://10.1.2.3:80/ipp");
  EXPECT_EQ(parsed->Group(0x01).at("requested-attributes"), kIPPRequestedAttributes);
  EXPECT_EQ(kIPPRequestedAttributes.size(), 15u);
}

TEST(ParseIPPResponse, PrinterGroupWhateverTheStatus) {
  auto ok = parseIPPResponse(Answer(0x0400, Text("printer-name", "P")));
  ASSERT_TRUE(ok);
  EXPECT_THAT(ok->at("printer-name"), ElementsAre("P"));
  EXPECT_FALSE(parseIPPResponse("short"));
  auto none = parseIPPResponse(std::string("\x02\x00\x04\x06\x00\x00\x00\x01\x01\x03", 10));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// IPP(kCtx, ) only knows ports 631 and 80, so each fixture printer below has an
// address of its own from 127.0.0.150-169.

TEST(IPP, AnswerOnlyOnPort80AtRoot) {
  HttpFixture srv("127.0.0.150", 80);
  srv.Handle("/", [](const HttpRequest&) {
    return IppReply(Answer(0, Text("printer-make-and-model", "Kyocera ECOSYS M2040dn") +
                                  Record(0x23, "printer-state", std::string("\0\0\0\3", 4))));
  });
  auto id = IPP(kCtx, "127.0.0.150", 2s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Source, "ipp:80/");
  EXPECT_EQ(id->Manufacturer, "Kyocera");
  EXPECT_EQ(id->Model, "ECOSYS M2040dn");
  EXPECT_EQ(id->State, "idle");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Path, "/ipp/print");
  EXPECT_EQ(reqs[3].Path, "/");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/ipp");
    auto parsed = ippwire::ParseResponse(r.Body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->First(0x01, "printer-uri"), "ipp://127.0.0.150:80" + r.Path);
  }
}

TEST(IPP, FirstPlaceWorthKeepingWins) {
  HttpFixture srv("127.0.0.151", 631);
  // Attributes, but nothing that identifies the printer: go on.
  srv.Handle("/ipp/print", [](const HttpRequest&) {
    return IppReply(Answer(0, Record(0x23, "printer-state", std::string("\0\0\0\3", 4))));
  });
  srv.Handle("/ipp/printer",
             [](const HttpRequest&) { return IppReply(Answer(0, Text("printer-dns-sd-name", "Front Desk Laser"))); });
  srv.Handle("/ipp", [](const HttpRequest&) { return IppReply(Answer(0, Text("printer-make-and-model", "Epson"))); });
  auto id = IPP(kCtx, "127.0.0.151", 2s);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (Identity{.Hostname = "Front Desk Laser", .Source = "ipp:631/ipp/printer"}));
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST(IPP, BodyIsReadUpToTheCap) {
  HttpFixture srv("127.0.0.152", 631);
  std::string attrs = Text("printer-make-and-model", "Lexmark MS810");
  for (int i = 0; attrs.size() < 300 * 1024; ++i)
    attrs += Text("x-filler-" + std::to_string(i), std::string(1000, 'f'));
  attrs += Text("printer-serial-number", "BEYONDTHECAP");
  std::string body = Answer(0, attrs);
  ASSERT_GT(body.size(), 300u * 1024);
  srv.Handle("/ipp/print", [body](const HttpRequest&) { return IppReply(body); });

  httpclient::Client client({.Timeout = 5s});
  auto got = ippGetAttributes(kCtx, client, "127.0.0.152", 631, "/ipp/print");
  ASSERT_TRUE(got);
  EXPECT_EQ(ippFirst(*got, "printer-make-and-model"), "Lexmark MS810");
  EXPECT_EQ(got->count("printer-serial-number"), 0u) << "lies after 256 KiB";
  // Exactly the attributes that fit in the first 256 KiB were kept.
  auto within = ippwire::ParseResponse(std::string_view(body).substr(0, kIPPBodyCap));
  ASSERT_TRUE(within);
  EXPECT_EQ(*got, within->Group(0x04));
  EXPECT_LT(got->size(), ippwire::ParseResponse(body)->Group(0x04).size());

  auto id = IPP(kCtx, "127.0.0.152", 5s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Model, "MS810");
  EXPECT_EQ(id->Serial, "");
}

TEST(IPP, RedirectIsNotFollowed) {
  HttpFixture srv("127.0.0.153", 631);
  for (const char* path : {"/ipp/print", "/ipp/printer", "/ipp", "/"}) {
    srv.Handle(path, [](const HttpRequest&) { return HttpReply{301, {{"Location", "/moved"}}, ""}; });
  }
  srv.Handle("/moved", [](const HttpRequest&) { return IppReply(Answer(0, Text("printer-name", "Moved"))); });
  EXPECT_FALSE(IPP(kCtx, "127.0.0.153", 2s));
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_NE(r.Path, "/moved");
}

TEST(IPP, StatusesThatDoAndDoNotCount) {
  // HTTP 200 with an IPP client error that still carries printer attributes
  // is used; an HTTP error with a good IPP body is not.
  HttpFixture srv("127.0.0.154", 631);
  srv.Handle("/ipp/print", [](const HttpRequest&) {
    auto r = IppReply(Answer(0, Text("printer-make-and-model", "Xerox VersaLink C405")));
    r.Status = 500;
    return r;
  });
  srv.Handle("/ipp/printer", [](const HttpRequest&) {
    return IppReply(Answer(0x0400, Text("printer-make-and-model", "Ricoh MP C3004")));
  });
  auto id = IPP(kCtx, "127.0.0.154", 2s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Source, "ipp:631/ipp/printer");
  EXPECT_EQ(id->Manufacturer, "Ricoh");
  EXPECT_EQ(id->Model, "MP C3004");
}

TEST(IPP, ASilentPlaceCostsOneTimeoutAndTheSearchGoesOn) {
  HttpFixture srv("127.0.0.155", 631);
  srv.Handle("/ipp/print", [](const HttpRequest&) {
    HttpReply r = IppReply("");
    r.StallAfter = 0;
    return r;
  });
  srv.Handle("/ipp/printer", [](const HttpRequest&) {
    std::string a = Answer(0, Text("printer-make-and-model", "Pantum P3300DW"));
    HttpReply r = IppReply(a);
    return r;
  });
  srv.Handle("/ipp", [](const HttpRequest&) {
    HttpReply r = IppReply(Answer(0, Text("printer-make-and-model", "never asked")));
    return r;
  });
  auto id = IPP(kCtx, "127.0.0.155", 500ms);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Source, "ipp:631/ipp/printer");
  EXPECT_EQ(id->Manufacturer, "Pantum");
}

TEST(IPP, NothingAnswersOrTheAddressIsNotIPv4) {
  EXPECT_FALSE(IPP(kCtx, "127.0.0.156", 1s));  // nothing listens there
  EXPECT_FALSE(IPP(kCtx, "localhost", 1s));
  EXPECT_FALSE(IPP(kCtx, "127.0.0.1:631/x", 1s));
  EXPECT_FALSE(IPP(kCtx, "", 1s));
}

TEST(IPP, GarbageAnswersAreMisses) {
  HttpFixture srv("127.0.0.157", 631);
  srv.Handle("/ipp/print", [](const HttpRequest&) { return IppReply("1234567"); });  // shorter than a header
  srv.Handle("/ipp/printer", [](const HttpRequest&) {
    return HttpReply{200, {{"Content-Type", "text/html"}}, "<html>hello</html>"};
  });
  srv.Handle("/ipp", [](const HttpRequest&) { return IppReply(Answer(0, "")); });  // no attributes
  srv.Handle("/", [](const HttpRequest&) {
    return IppReply(Answer(0, Text("printer-make-and-model", "Printer") + Text("printer-name", "192.168.0.7")));
  });
  EXPECT_FALSE(IPP(kCtx, "127.0.0.157", 2s));
  EXPECT_EQ(srv.Requests().size(), 4u);
}

}  // namespace
}  // namespace corvane::probe
