// Records, checks, time limits and the pure helpers of the transports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "action/action.h"
#include "action/detail.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::action {
namespace {

using namespace detail;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

Command Cmd(std::string transport, json request, int64_t timeoutMs = 0, int64_t actionTimeoutMs = 0,
            std::string ip = "10.0.0.5") {
  Command c;
  c.ActionID = "act-1";
  c.DeviceID = "dev-9";
  c.IP = std::move(ip);
  c.TimeoutMs = timeoutMs;
  c.Action.Key = "restart";
  c.Action.Name = "Reiniciar";
  c.Action.Transport = std::move(transport);
  c.Action.Request = std::move(request);
  c.Action.TimeoutMs = actionTimeoutMs;
  return c;
}

struct Logged {
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  Runner runner = New(sink);

  std::string All() const {
    std::string s;
    for (const auto& l : sink->Lines()) s += l + "\n";
    return s;
  }
};

TEST(Command, DecodesAndEncodesWithTheKeysOfTheRecord) {
  auto c = ParseCommand(R"({"actionId":"a1","deviceId":"d1","ip":"10.0.0.5","timeoutMs":5000,"extra":1,
      "action":{"key":"k","name":"n","transport":"IPP","request":{"operation":2},"timeoutMs":700}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->ActionID, "a1");
  EXPECT_EQ(c->DeviceID, "d1");
  EXPECT_EQ(c->IP, "10.0.0.5");
  EXPECT_EQ(c->TimeoutMs, 5000);
  EXPECT_EQ(c->Action.Transport, "IPP");
  EXPECT_EQ(c->Action.Request, json({{"operation", 2}}));
  EXPECT_EQ(c->Action.TimeoutMs, 700);
  EXPECT_EQ(base::DumpJSON(ToJSON(*c)),
            R"({"actionId":"a1","deviceId":"d1","ip":"10.0.0.5","timeoutMs":5000,)"
            R"("action":{"key":"k","name":"n","transport":"IPP","request":{"operation":2},"timeoutMs":700}})");

  Command bare;
  bare.ActionID = "a2";
  EXPECT_EQ(base::DumpJSON(ToJSON(bare)),
            R"({"actionId":"a2","ip":"","action":{"key":"","name":"","transport":"","request":null}})");

  struct Case {
    const char* raw;
    const char* want;  // part of the error; "" for success
  };
  const Case cases[] = {
      {"null", ""},
      {R"({"actionId":null,"timeoutMs":null})", ""},
      {"[1]", "cannot decode array"},
      {R"({"actionId":7})", R"(cannot decode number into "actionId" of type string)"},
      {R"({"timeoutMs":1.5})", R"(number 1.5 into "timeoutMs")"},
      {R"({"timeoutMs":18446744073709551615})", "overflows"},
      {R"({"action":"x"})", "cannot decode string into an action"},
      {R"({"action":{"transport":false}})", R"("transport" of type string)"},
      {"{", "parse"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.raw);
    auto r = ParseCommand(cs.raw);
    if (*cs.want == '\0') {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(cs.want));
    }
  }
}

TEST(Runner, MalformedCommandFailsWithNothingElseSet) {
  Logged l;
  for (const char* raw : {"not json", R"({"actionId":["x"]})"}) {
    SCOPED_TRACE(raw);
    Result r = l.runner.Handle(base::Context(), raw);
    EXPECT_EQ(r.Status, "FAILED");
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.ActionID, "");
    EXPECT_EQ(r.DurationMs, 0);
    EXPECT_TRUE(r.Output.is_null());
    EXPECT_THAT(r.Error, ::testing::StartsWith("malformed device_action: "));
    auto j = r.ToJSON();
    EXPECT_EQ(j["actionId"], "");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["durationMs"], 0);
    EXPECT_FALSE(j.contains("deviceId"));
    EXPECT_FALSE(j.contains("output"));
  }
}

TEST(Runner, TimeLimitComesFromTheCommandThenTheActionClamped) {
  struct Case {
    int64_t commandMs, actionMs;
    const char* want;
  };
  const Case cases[] = {
      {0, 500, "1s"},          {0, 0, "30s"},         {0, 200000, "1m50s"},     {200000, 0, "1m50s"},
      {-5, 2500, "2.5s"},      {1500, 90000, "1.5s"}, {-1, -1, "30s"},          {1, 0, "1s"},
      {INT64_MAX, 0, "1m50s"}, {0, 110000, "1m50s"},  {0, 109999, "1m49.999s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.commandMs << "/" << c.actionMs);
    Logged l;
    // An invalid method fails before anything is sent; the start line shows
    // the limit the run had.
    Result r = l.runner.Run(base::Context(), Cmd("HTTP", {{"method", "PUT"}, {"path", "/"}}, c.commandMs, c.actionMs));
    EXPECT_EQ(r.Status, "FAILED");
    EXPECT_THAT(l.All(), HasSubstr(std::string("actionId=act-1 restart (Reiniciar) on 10.0.0.5 via HTTP timeout=") +
                                   c.want + "\n"));
  }
}

TEST(Runner, ChecksComeFirstInOrder) {
  struct Case {
    const char* name;
    Command cmd;
    const char* status;
    const char* error;
  };
  Command noId = Cmd("HTTP", {{"path", "/"}}, 0, 0, "0.0.0.0");
  noId.ActionID.clear();
  const Case cases[] = {
      {"no action id, before the ip", noId, "FAILED", "actionId is required"},
      {"loopback", Cmd("HTTP", {{"path", "/"}}, 0, 0, "127.0.0.1"), "FAILED",
       R"(ip "127.0.0.1" is not a unicast address)"},
      {"not an address", Cmd("HTTP", {{"path", "/"}}, 0, 0, "printer\n.local"), "FAILED",
       R"(ip "printer\n.local" is not a unicast address)"},
      {"no request", Cmd("HTTP", nullptr), "FAILED", "action.request is required"},
      {"lower-case transport", Cmd("http", {{"path", "/"}}), "UNSUPPORTED",
       R"(transport "http" is not supported by this agent)"},
      {"unknown transport", Cmd("TELNET", {{"path", "/"}}), "UNSUPPORTED",
       R"(transport "TELNET" is not supported by this agent)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logged l;
    Result r = l.runner.Run(base::Context(), c.cmd);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.ActionID, c.cmd.ActionID);
    EXPECT_EQ(r.DeviceID, "dev-9");
    auto lines = l.sink->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(std::string("-> ") + c.status + " in "));
    EXPECT_EQ(lines.back().find('\n'), std::string::npos);
  }
}

TEST(Runner, ErrorCutNeverSplitsACharacterAndResultsEncode) {
  Logged l;
  // "transport \"" is 11 bytes: the 2000-byte cut falls inside the first "é".
  std::string transport = std::string(1988, 'a') + "éééé";
  Result r = l.runner.Run(base::Context(), Cmd(transport, {{"x", 1}}));
  EXPECT_EQ(r.Status, "UNSUPPORTED");
  EXPECT_EQ(r.Error.size(), 1999u);
  EXPECT_TRUE(base::ValidUTF8(r.Error));
  EXPECT_NO_THROW(r.ToJSON().dump());  // even the strict encoder takes it

  std::string ascii(3000, 'x');
  EXPECT_EQ(cutError(ascii).size(), 2000u);

  // Printer texts may be anything: the result still encodes.
  Result odd;
  odd.Status = "DONE";
  odd.Output = {{"body", std::string("caf\xe9 \xff\xfe", 7)}, {"httpStatus", 200}};
  std::string text;
  ASSERT_NO_THROW(text = base::DumpJSON(odd.ToJSON()));
  EXPECT_TRUE(base::ValidUTF8(text));
  EXPECT_THAT(text, HasSubstr(R"("output":{"body":"caf)"));
  EXPECT_THAT(text, HasSubstr(R"("httpStatus":200})"));
}

TEST(ValidIP, RefusesWhatIsNoUnicastTarget) {
  struct Case {
    const char* ip;
    bool want;
    bool wantWithLoopback;
  };
  const Case cases[] = {
      {"10.0.0.5", true, true},
      {"192.168.1.20", true, true},
      {"8.8.8.8", true, true},
      {"127.0.0.1", false, true},
      {"127.9.9.9", false, true},
      {"::1", false, true},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"ff02::1", false, false},
      {"169.254.1.1", false, false},
      {"fe80::1", false, false},
      {"255.255.255.255", false, false},
      {"2001:db8::10", true, true},
      {"::ffff:10.0.0.5", true, true},
      {"::ffff:127.0.0.1", false, true},
      {"010.0.0.5", false, false},
      {"10.0.0.5 ", false, false},
      {"printer.local", false, false},
      {"", false, false},
      {"fe80::1%eth0", false, false},
      {"10.0.0.256", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(validIP(c.ip, false), c.want);
    EXPECT_EQ(validIP(c.ip, true), c.wantWithLoopback);
  }
  EXPECT_FALSE(validIP(std::string_view("10.0.0.5\0x", 10), false));
}

TEST(HTTPHelpers, HostPortRedirectsAndHeaderCase) {
  httpTransport t;
  EXPECT_EQ(t.hostPort("10.0.0.5", "http"), "10.0.0.5");
  EXPECT_EQ(t.hostPort("10.0.0.5", "https"), "10.0.0.5");
  EXPECT_EQ(t.hostPort("2001:db8::1", "https"), "[2001:db8::1]");
  t.httpPort = 8080;
  t.httpsPort = 8443;
  EXPECT_EQ(t.hostPort("10.0.0.5", "http"), "10.0.0.5:8080");
  EXPECT_EQ(t.hostPort("10.0.0.5", "https"), "10.0.0.5:8443");
  EXPECT_EQ(t.hostPort("2001:db8::1", "http"), "[2001:db8::1]:8080");

  struct Case {
    int status;
    const char* location;
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {301, "https://10.0.0.5/login", "10.0.0.5", true},
      {302, "HTTPS://10.0.0.5:8443/", "10.0.0.5", true},
      {307, "https://admin@10.0.0.5/x", "10.0.0.5", true},
      {308, "https://[2001:db8::1]:443/", "2001:db8::1", true},
      {301, "https://10.0.0.6/", "10.0.0.5", false},
      {301, "http://10.0.0.5/", "10.0.0.5", false},
      {301, "/login", "10.0.0.5", false},
      {301, "//10.0.0.5/x", "10.0.0.5", false},
      {301, "https:10.0.0.5", "10.0.0.5", false},
      {301, "https://10.0.0.5:x/", "10.0.0.5", false},
      {301, "", "10.0.0.5", false},
      {200, "https://10.0.0.5/", "10.0.0.5", false},
      {400, "https://10.0.0.5/", "10.0.0.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    httpclient::Response resp;
    resp.Status = c.status;
    if (*c.location != '\0') resp.Headers = {{"location", c.location}};
    EXPECT_EQ(redirectsToHTTPS(resp, c.ip), c.want);
  }

  EXPECT_EQ(httpclient::CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(httpclient::CanonicalHeaderKey("X-AUTH-token"), "X-Auth-Token");
  EXPECT_EQ(httpclient::CanonicalHeaderKey("bad name"), "bad name");
}

// --- IPP attributes ---------------------------------------------------------

std::string Int(int32_t v) { return ippwire::encodeInt(v); }

TEST(IPPAttrs, ValuesTakeTheTagOfTheTable) {
  struct Case {
    const char* name;
    json value;
    uint8_t tag;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"copies", 2, 0x21, {Int(2)}},
      {"copies", 2.7, 0x21, {Int(2)}},
      {"copies", -2.7, 0x21, {Int(-2)}},
      {"copies", "3", 0x21, {Int(3)}},
      {"copies", "+3", 0x21, {Int(3)}},
      {"print-quality", 5, 0x23, {Int(5)}},
      {"orientation-requested", "4", 0x23, {Int(4)}},
      {"media", 5, 0x21, {Int(5)}},
      {"media", "iso_a4_210x297mm", 0x44, {"iso_a4_210x297mm"}},
      {"job-name", "relatório", 0x42, {"relatório"}},
      {"message", "olá", 0x41, {"olá"}},
      {"document-format", "application/pdf", 0x49, {"application/pdf"}},
      {"ipp-attribute-fidelity", true, 0x22, {std::string(1, '\x01')}},
      {"ipp-attribute-fidelity", "1", 0x22, {std::string(1, '\x01')}},
      {"ipp-attribute-fidelity", "no", 0x22, {std::string(1, '\x00')}},
      {"x-flag", false, 0x22, {std::string(1, '\x00')}},
      {"x-level", 2147483647, 0x21, {Int(2147483647)}},
      {"x-level", -2147483648LL, 0x21, {Int(-2147483648)}},
      {"x-word", "text", 0x44, {"text"}},
      {"identify-actions", json::array({"flash", "sound"}), 0x44, {"flash", "sound"}},
      {"x-list", json::array({"a"}), 0x44, {"a"}},
      // A list under an integer tag carries integers, not digits as text.
      {"copies", json::array({"1", "2"}), 0x21, {Int(1), Int(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value.dump());
    auto a = toAttr(c.name, c.value);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->Tag, c.tag);
    EXPECT_EQ(a->Name, c.name);
    EXPECT_EQ(a->Values, c.values);
  }

  struct Bad {
    const char* name;
    json value;
    const char* error;
  };
  const Bad bad[] = {
      {"copies", "two", R"(attribute copies: "two" is not an integer)"},
      {"copies", "2.5", R"(attribute copies: "2.5" is not an integer)"},
      {"copies", " 2", R"(attribute copies: " 2" is not an integer)"},
      {"copies", "+-2", R"(attribute copies: "+-2" is not an integer)"},
      {"copies", "2147483648", R"(attribute copies: "2147483648" is not an integer)"},
      {"copies", 2147483648LL, "attribute copies: 2147483648 is out of the 32-bit integer range"},
      {"copies", -2147483649LL, "attribute copies: -2147483649 is out of the 32-bit integer range"},
      {"copies", 1e12, "attribute copies: 1e+12 is out of the 32-bit integer range"},
      {"copies", json::array({"1", "x"}), R"(attribute copies: "x" is not an integer)"},
      {"media", json::array(), "attribute media: empty list"},
      {"media", json::array({"a", 1}), "attribute media: list values must be strings"},
      {"media", nullptr, "attribute media: unsupported value null"},
      {"media", json::object(), "attribute media: unsupported value object"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.name) + " = " + b.value.dump());
    auto a = toAttr(b.name, b.value);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), b.error);
  }
}

TEST(IPPAttrs, GroupsAreSortedAndTheDocumentFormatLeads) {
  json attrs = {{"copies", 2}, {"media", "iso_a4_210x297mm"}, {"job-name", "teste"}, {"ipp-attribute-fidelity", true}};
  auto g = buildAttrs(2, "/ipp/print", attrs, "", "", false);
  ASSERT_TRUE(g) << g.error();
  auto names = [](const std::vector<ippwire::Attr>& as) {
    std::vector<std::string> n;
    for (const auto& a : as) n.push_back(a.Name);
    return n;
  };
  EXPECT_EQ(names(g->op), (std::vector<std::string>{"ipp-attribute-fidelity", "job-name"}));
  EXPECT_EQ(names(g->job), (std::vector<std::string>{"copies", "media"}));
  EXPECT_EQ(g->job[0].Tag, 0x21);
  EXPECT_EQ(g->job[0].Values, std::vector<std::string>{Int(2)});
  EXPECT_EQ(g->job[1].Tag, 0x44);

  auto doc = buildAttrs(2, "/ipp/print", {{"job-name", "x"}}, "", "%PDF", true);
  ASSERT_TRUE(doc);
  EXPECT_EQ(names(doc->op), (std::vector<std::string>{"document-format", "job-name"}));
  EXPECT_EQ(doc->op[0].Tag, 0x49);
  EXPECT_EQ(doc->op[0].Values, std::vector<std::string>{"application/octet-stream"});

  auto given = buildAttrs(2, "/ipp/print", nullptr, "application/pdf", "%PDF", true);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->op[0].Values, std::vector<std::string>{"application/pdf"});

  auto named = buildAttrs(2, "/ipp/print", {{"document-format", "image/urf"}}, "application/pdf", "%PDF", true);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->op.size(), 1u);
  EXPECT_EQ(named->op[0].Values, std::vector<std::string>{"image/urf"});

  auto noDoc = buildAttrs(2, "/ipp/print", nullptr, "application/pdf", "", false);
  ASSERT_TRUE(noDoc);
  EXPECT_TRUE(noDoc->op.empty());

  auto bad = buildAttrs(2, "/ipp/print", {{"copies", "two"}, {"media", "a"}}, "", "", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(attribute copies: "two" is not an integer)");
}

TEST(IPPRequest, Base64IsStandardWithPadding) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
    const char* error;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"aGk=", "hi", nullptr},
      {"aGVsbG8=", "hello", nullptr},
      {"aGVs\r\nbG8h", "hello!", nullptr},
      {"YQ==", "a", nullptr},
      {"aGk", nullptr, "illegal base64 data at input byte 0"},
      {"aGk*", nullptr, "illegal base64 data at input byte 3"},
      {"aG=k", nullptr, "illegal base64 data at input byte 3"},
      {"YQ==YQ==", nullptr, "illegal base64 data at input byte 2"},
      {"aGk_", nullptr, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decodeBase64(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// --- SNMP SET ---------------------------------------------------------------

TEST(SNMPRequest, BindingsFromTypeAndValue) {
  struct Case {
    const char* oid;
    const char* type;
    json value;
    uint8_t asn;
    int64_t i;
    const char* bytes;
  };
  const Case cases[] = {
      {"1.3.6.1.4.1.9.1.0", "", "42", snmpx::asn::Integer, 42, ""},
      {" .1.3.6.1.4.1.9.1.0 ", "integer", 7, snmpx::asn::Integer, 7, ""},
      {"1.3.6.1.4.1.9.1.0", " Integer ", " -3 ", snmpx::asn::Integer, -3, ""},
      {"1.3.6.1.4.1.9.1.0", "INTEGER", "12abc", snmpx::asn::Integer, 12, ""},
      {"1.3.6.1.4.1.9.1.0", "", 4.0, snmpx::asn::Integer, 4, ""},
      {"1.3.6.1.4.1.9.1.0", "", -2147483648LL, snmpx::asn::Integer, -2147483648LL, ""},
      {"1.3.6.1.4.1.9.1.0", "string", "Sala 3", snmpx::asn::OctetString, 0, "Sala 3"},
      {"1.3.6.1.4.1.9.1.0", "OCTET_STRING", "", snmpx::asn::OctetString, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value.dump());
    auto vb = buildPDU(c.oid, c.type, c.value, "", false);
    ASSERT_TRUE(vb) << vb.error();
    EXPECT_EQ(vb->Name, ".1.3.6.1.4.1.9.1.0");
    EXPECT_EQ(vb->Type, c.asn);
    EXPECT_EQ(vb->Int, c.i);
    EXPECT_EQ(vb->Bytes, c.bytes);
  }

  struct Bad {
    const char* oid;
    const char* type;
    json value;
    const char* error;
  };
  const Bad bad[] = {
      {"  ", "", 1, "snmp request: oid is required"},
      {"1.3.6", "string", 42, "snmp request: value 42 is not a string"},
      {"1.3.6", "Counter32", 1, R"(snmp request: type "Counter32" is not supported)"},
      {"1.3.6", "", "abc", "snmp request: value abc is not an integer"},
      {"1.3.6", "", 2.5, "snmp request: value 2.5 is not an integer"},
      {"1.3.6", "", true, "snmp request: value true is not an integer"},
      {"1.3.6", "", nullptr, "snmp request: value <nil> is not an integer"},
      {"1.3.6", "", json::array({1, "a"}), "snmp request: value [1 a] is not an integer"},
      {"1.3.6", "", 2147483648LL, "snmp request: value 2147483648 is out of the INTEGER range"},
      {"1.3.6", "", "-2147483649", "snmp request: value -2147483649 is out of the INTEGER range"},
      {"1.3.6", "", "99999999999999999999", "snmp request: value 99999999999999999999 is not an integer"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    auto vb = buildPDU(b.oid, b.type, b.value, "", false);
    ASSERT_FALSE(vb);
    EXPECT_EQ(vb.error().Message(), b.error);
  }

  EXPECT_EQ(asInt(json("+5")), 5);
  EXPECT_EQ(asInt(json("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(asInt(json("9223372036854775808")), std::nullopt);
  EXPECT_EQ(asInt(json(18446744073709551615ULL)), std::nullopt);
  EXPECT_EQ(asInt(json(1e19)), std::nullopt);
  EXPECT_EQ(asInt(json("-")), std::nullopt);
  EXPECT_EQ(asInt(json::object()), std::nullopt);
}

// The transport with a scripted SET: what it hands to snmpx and what it makes
// of each answer.
struct FakeSet {
  struct Call {
    std::string ip;
    snmpx::Ladder ladder;
    base::Duration perRung;
    snmpx::VarBind vb;
  };
  std::vector<Call> calls;
  snmpx::SetOutcome answer;

  Runner Install(std::shared_ptr<base::LogSink> sink) {
    Runner r = New(std::move(sink));
    auto t = std::make_shared<snmpTransport>();
    t->set = [this](const base::Context&, const std::string& ip, const snmpx::Ladder& l, base::Duration d,
                    const snmpx::VarBind& vb) {
      calls.push_back({ip, l, d, vb});
      return answer;
    };
    RunnerAccess::setSNMP(r, t);
    return r;
  }
};

TEST(SNMPTransport, LadderAndTimePerRung) {
  struct Case {
    const char* name;
    std::string community;
    int64_t timeoutMs;
    size_t rungs;
    base::Duration most;  // per rung at most
    base::Duration least;
    const char* ladder;
  };
  const Case cases[] = {
      {"default ladder, 30 s", "", 0, 4, 3s, 3s, "v2c/private, v1/private, v2c/public, v1/public"},
      {"community, 30 s", "s3cr3t", 0, 2, 3s, 3s, "v2c/s3cr3t, v1/s3cr3t"},
      {"community, 6 s", "s3cr3t", 6000, 2, 2s, 1900ms, "v2c/s3cr3t, v1/s3cr3t"},
      {"default ladder, 5 s", "", 5000, 4, 1s, 900ms, "v2c/private, v1/private, v2c/public, v1/public"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSet fake;
    fake.answer = {snmpx::Dialect{1, c.community.empty() ? "private" : c.community}, {}};
    Runner r = fake.Install(nullptr);
    json req = {{"oid", "1.3.6.1.4.1.9.1.0"}, {"value", 1}};
    if (!c.community.empty()) req["community"] = c.community;
    Result res = r.Run(base::Context(), Cmd("SNMP_SET", req, c.timeoutMs));
    EXPECT_EQ(res.Status, "DONE") << res.Error;
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].ip, "10.0.0.5");
    EXPECT_EQ(fake.calls[0].ladder.size(), c.rungs);
    EXPECT_LE(fake.calls[0].perRung, c.most);
    EXPECT_GE(fake.calls[0].perRung, c.least);
    EXPECT_EQ(res.Output["ladder"], c.ladder);
    EXPECT_EQ(res.Output["oid"], "1.3.6.1.4.1.9.1.0");  // as the request gave it
    EXPECT_EQ(fake.calls[0].vb.Name, ".1.3.6.1.4.1.9.1.0");
  }

  FakeSet fake;
  Runner r = fake.Install(nullptr);
  Result res = r.Run(base::Context::WithTimeout(base::Context(), 1s),
                     Cmd("SNMP_SET", {{"oid", "1.3.6.1.4.1.9.1.0"}, {"value", 1}, {"community", "x"}}));
  EXPECT_EQ(res.Status, "FAILED");
  EXPECT_EQ(res.Error, "not enough time left for an SNMP exchange");
  EXPECT_TRUE(res.Output.is_null());
  EXPECT_TRUE(fake.calls.empty()) << "nothing is sent";
}

TEST(SNMPTransport, OutcomesAndWhatTheLogShows) {
  const snmpx::StatusError refused{17, 1};
  struct Case {
    const char* name;
    bool expectNoReply;
    snmpx::SetOutcome answer;
    const char* status;
    const char* error;
    const char* dialect;  // "" when absent
    const char* logged;   // the outcome line's tail
  };
  const snmpx::Dialect won{1, "t0p-secret"};
  const Case cases[] = {
      {"no reply, expected", true, {won, snmpx::ErrNoReply}, "DONE", "", "v2c/t0p-secret", "-> DONE in "},
      {"no reply wrapping a transport error, expected",
       true,
       {won, base::Wrapf(snmpx::ErrNoReply, "{}: sendto: refused", snmpx::ErrNoReply.Message())},
       "DONE",
       "",
       "v2c/t0p-secret",
       "-> DONE in "},
      {"no reply, not expected",
       false,
       {won, snmpx::ErrNoReply},
       "FAILED",
       "snmpx: no reply to SET",
       "v2c/t0p-secret",
       ": snmpx: no reply to SET"},
      {"no response",
       true,
       {snmpx::Dialect{}, snmpx::ErrNoResponse},
       "FAILED",
       "no SNMP response from 10.0.0.5 on v2c/t0p-secret, v1/t0p-secret",
       "",
       ": no SNMP response from 10.0.0.5 on v2c, v1"},
      {"refused",
       false,
       {won, base::WithDetail(refused.Text(), refused)},
       "FAILED",
       "snmpx: SET refused: NotWritable (index 1)",
       "v2c/t0p-secret",
       ": snmpx: SET refused: NotWritable (index 1)"},
      {"an error that names the community",
       false,
       {won, base::New("agent said t0p-secret is wrong")},
       "FAILED",
       "agent said t0p-secret is wrong",
       "v2c/t0p-secret",
       ": agent said *** is wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<base::MemorySink>();
    FakeSet fake;
    fake.answer = c.answer;
    Runner r = fake.Install(sink);
    json req = {{"oid", ".1.3.6.1.2.1.43.5.1.1.3.1"}, {"value", "4"}, {"community", "t0p-secret"}};
    if (c.expectNoReply) req["expectNoReply"] = true;
    Result res = r.Run(base::Context(), Cmd("SNMP_SET", req));
    EXPECT_EQ(res.Status, c.status);
    EXPECT_EQ(res.Error, c.error);
    if (*c.dialect != '\0') {
      EXPECT_EQ(res.Output["dialect"], c.dialect);
    } else {
      EXPECT_FALSE(res.Output.contains("dialect"));
    }
    if (std::string(c.status) == "DONE") {
      EXPECT_EQ(res.Output["note"], "no reply to SET, as expected for this action (device resetting)");
    } else {
      EXPECT_FALSE(res.Output.contains("note"));
    }
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr(c.logged));
    for (const auto& line : lines) EXPECT_EQ(line.find("t0p-secret"), std::string::npos) << line;
  }
}

TEST(SNMPTransport, RequestErrorsFailBeforeSending) {
  struct Case {
    json request;
    const char* error;
  };
  const Case cases[] = {
      {"just text", "snmp request: json: cannot decode string into an SNMP SET request"},
      {{{"oid", 5}}, R"(snmp request: json: cannot decode number into "oid" of type string)"},
      {{{"oid", "1.3"}, {"expectNoReply", "yes"}},
       R"(snmp request: json: cannot decode string into "expectNoReply" of type bool)"},
      {{{"oid", ""}, {"value", 1}}, "snmp request: oid is required"},
      {{{"oid", "1.3"}, {"type", "string"}, {"value", 42}}, "snmp request: value 42 is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeSet fake;
    Runner r = fake.Install(nullptr);
    Result res = r.Run(base::Context(), Cmd("SNMP_SET", c.request));
    EXPECT_EQ(res.Status, "FAILED");
    EXPECT_EQ(res.Error, c.error);
    EXPECT_TRUE(fake.calls.empty());
  }
}

}  // namespace
}  // namespace corvane::action
