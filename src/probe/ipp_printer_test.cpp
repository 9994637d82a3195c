// IPP against CUPS ippeveprinter (fixture ipp_printer, testing/ipp/printer.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "base/text.h"
#include "base/json.h"
#include "probe/detail.h"
#include "probe/probe.h"
#include "testing/ipp/printer.h"
#include "probe/test_util.h"

namespace corvane::probe {
namespace {

using namespace detail;
using namespace testutil;  // kCtx, ElementsAre, the chrono literals
namespace peer = corvane::testing;

// The printer's UUID as ipptool, not our parser, reads it.
std::string UUIDFromIpptool() {
  std::string cmd = std::string("timeout 10 ipptool -tv ipp://127.0.0.1:631/ipp/print ") + CORVANE_SOURCE_DIR +
                    "/testing/ipp/ready.test 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  // "        printer-uuid (uri) = urn:uuid:e5796921-..."
  size_t at = out.find("printer-uuid (uri) = ");
  if (at == std::string::npos) return "";
  size_t b = at + std::string("printer-uuid (uri) = ").size();
  return std::string(base::TrimSpace(out.substr(b, out.find('\n', b) - b)));
}

TEST(IPPPrinter, IdentifiesIppeveprinter) {
  auto id = IPP(kCtx, peer::kIppPrinterIP, 3s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Source, "ipp:631/ipp/print");
  EXPECT_EQ(id->Manufacturer, "Brother");
  EXPECT_EQ(id->Model, "HL-L8360CDW");
  EXPECT_EQ(DisplayName(*id), peer::kIppPrinterMakeAndModel);
  EXPECT_EQ(id->Serial, peer::kIppPrinterSerial);
  EXPECT_EQ(id->State, "idle");
  EXPECT_EQ(id->Hostname, peer::kIppPrinterName);

  std::string urn = UUIDFromIpptool();
  ASSERT_TRUE(urn.starts_with("urn:uuid:")) << urn;
  EXPECT_EQ(id->UUID, urn.substr(9));

  ASSERT_TRUE(id->Markers);
  EXPECT_THAT(id->Markers->StateReasons, ElementsAre("none"));
  EXPECT_THAT(id->Markers->Entries,
              ElementsAre(Marker{"Black Toner", "black", "toner", 37}, Marker{"Cyan Toner", "cyan", "toner", 25},
                          Marker{"Magenta Toner", "magenta", "toner", -1},
                          Marker{"Yellow Toner", "yellow", "toner", 100}, Marker{"Toner Preto", "black", "toner", 0}));
  EXPECT_TRUE(id->Markers->Usable());
}

TEST(IPPPrinter, EachPathAnswersAsTheServerDecides) {
  // ippeveprinter serves its printer at /ipp/print and at /; other paths get
  // client-error-not-found without printer attributes, which IPP takes as a miss.
  httpclient::Client client({.Timeout = 3s});
  struct Case {
    const char* path;
    bool hasAttrs;
  };
  const Case cases[] = {{"/ipp/print", true}, {"/ipp/printer", false}, {"/ipp", false}, {"/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto attrs = ippGetAttributes(kCtx, client, peer::kIppPrinterIP, peer::kIppPrinterPort, c.path);
    ASSERT_TRUE(attrs) << "HTTP 200 with a parsable IPP answer";
    EXPECT_EQ(!attrs->empty(), c.hasAttrs);
    if (c.hasAttrs) {
      EXPECT_EQ(ippFirst(*attrs, "printer-make-and-model"), peer::kIppPrinterMakeAndModel);
    }
  }
}

}  // namespace
}  // namespace corvane::probe
