// IPP actions against CUPS ippeveprinter (fixture ipp_printer,
// testing/ipp/printer.h).

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "action/action.h"
#include "action/test_util.h"
#include "testing/ipp/printer.h"
#include "testing/peers.h"

namespace corvane::action {
namespace {

using nlohmann::json;
namespace peer = corvane::testing;

Command IPPCmd(json request) {
  Command c;
  c.ActionID = "ipp-real";
  c.IP = peer::kIppPrinterIP;
  c.TimeoutMs = 20000;
  c.Action = {"print_test", "Página de teste", "IPP", std::move(request), 0};
  return c;
}

// Runs ipptool (not our code) against the printer; true when its test passes.
bool Ipptool(const std::string& test, const std::vector<std::pair<std::string, std::string>>& vars, std::string* out,
             int limitSeconds = 15) {
  std::string path = peer::PeersDir() + "/action-" + std::to_string(getpid()) + ".test";
  std::ofstream(path) << test;
  std::string cmd = "timeout " + std::to_string(limitSeconds) + " ipptool -t -T 5";
  for (const auto& [k, v] : vars) cmd += " -d '" + k + "=" + v + "'";
  cmd += " ipp://127.0.0.1:631/ipp/print '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  int rc = pclose(p);
  std::remove(path.c_str());
  return rc == 0;
}

// A one-page PWG raster as small as it gets: the sync word, a page header
// (16 x 16 pixels, 8-bit grey, 72 dpi) and one compressed run of white.
// ippeveprinter takes the format from the attribute; without a print command
// it does not render the page.
std::string TinyRaster() {
  std::string page(1796, '\0');
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) page[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  page.replace(0, 9, "PwgRaster");
  put(276, 72);  // HWResolution
  put(280, 72);
  put(340, 1);   // NumCopies
  put(352, 16);  // PageSize, points
  put(356, 16);
  put(372, 16);  // cupsWidth
  put(376, 16);  // cupsHeight
  put(384, 8);   // cupsBitsPerColor
  put(388, 8);   // cupsBitsPerPixel
  put(392, 16);  // cupsBytesPerLine
  put(400, 18);  // cupsColorSpace: sGray
  put(420, 1);   // cupsNumColors
  // 16 identical lines of 16 white pixels.
  return "RaS2" + page + std::string("\x0f\x0f\xff", 3);
}

std::string Base64(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

constexpr const char* kJobHasName = R"({
  NAME "the job is in the printer"
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job_id
  STATUS successful-ok
  EXPECT job-name OF-TYPE name WITH-VALUE "$job_name"
  EXPECT job-originating-user-name OF-TYPE name WITH-VALUE "corvane-test"
}
)";

constexpr const char* kPrinterIsIdle = R"({
  NAME "the printer is idle again"
  OPERATION Get-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword requested-attributes printer-state
  STATUS successful-ok
  EXPECT printer-state OF-TYPE enum WITH-VALUE 3 REPEAT-NO-MATCH
  REPEAT-LIMIT 45
}
)";

TEST(IPPPrinter, PrintJobIsDoneAndTheJobIsInThePrinter) {
  std::string jobName = "corvane-action-" + std::to_string(getpid());
  Result r = LoopbackRunner().Run(
      base::Context(),
      IPPCmd({{"operation", 2},
              {"attributes", {{"job-name", jobName}, {"requesting-user-name", "corvane-test"}, {"copies", 1}}},
              {"documentFormat", "image/pwg-raster"},
              {"documentBase64", Base64(TinyRaster())}}));
  ASSERT_EQ(r.Status, "DONE") << r.Error << " " << r.Output.dump();
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Output["ippStatus"], "0x0000");
  EXPECT_EQ(r.Output["httpStatus"], 200);
  EXPECT_EQ(r.Output["ippPort"], 631);
  EXPECT_THAT(r.Output["printerState"].get<std::string>(), ::testing::AnyOf("3", "4"));
  EXPECT_TRUE(r.Output["printerStateReasons"].is_array());
  ASSERT_TRUE(r.Output.contains("job-id"));
  std::string jobId = r.Output["job-id"].get<std::string>();
  ASSERT_FALSE(jobId.empty());
  EXPECT_GT(std::stoi(jobId), 0);
  EXPECT_TRUE(r.Output.contains("job-state"));

  std::string out;
  EXPECT_TRUE(Ipptool(kJobHasName, {{"job_id", jobId}, {"job_name", jobName}}, &out)) << out;

  // The printer is shared with other packages' tests, which expect it idle:
  // leave it as found once the job has been processed.
  out.clear();
  EXPECT_TRUE(Ipptool(kPrinterIsIdle, {}, &out, 60)) << out;
}

TEST(IPPPrinter, AnswersOfThePrinterBecomeStatuses) {
  struct Case {
    const char* name;
    json request;
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"operation the printer lacks",
       {{"operation", 0x0010}},
       "UNSUPPORTED",
       "operation 0x0010 not supported (ipp status 0x0501)"},
      {"identify",
       {{"operation", 0x003C}, {"attributes", {{"identify-actions", {"display"}}, {"message", "Olá"}}}},
       "DONE",
       ""},
      {"document format the printer refuses",
       {{"operation", 2}, {"documentFormat", "application/x-corvane"}, {"documentBase64", "eA=="}},
       "FAILED",
       "ipp status 0x040b"},
      {"unknown path", {{"operation", 0x000B}, {"path", "/ipp/nothing-here"}}, "FAILED", nullptr},
  };
  Runner runner = LoopbackRunner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = runner.Run(base::Context(), IPPCmd(c.request));
    EXPECT_EQ(r.Status, c.status) << r.Error;
    if (c.error != nullptr) {
      EXPECT_EQ(r.Error, c.error);
    }
    EXPECT_EQ(r.Output["ippPort"], 631);
  }
  Result unsupported = runner.Run(base::Context(), IPPCmd(cases[0].request));
  EXPECT_EQ(unsupported.Output["ippStatus"], "0x0501");
  EXPECT_FALSE(unsupported.Output.value("statusMessage", "").empty());
}

}  // namespace
}  // namespace corvane::action
