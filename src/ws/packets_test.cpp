// The packet grammar without a server: URLs, encoding, the reader rules,
// acknowledgement bodies, the handshake's answers and the proxy choice.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "ws/ws_test_util.h"

namespace corvane::ws {
namespace {

using detail::ClientAccess;

std::unique_ptr<Client> quietClient(std::shared_ptr<base::LogSink> sink, MessageHandler h = nullptr,
                                    std::string url = "http://127.0.0.1:1") {
  return NewClient(std::move(url), "/pm-agents", std::move(h), std::move(sink));
}

TEST(Packets, BuildURLMapsSchemesAndKeepsThePath) {
  struct Case {
    const char* server;
    const char* want;
  };
  const Case cases[] = {
      {"https://srv.example.com/", "wss://srv.example.com/socket.io/?EIO=4&transport=websocket"},
      {"http://10.0.0.5:8080", "ws://10.0.0.5:8080/socket.io/?EIO=4&transport=websocket"},
      {"wss://srv.example.com", "wss://srv.example.com/socket.io/?EIO=4&transport=websocket"},
      {"ws://srv.example.com:81/", "ws://srv.example.com:81/socket.io/?EIO=4&transport=websocket"},
      {"https://srv.example.com//", "wss://srv.example.com//socket.io/?EIO=4&transport=websocket"},
      {"https://srv.example.com/base/", "wss://srv.example.com/base/socket.io/?EIO=4&transport=websocket"},
      {"HTTPS://srv.example.com", "HTTPS://srv.example.com/socket.io/?EIO=4&transport=websocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(detail::buildURL(c.server), c.want);
  }
}

TEST(Packets, EncodeEventWritesNamespaceIdAndArray) {
  nlohmann::ordered_json hb = {{"version", "2.4.7"}, {"uptime", 12}};
  struct Case {
    const char* name;
    std::string event;
    nlohmann::ordered_json data;
    uint64_t id;
    std::string want;
  };
  const Case cases[] = {
      {"event with an object", "agent:heartbeat", hb, 0,
       R"(42/pm-agents,["agent:heartbeat",{"version":"2.4.7","uptime":12}])"},
      {"acknowledgement id before the array", "agent:heartbeat", hb, 7,
       R"(42/pm-agents,7["agent:heartbeat",{"version":"2.4.7","uptime":12}])"},
      {"no data is null", "agent:ping", nullptr, 0, R"(42/pm-agents,["agent:ping",null])"},
      {"name is JSON-escaped, UTF-8 kept", "olá \"x\"", "Configurações", 18446744073709551615ull,
       "42/pm-agents,18446744073709551615[\"olá \\\"x\\\"\",\"Configurações\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = detail::encodeEvent("/pm-agents", c.event, c.data, c.id);
    ASSERT_TRUE(pkt.ok()) << pkt.error().Message();
    EXPECT_EQ(*pkt, c.want);
  }
}

TEST(Packets, UnencodableDataIsDroppedOrReported) {
  auto sink = std::make_shared<CaptureSink>();
  auto client = quietClient(sink);
  nlohmann::ordered_json bad = {{"ratio", std::nan("")}};
  auto pkt = detail::encodeEvent("/pm-agents", "agent:x", bad, 0);
  ASSERT_FALSE(pkt.ok());
  EXPECT_EQ(pkt.error().Message(), "json: unsupported value: NaN");

  client->Send("agent:x", {{"v", {1.0, -INFINITY}}});
  EXPECT_TRUE(sink->Has("cannot encode event agent:x: json: unsupported value: -Inf — dropped"));

  // Encoding comes before the connection check, and the cause stays attached.
  auto err = client->SendCtx(base::Context(), "agent:x", bad);
  EXPECT_EQ(err.Message(), "encode event agent:x: json: unsupported value: NaN");
  EXPECT_FALSE(base::Is(err, ErrNotConnected));
}

// Each frame as the reader rules read it, and what the client then does
// with it when nobody waits for an acknowledgement.
TEST(Packets, ReaderRules) {
  using Kind = detail::Inbound::Kind;
  struct Call {
    std::string name, data;
    bool operator==(const Call&) const = default;
  };
  auto in = [](Kind k, std::string name = "", std::string data = "", uint64_t id = 0, std::string body = "") {
    return detail::Inbound{k, std::move(name), std::move(data), id, std::move(body)};
  };
  auto malformedEvent = [&](std::string body) { return in(Kind::MalformedEvent, "", "", 0, std::move(body)); };
  auto malformedAck = [&](std::string body) { return in(Kind::MalformedAck, "", "", 0, std::move(body)); };
  auto ack = [&](uint64_t id, std::string data) { return in(Kind::Ack, "", std::move(data), id); };
  const detail::Inbound ignore = in(Kind::Ignore);
  struct Case {
    const char* frame;
    detail::Inbound want;
    std::vector<Call> calls;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      // Engine.IO packets and Socket.IO packets other than events and acks.
      {"2", in(Kind::Ping), {}, {}},
      {"3", ignore, {}, {}},
      {R"(0{"sid":"x","pingInterval":25000})", ignore, {}, {}},
      {"6", ignore, {}, {}},
      {"1", ignore, {}, {}},
      {"22", ignore, {}, {}},
      {"", ignore, {}, {}},
      {"4", ignore, {}, {}},
      {"40/pm-agents,", ignore, {}, {}},
      {"41/pm-agents,", ignore, {}, {}},
      {R"(44/pm-agents,{"message":"x"})", ignore, {}, {}},
      {R"(451-/pm-agents,["x",{"_placeholder":true,"num":0}])", ignore, {}, {}},
      // Events.
      {R"(42/pm-agents,["agent:command",{"id":"c1","type":"scan"}])",
       in(Kind::Event, "agent:command", R"({"id":"c1","type":"scan"})"),
       {{"agent:command", R"({"id":"c1","type":"scan"})"}},
       {}},
      {R"(42["agent:command",{"a":1}])",
       in(Kind::Event, "agent:command", R"({"a":1})"),
       {{"agent:command", R"({"a":1})"}},
       {}},
      {R"(42/pm-agents,["agent:ping"])", in(Kind::Event, "agent:ping"), {{"agent:ping", ""}}, {}},
      {R"(42/pm-agents,[ "a" , {"x" : [1, "]"]} , "extra"])",
       in(Kind::Event, "a", R"({"x" : [1, "]"]})"),
       {{"a", R"({"x" : [1, "]"]})"}},
       {}},
      {R"(42/other,["agent:command",{}])", ignore, {}, {}},
      {R"(42/pm-agents-x,["agent:command",{}])", ignore, {}, {}},
      {R"(42/pm-agents,[1,{}])", ignore, {}, {}},
      {R"(42/pm-agents,[])", malformedEvent("[]"), {}, {"malformed event: []"}},
      {R"(42/pm-agents,5["agent:command",{}])",
       malformedEvent(R"(5["agent:command",{}])"),
       {},
       {R"(malformed event: 5["agent:command",{}])"}},
      {R"(42/pm-agents,{"a":1})", malformedEvent(R"({"a":1})"), {}, {R"(malformed event: {"a":1})"}},
      {R"(42/pm-agents,["a",)", malformedEvent(R"(["a",)"), {}, {R"(malformed event: ["a",)"}},
      {"42", malformedEvent(""), {}, {"malformed event: "}},
      // Acknowledgements; nobody waits for these.
      {R"(43/pm-agents,12["ok"])", ack(12, R"("ok")"), {}, {"ack 12 arrived with nobody waiting — ignored"}},
      {"43/pm-agents,12[]", ack(12, ""), {}, {"ack 12 arrived with nobody waiting — ignored"}},
      {R"(43/pm-agents,12[{"a":1},2])", ack(12, R"({"a":1})"), {}, {"ack 12 arrived with nobody waiting — ignored"}},
      {R"(4312["ok"])", ack(12, R"("ok")"), {}, {"ack 12 arrived with nobody waiting — ignored"}},
      {R"(43/other,12["ok"])", ignore, {}, {}},
      {R"(43/pm-agents,["ok"])", malformedAck(R"(["ok"])"), {}, {R"(malformed ack: ["ok"])"}},
      {R"(43/pm-agents,18446744073709551616["ok"])",
       malformedAck(R"(18446744073709551616["ok"])"),
       {},
       {R"(malformed ack: 18446744073709551616["ok"])"}},
      {"43/pm-agents,12", malformedAck("12"), {}, {"malformed ack: 12"}},
      {"43", malformedAck(""), {}, {"malformed ack: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(detail::parseFrame(c.frame, "/pm-agents"), c.want);
    auto sink = std::make_shared<CaptureSink>();
    std::vector<Call> calls;
    auto client = quietClient(sink, [&](const std::string& n, std::string d) { calls.push_back({n, d}); });
    ClientAccess::handleRaw(*client, c.frame);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sink->Lines(), c.logs);
  }
}

TEST(Packets, ParseAckBodies) {
  struct Case {
    const char* body;
    bool ok;
    uint64_t id;
    std::vector<std::string> values;
    const char* err;
  };
  const Case cases[] = {
      {R"(12["ok"])", true, 12, {R"("ok")"}, ""},
      {"7[]", true, 7, {}, ""},
      {R"(5[1, {"a":[2,"]"]} ,"x" ,null])", true, 5, {"1", R"({"a":[2,"]"]})", R"("x")", "null"}, ""},
      {"18446744073709551615[]", true, 18446744073709551615ull, {}, ""},
      {"", false, 0, {}, "ack without id"},
      {"[1]", false, 0, {}, "ack without id"},
      {"18446744073709551616[]",
       false,
       0,
       {},
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"5", false, 0, {}, "unexpected end of JSON input"},
      {"5{}", false, 0, {}, "json: cannot unmarshal object into an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ack = detail::parseAck(c.body);
    ASSERT_EQ(ack.ok(), c.ok) << (ack ? "" : ack.error().Message());
    if (c.ok) {
      EXPECT_EQ(ack->id, c.id);
      EXPECT_EQ(ack->values, c.values);
    } else {
      EXPECT_EQ(ack.error().Message(), c.err);
    }
  }
  EXPECT_FALSE(detail::parseAck("5[1,]").ok());
}

TEST(Packets, HandshakeAnswers) {
  const base::Error broken = base::New("broken pipe");
  struct Case {
    const char* name;
    std::deque<std::string> frames;
    std::vector<std::string> written;
    const char* err;    // "" for success
    int failWrite = 0;  // the write that fails with `broken` (1 for the first), 0 for none
  };
  const std::vector<std::string> connect = {"40/pm-agents,"};
  const std::vector<std::string> onePong = {"40/pm-agents,", "3"};
  const Case cases[] = {
      {"confirmation with a payload", {R"(0{"sid":"a"})", R"(40/pm-agents,{"sid":"b"})"}, connect, ""},
      {"confirmation ending at the comma", {"0{}", "40/pm-agents,"}, connect, ""},
      {"bare 40", {"0{}", "40"}, connect, "unexpected namespace response: 40"},
      {"other namespace", {"0{}", "40/other,"}, connect, "unexpected namespace response: 40/other,"},
      {"longer namespace", {"0{}", "40/pm-agents-x,"}, connect, "unexpected namespace response: 40/pm-agents-x,"},
      {"refusal with message",
       {"0{}", R"(44/pm-agents,{"message":"Invalid namespace"})"},
       connect,
       R"(namespace connect rejected: 44/pm-agents,{"message":"Invalid namespace"})"},
      {"ping answered before the confirmation", {"0{}", "2", "40/pm-agents,"}, onePong, ""},
      {"two pings", {"0{}", "2", "2", "40/pm-agents,"}, {"40/pm-agents,", "3", "3"}, ""},
      {"ping then refusal", {"0{}", "2", "44/pm-agents,"}, onePong, "namespace connect rejected: 44/pm-agents,"},
      {"ping then another packet", {"0{}", "2", "6"}, onePong, "unexpected namespace response: 6"},
      {"pong is not a ping", {"0{}", "3"}, connect, "unexpected namespace response: 3"},
      {"ping then nothing", {"0{}", "2"}, onePong, "read namespace confirm: EOF"},
      {"pong cannot be written", {"0{}", "2", "40/pm-agents,"}, onePong, "send pong: broken pipe", 2},
      {"not an open packet", {"40/pm-agents,"}, {}, "expected EIO open packet, got: 40/pm-agents,"},
      {"empty first frame", {""}, {}, "expected EIO open packet, got: "},
      {"no open packet", {}, {}, "read EIO open: EOF"},
      {"no confirmation", {"0{}"}, connect, "read namespace confirm: EOF"},
      {"write fails", {"0{}"}, connect, "send namespace connect: broken pipe", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CaptureSink>();
    ScriptedConn conn(c.frames);
    int writes = 0;
    conn.onWrite = [&](std::string_view) { return ++writes == c.failWrite ? broken : base::Error(); };
    auto err = detail::handshake(conn, "/pm-agents", 10s, base::Logger("[ws] ", sink));
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(conn.Written(), c.written);
    if (!c.frames.empty() && !c.frames[0].empty() && c.frames[0][0] == '0') {
      EXPECT_TRUE(sink->Has("EIO open: " + c.frames[0]));
    }
    EXPECT_EQ(sink->Has("namespace connected: /pm-agents"), *c.err == '\0');
  }
  // %w keeps the cause inspectable.
  base::Logger quiet("[ws] ", std::make_shared<CaptureSink>());
  ScriptedConn conn({"0{}"});
  conn.onWrite = [&](std::string_view) { return broken; };
  EXPECT_TRUE(base::Is(detail::handshake(conn, "/pm-agents", 10s, quiet), broken));
  ScriptedConn silent({});
  EXPECT_TRUE(base::Is(detail::handshake(silent, "/pm-agents", 10s, quiet), silent.readErr));
}

// Pings do not stretch the wait for the namespace answer beyond its limit.
TEST(Packets, HandshakePingsWithinTheLimit) {
  base::Clock::time_point now{};
  ScriptedConn conn({"0{}", "2", "2", "2", "2"});
  int reads = 0;
  conn.onRead = [&] {
    if (++reads > 1) now += 4s;  // each wait for the answer takes 4 s
  };
  base::Logger quiet("[ws] ", std::make_shared<CaptureSink>());
  auto err = detail::handshake(conn, "/pm-agents", 10s, quiet, [&] { return now; });
  EXPECT_EQ(err.Message(), "read namespace confirm: i/o timeout");
  // The open packet, then the answer with what is left of the 10 s.
  EXPECT_EQ(conn.ReadLimits(), (std::vector<base::Duration>{10s, 10s, 6s, 2s}));
  EXPECT_EQ(conn.Written(), (std::vector<std::string>{"40/pm-agents,", "3", "3"}));
}

TEST(Packets, NotConnectedFailsAtOnce) {
  auto client = quietClient(nullptr);
  EXPECT_EQ(client->SendCtx(base::Context(), "agent:x", 1), ErrNotConnected);
  auto ack = client->SendAck(base::Context(), "agent:x", 1);
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error(), ErrNotConnected);
  EXPECT_EQ(ack.error().Message(), "ws: not connected");
  EXPECT_FALSE(client->IsConnected());
}

TEST(Dial, ParseURL) {
  struct Case {
    const char* url;
    const char* err;  // "" when it parses
    bool tls = false;
    const char* host = "";
    const char* port = "";
    const char* hostHeader = "";
    const char* target = "";
  };
  const Case cases[] = {
      {"ws://127.0.0.1:30001/socket.io/?EIO=4&transport=websocket", "", false, "127.0.0.1", "30001", "127.0.0.1:30001",
       "/socket.io/?EIO=4&transport=websocket"},
      {"wss://srv.example.com/base/socket.io/?EIO=4#frag", "", true, "srv.example.com", "443", "srv.example.com",
       "/base/socket.io/?EIO=4"},
      {"WS://[::1]:8080?x=1", "", false, "::1", "8080", "[::1]:8080", "/?x=1"},
      {"ws://h.example", "", false, "h.example", "80", "h.example", "/"},
      {"http://h.example/", "malformed ws or wss URL"},
      {"ws://user:pw@h.example/", "malformed ws or wss URL"},
      {"ws:///path", "malformed ws or wss URL"},
      {"ws://h.example:http/", R"(invalid port "http" after host)"},
      {"ws://h.example/\n", "net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = detail::parseURL(c.url);
    if (*c.err) {
      ASSERT_FALSE(ep.ok());
      EXPECT_EQ(ep.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    EXPECT_EQ(ep->tls, c.tls);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->hostHeader, c.hostHeader);
    EXPECT_EQ(ep->target, c.target);
  }
}

TEST(Dial, ProxyFromEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    const char* url;
    const char* want;  // "host:port auth", "" for direct, "!error" for an error
  };
  const Case cases[] = {
      {"no proxy set", {}, "ws://srv.example.com/", ""},
      {"http_proxy for ws", {{"http_proxy", "http://proxy.lan:3128"}}, "ws://srv.example.com/", "proxy.lan:3128"},
      {"upper case first",
       {{"HTTP_PROXY", "http://upper.lan:1"}, {"http_proxy", "http://lower.lan:2"}},
       "ws://srv.example.com/",
       "upper.lan:1"},
      {"http_proxy is not for wss", {{"http_proxy", "http://proxy.lan:3128"}}, "wss://srv.example.com/", ""},
      {"https_proxy for wss", {{"https_proxy", "http://proxy.lan:3128"}}, "wss://srv.example.com/", "proxy.lan:3128"},
      {"address without scheme", {{"http_proxy", "proxy.lan:8080"}}, "ws://srv.example.com/", "proxy.lan:8080"},
      {"default port", {{"http_proxy", "http://proxy.lan/"}}, "ws://srv.example.com/", "proxy.lan:80"},
      {"credentials",
       {{"http_proxy", "http://user:p%40ss@proxy.lan:8080"}},
       "ws://srv.example.com/",
       "proxy.lan:8080 Basic dXNlcjpwQHNz"},
      {"localhost is direct", {{"http_proxy", "http://proxy.lan:1"}}, "ws://localhost:8080/", ""},
      {"loopback is direct", {{"http_proxy", "http://proxy.lan:1"}}, "ws://127.0.0.5:8080/", ""},
      {"IPv6 loopback is direct", {{"http_proxy", "http://proxy.lan:1"}}, "ws://[::1]:8080/", ""},
      {"no_proxy *", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "*"}}, "ws://srv.example.com/", ""},
      {"no_proxy domain",
       {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "x.org, example.com"}},
       "ws://srv.example.com/",
       ""},
      {"no_proxy domain itself", {{"http_proxy", "proxy.lan:1"}, {"NO_PROXY", "example.com"}}, "ws://example.com/", ""},
      {"no_proxy is not a substring",
       {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "example.com"}},
       "ws://notexample.com/",
       "proxy.lan:1"},
      {"no_proxy leading dot spares the domain itself",
       {{"http_proxy", "proxy.lan:1"}, {"no_proxy", ".example.com"}},
       "ws://example.com/",
       "proxy.lan:1"},
      {"no_proxy leading dot",
       {{"http_proxy", "proxy.lan:1"}, {"no_proxy", ".example.com"}},
       "ws://a.example.com/",
       ""},
      {"no_proxy with port",
       {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "example.com:8443"}},
       "ws://example.com:8443/",
       ""},
      {"no_proxy other port",
       {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "example.com:8443"}},
       "ws://example.com/",
       "proxy.lan:1"},
      {"no_proxy CIDR", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "10.0.0.0/8"}}, "ws://10.1.2.3/", ""},
      {"no_proxy CIDR miss",
       {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "10.0.0.0/8"}},
       "ws://11.0.0.1/",
       "proxy.lan:1"},
      {"no_proxy IP", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "192.168.1.10"}}, "ws://192.168.1.10:81/", ""},
      {"unsupported proxy scheme",
       {{"http_proxy", "socks5://proxy.lan:1080"}},
       "ws://srv.example.com/",
       R"(!proxy: scheme "socks5" is not supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ep = detail::parseURL(c.url);
    ASSERT_TRUE(ep.ok());
    auto proxy = detail::proxyFor(*ep, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    if (c.want[0] == '!') {
      ASSERT_FALSE(proxy.ok());
      EXPECT_EQ(proxy.error().Message(), c.want + 1);
      continue;
    }
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    std::string got;
    if (*proxy) {
      got = (*proxy)->host + ":" + (*proxy)->port;
      if (!(*proxy)->authorization.empty()) got += " " + (*proxy)->authorization;
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace corvane::ws
