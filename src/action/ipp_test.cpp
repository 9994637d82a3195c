// The IPP transport against scripted printers (HTTP fixtures on ports 631
// and 80) for what ippeveprinter cannot be made to show: a stopped printer,
// odd IPP statuses, a port ladder, broken answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "action/action.h"
#include "action/test_util.h"
#include "base/json.h"
#include "ippwire/ippwire.h"
#include "testing/http/httpfixture.h"

namespace corvane::action {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpFixture;
using testing::HttpHandler;
using testing::HttpReply;
using testing::HttpRequest;

constexpr const char* kPrinterIP = "127.0.0.193";   // :631
constexpr const char* kPort80IP = "127.0.0.194";    // :80 only
constexpr const char* kNotFoundIP = "127.0.0.195";  // :631 answers 404, :80 must not be asked
constexpr const char* kSlowIP = "127.0.0.198";      // :631 stalls, :80 must not be asked

Command IPPCmd(const std::string& ip, json request, int64_t timeoutMs = 5000) {
  Command c;
  c.ActionID = "ipp-1";
  c.IP = ip;
  c.TimeoutMs = timeoutMs;
  c.Action = {"print_test", "Página de teste", "IPP", std::move(request), 0};
  return c;
}

struct Group {
  uint8_t tag;
  std::vector<ippwire::Attr> attrs;
};

void put16(std::string& b, size_t v) {
  b.push_back(static_cast<char>((v >> 8) & 0xff));
  b.push_back(static_cast<char>(v & 0xff));
}

// An IPP response as a printer writes it.
std::string IPPResponse(uint16_t status, const std::vector<Group>& groups) {
  std::string b("\x01\x01", 2);
  put16(b, status);
  b.append("\x00\x00\x00\x01", 4);
  for (const auto& g : groups) {
    b.push_back(static_cast<char>(g.tag));
    for (const auto& a : g.attrs) {
      for (size_t i = 0; i < a.Values.size(); ++i) {
        b.push_back(static_cast<char>(a.Tag));
        std::string name = i == 0 ? a.Name : "";
        put16(b, name.size());
        b += name;
        put16(b, a.Values[i].size());
        b += a.Values[i];
      }
    }
  }
  b.push_back('\x03');
  return b;
}

ippwire::Attr Enum(std::string name, int32_t v) {
  return {ippwire::kTagEnum, std::move(name), {ippwire::encodeInt(v)}};
}
ippwire::Attr Text(std::string name, std::string v) { return {0x41, std::move(name), {std::move(v)}}; }

HttpReply IPPReply(std::string body) { return HttpReply{200, {{"Content-Type", "application/ipp"}}, std::move(body)}; }

// Answers Get-Printer-Attributes with the given state and a few operations
// as a printer would.
HttpHandler ScriptedPrinter(int state, std::vector<std::string> reasons) {
  return [state, reasons](const HttpRequest& r) {
    auto req = ippwire::ParseResponse(r.Body);  // same layout: Status holds the operation
    if (!req) return HttpReply{400, {}, "bad"};
    const Group op{ippwire::kOperationAttributesTag, {}};
    switch (req->Status) {
      case 0x000B:
        return IPPReply(
            IPPResponse(0, {op,
                            {ippwire::kPrinterAttributesTag,
                             {Enum("printer-state", state), ippwire::Keyword("printer-state-reasons", reasons)}}}));
      case 0x0002:
        return IPPReply(IPPResponse(0, {{ippwire::kOperationAttributesTag, {Text("status-message", "successful-ok")}},
                                        {ippwire::kJobAttributesTag,
                                         {ippwire::Integer("job-id", 77), Enum("job-state", 3),
                                          ippwire::Keyword("job-state-reasons", {"job-incoming", "x"})}}}));
      case 0x003C:
        return IPPReply(IPPResponse(0x0001, {op}));
      case 0x0010:
        return IPPReply(IPPResponse(
            0x0501, {{ippwire::kOperationAttributesTag, {Text("status-message", "Operation not supported.")}}}));
      case 0x0011:
        return IPPReply(IPPResponse(0x0400, {op}));
      case 0x0012:
        return IPPReply("\x01\x01\x00");
      default:
        return IPPReply(IPPResponse(0x0400, {op}));
    }
  };
}

TEST(IPPTransport, AgainstAScriptedPrinter) {
  HttpFixture srv(kPrinterIP, 631);
  srv.Handle("/ipp/print", ScriptedPrinter(3, {"none"}));
  srv.Handle("/ipp/stopped", ScriptedPrinter(5, {"media-empty-error", "paused"}));
  srv.Handle("/ipp/broken", [](const HttpRequest&) { return IPPReply(IPPResponse(0x0406, {})); });
  srv.Handle("/ipp/nostate", [](const HttpRequest&) {
    return IPPReply(
        IPPResponse(0, {{ippwire::kPrinterAttributesTag, {ippwire::Keyword("printer-state-reasons", {"none"})}}}));
  });

  struct Case {
    const char* name;
    json request;
    const char* status;
    const char* error;
    json output;  // every key the output must have, with its value
  };
  const std::string doc = "%!PS\nshowpage\n";
  const Case cases[] = {
      {"print job",
       {{"operation", 2},
        {"attributes",
         {{"copies", 2}, {"media", "iso_a4_210x297mm"}, {"job-name", "teste"}, {"ipp-attribute-fidelity", true}}},
        {"documentBase64", "JSFQUwpzaG93cGFnZQo="}},
       "DONE",
       "",
       {{"printerState", "3"},
        {"printerStateReasons", {"none"}},
        {"httpStatus", 200},
        {"ippPort", 631},
        {"ippStatus", "0x0000"},
        {"job-id", "77"},
        {"job-state", "3"},
        {"job-state-reasons", "job-incoming"},
        {"statusMessage", "successful-ok"}}},
      {"stopped printer",
       {{"operation", 2}, {"path", "/ipp/stopped"}, {"documentBase64", "eA=="}},
       "FAILED",
       "printer is stopped (media-empty-error, paused); not submitting the job",
       {{"printerState", "5"}, {"printerStateReasons", {"media-empty-error", "paused"}}}},
      {"successful with ignored attributes",
       {{"operation", 0x003C}},
       "DONE",
       "",
       {{"ippStatus", "0x0001"}, {"httpStatus", 200}, {"ippPort", 631}}},
      {"operation not supported",
       {{"operation", 0x0010}},
       "UNSUPPORTED",
       "operation 0x0010 not supported (ipp status 0x0501)",
       {{"ippStatus", "0x0501"}, {"statusMessage", "Operation not supported."}}},
      {"client error", {{"operation", 0x0011}}, "FAILED", "ipp status 0x0400", {{"ippStatus", "0x0400"}}},
      {"answer too short",
       {{"operation", 0x0012}},
       "FAILED",
       "ippwire: response shorter than an IPP header",
       {{"httpStatus", 200}, {"ippPort", 631}}},
      {"state check refused",
       {{"operation", 2}, {"path", "/ipp/broken"}},
       "FAILED",
       "printer-state before Print-Job: Get-Printer-Attributes: ipp status 0x0406",
       json::object()},
      {"no state",
       {{"operation", 2}, {"path", "/ipp/nostate"}},
       "FAILED",
       "printer-state before Print-Job: printer did not report printer-state",
       json::object()},
      {"bad attribute after the state check",
       {{"operation", 2}, {"attributes", {{"copies", "two"}}}},
       "FAILED",
       R"(attribute copies: "two" is not an integer)",
       {{"printerState", "3"}}},
      {"no operation", {{"path", "/ipp/print"}}, "FAILED", "ipp request: operation is required", nullptr},
      {"operation out of range",
       {{"operation", 70000}},
       "FAILED",
       R"(ipp request: json: number 70000 overflows "operation")",
       nullptr},
      {"relative path",
       {{"operation", 2}, {"path", "ipp/print"}},
       "FAILED",
       R"(ipp request: path "ipp/print" must start with /)",
       nullptr},
      {"CRLF in the path",
       {{"operation", 11}, {"path", "/ipp\r\nX: 1"}},
       "FAILED",
       R"(ipp request: path "/ipp\r\nX: 1" must not contain spaces or control characters)",
       nullptr},
      {"bad document",
       {{"operation", 2}, {"documentBase64", "!!!!"}},
       "FAILED",
       "ipp request: documentBase64: illegal base64 data at input byte 0",
       nullptr},
      {"attributes not an object",
       {{"operation", 2}, {"attributes", {1, 2}}},
       "FAILED",
       R"(ipp request: json: cannot decode array into "attributes" of type object)",
       nullptr},
  };
  Runner runner = LoopbackRunner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = srv.Requests().size();
    Result r = runner.Run(base::Context(), IPPCmd(kPrinterIP, c.request));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.OK, std::string(c.status) == "DONE");
    if (c.output.is_null()) {
      EXPECT_TRUE(r.Output.is_null()) << r.Output.dump();
      EXPECT_EQ(srv.Requests().size(), before) << "nothing is sent";
    }
    if (c.output.is_object()) {
      for (const auto& [k, v] : c.output.items()) EXPECT_EQ(r.Output.value(k, json()), v) << k;
    }
  }

  // What the printer received for the Print-Job: the state check, then the job.
  auto reqs = srv.Requests();
  ASSERT_GE(reqs.size(), 2u);
  for (const auto& r : {reqs[0], reqs[1]}) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Header("Content-Type"), "application/ipp");
    EXPECT_EQ(r.Header("Accept"), "application/ipp");
  }
  auto gpa = ippwire::ParseResponse(reqs[0].Body);
  ASSERT_TRUE(gpa);
  EXPECT_EQ(gpa->Status, 0x000B);
  EXPECT_THAT(gpa->Group(ippwire::kOperationAttributesTag).at("requested-attributes"),
              ElementsAre("printer-state", "printer-state-reasons"));
  auto job = ippwire::ParseResponse(reqs[1].Body);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Status, 0x0002);
  EXPECT_EQ(job->RequestID, 1u);
  EXPECT_EQ(job->First(ippwire::kOperationAttributesTag, "printer-uri"), "ipp://127.0.0.193:631/ipp/print");
  EXPECT_EQ(job->First(ippwire::kOperationAttributesTag, "document-format"), "application/octet-stream");
  EXPECT_EQ(job->First(ippwire::kOperationAttributesTag, "job-name"), "teste");
  EXPECT_EQ(job->First(ippwire::kOperationAttributesTag, "ipp-attribute-fidelity"), "1");
  EXPECT_EQ(job->First(ippwire::kJobAttributesTag, "copies"), "2");
  EXPECT_EQ(job->First(ippwire::kJobAttributesTag, "media"), "iso_a4_210x297mm");
  EXPECT_TRUE(reqs[1].Body.ends_with(std::string("\x03") + doc));
  // The stopped printer got the state check only.
  for (const auto& r : reqs) {
    if (r.Path != "/ipp/stopped") continue;
    auto parsed = ippwire::ParseResponse(r.Body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Status, 0x000B);
  }
}

TEST(IPPTransport, Port631RefusedThen80Answers) {
  HttpFixture srv(kPort80IP, 80);
  srv.Handle("/ipp/print", ScriptedPrinter(3, {"none"}));
  Result r = LoopbackRunner().Run(base::Context(), IPPCmd(kPort80IP, {{"operation", 0x003C}}));
  EXPECT_EQ(r.Status, "DONE") << r.Error;
  EXPECT_EQ(r.Output["ippPort"], 80);
  EXPECT_EQ(r.Output["httpStatus"], 200);
  ASSERT_EQ(srv.Requests().size(), 1u);
  auto req = ippwire::ParseResponse(srv.Requests()[0].Body);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->First(ippwire::kOperationAttributesTag, "printer-uri"), "ipp://127.0.0.194:80/ipp/print");
}

TEST(IPPTransport, AnHTTPErrorOn631EndsTheLadder) {
  HttpFixture on631(kNotFoundIP, 631);  // no handler: 404 everywhere
  HttpFixture on80(kNotFoundIP, 80);
  on80.Handle("*", ScriptedPrinter(3, {"none"}));
  Result r =
      LoopbackRunner().Run(base::Context(), IPPCmd(kNotFoundIP, {{"operation", 0x003C}, {"path", "/printers/x"}}));
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_EQ(r.Error, "printer answered HTTP 404 on port 631");
  EXPECT_EQ(r.Output, json({{"httpStatus", 404}, {"ippPort", 631}}));
  EXPECT_EQ(on631.Requests().size(), 1u);
  EXPECT_EQ(on631.Requests()[0].Target, "/printers/x");
  EXPECT_TRUE(on80.Requests().empty());
}

TEST(IPPTransport, NoPortAnswers) {
  Result r = LoopbackRunner().Run(base::Context(), IPPCmd(kNobodyIP, {{"operation", 2}}));
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_THAT(r.Error, ::testing::StartsWith("printer-state before Print-Job: no IPP service reachable on 127.0.0.199: "
                                             "Post \"http://127.0.0.199:80/ipp/print\": "));
  EXPECT_TRUE(r.Output.is_null() || !r.Output.contains("httpStatus"));
}

TEST(IPPTransport, AnExpiredLimitStopsThePortLadder) {
  HttpFixture on631(kSlowIP, 631);
  on631.Handle("*", [](const HttpRequest&) {
    HttpReply r = IPPReply(IPPResponse(0, {}));
    r.StallAfter = 0;
    return r;
  });
  HttpFixture on80(kSlowIP, 80);
  on80.Handle("*", ScriptedPrinter(3, {"none"}));
  Result r = LoopbackRunner().Run(base::Context(), IPPCmd(kSlowIP, {{"operation", 0x003C}}, 1000));
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_THAT(r.Error, HasSubstr("no IPP service reachable on 127.0.0.198: "));
  EXPECT_THAT(r.Error, HasSubstr("context deadline exceeded"));
  EXPECT_TRUE(on80.Requests().empty()) << "port 80 was tried after the limit";
}

}  // namespace
}  // namespace corvane::action
