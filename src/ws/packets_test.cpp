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
    auto client = quietClient(nullptr, nullptr, c.server);
    EXPECT_EQ(ClientAccess::buildURL(*client), c.want);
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
  auto client = quietClient(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = ClientAccess::encodeEvent(*client, c.event, c.data, c.id);
    ASSERT_TRUE(pkt.ok()) << pkt.error().Message();
    EXPECT_EQ(*pkt, c.want);
  }
}

TEST(Packets, UnencodableDataIsDroppedOrReported) {
  auto sink = std::make_shared<CaptureSink>();
  auto client = quietClient(sink);
  nlohmann::ordered_json bad = {{"ratio", std::nan("")}};
  auto pkt = ClientAccess::encodeEvent(*client, "agent:x", bad, 0);
  ASSERT_FALSE(pkt.ok());
  EXPECT_EQ(pkt.error().Message(), "json: unsupported value: NaN");

  client->Send("agent:x", {{"v", {1.0, -INFINITY}}});
  EXPECT_TRUE(sink->Has("cannot encode event agent:x: json: unsupported value: -Inf — dropped"));

  // Encoding comes before the connection check, and the cause stays attached.
  auto err = client->SendCtx(base::Context(), "agent:x", bad);
  EXPECT_EQ(err.Message(), "encode event agent:x: json: unsupported value: NaN");
  EXPECT_FALSE(base::Is(err, ErrNotConnected));
}

TEST(Packets, ReaderRulesForEventsAndControlPackets) {
  struct Call {
    std::string name, data;
    bool operator==(const Call&) const = default;
  };
  struct Case {
    const char* frame;
    std::vector<Call> calls;
    std::vector<std::string> logs;
    bool pong = false;
  };
  const Case cases[] = {
      {"2", {}, {}, true},
      {"3", {}, {}},
      {R"(0{"sid":"x","pingInterval":25000})", {}, {}},
      {"6", {}, {}},
      {"1", {}, {}},
      {"", {}, {}},
      {"4", {}, {}},
      {"40/pm-agents,", {}, {}},
      {"41/pm-agents,", {}, {}},
      {R"(44/pm-agents,{"message":"x"})", {}, {}},
      {R"(451-/pm-agents,["x",{"_placeholder":true,"num":0}])", {}, {}},
      {R"(42/pm-agents,["agent:command",{"id":"c1","type":"scan"}])", {{"agent:command", R"({"id":"c1","type":"scan"})"}}, {}},
      {R"(42["agent:command",{"a":1}])", {{"agent:command", R"({"a":1})"}}, {}},
      {R"(42/pm-agents,["agent:ping"])", {{"agent:ping", ""}}, {}},
      {R"(42/pm-agents,[ "a" , {"x" : [1, "]"]} , "extra"])", {{"a", R"({"x" : [1, "]"]})"}}, {}},
      {R"(42/other,["agent:command",{}])", {}, {}},
      {R"(42/pm-agents,[1,{}])", {}, {}},
      {R"(42/pm-agents,[])", {}, {"malformed event: []"}},
      {R"(42/pm-agents,5["agent:command",{}])", {}, {R"(malformed event: 5["agent:command",{}])"}},
      {R"(42/pm-agents,{"a":1})", {}, {R"(malformed event: {"a":1})"}},
      {R"(42/pm-agents,["a",)", {}, {R"(malformed event: ["a",)"}},
      {"42", {}, {"malformed event: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto sink = std::make_shared<CaptureSink>();
    std::vector<Call> calls;
    auto client = quietClient(sink, [&](const std::string& n, std::string d) { calls.push_back({n, d}); });
    ClientAccess::handleRaw(*client, c.frame);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sink->Lines(), c.logs);
    EXPECT_EQ(ClientAccess::pongPending(*client), c.pong);
  }
}

TEST(Packets, TwoPingsOweOnePong) {
  auto client = quietClient(nullptr);
  ClientAccess::handleRaw(*client, "2");
  ClientAccess::handleRaw(*client, "2");
  EXPECT_TRUE(ClientAccess::pongPending(*client));
}

TEST(Packets, AcknowledgementsReachTheirWaiter) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool delivered;
    std::string data;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"string value keeps its quotes", {R"(43/pm-agents,12["ok"])"}, true, R"("ok")", {}},
      {"empty array delivers no value", {"43/pm-agents,12[]"}, true, "", {}},
      {"only the first value", {R"(43/pm-agents,12[{"a":1},2])"}, true, R"({"a":1})", {}},
      {"without namespace", {R"(4312["ok"])"}, true, R"("ok")", {}},
      {"another namespace is ignored", {R"(43/other,12["ok"])"}, false, "", {}},
      {"second ack for one id is dropped", {R"(43/pm-agents,12["first"])", R"(43/pm-agents,12["second"])"}, true,
       R"("first")", {}},
      {"no id", {R"(43/pm-agents,["ok"])"}, false, "", {R"(malformed ack: ["ok"])"}},
      {"id beyond 64 bits", {R"(43/pm-agents,18446744073709551616["ok"])"}, false, "",
       {R"(malformed ack: 18446744073709551616["ok"])"}},
      {"id without array", {"43/pm-agents,12"}, false, "", {"malformed ack: 12"}},
      {"empty body", {"43"}, false, "", {"malformed ack: "}},
      {"nobody waiting", {R"(43/pm-agents,13["ok"])"}, false, "", {"ack 13 arrived with nobody waiting — ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CaptureSink>();
    auto client = quietClient(sink);
    auto waiter = ClientAccess::addWaiter(*client, 12);
    for (const auto& f : c.frames) ClientAccess::handleRaw(*client, f);
    auto [delivered, data, err] = ClientAccess::waiterValue(*client, waiter);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(data, c.data);
    EXPECT_FALSE(err);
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
      {"18446744073709551616[]", false, 0, {},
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

// A connection that answers with scripted frames: the handshake's odd
// answers cannot be had from a real Socket.IO server.
class ScriptedConn : public detail::Conn {
 public:
  ScriptedConn(std::deque<std::string> frames, base::Error writeErr = {})
      : frames_(std::move(frames)), writeErr_(std::move(writeErr)) {}
  base::Result<std::string> Read(base::Duration) override {
    if (frames_.empty()) return readErr;
    auto f = frames_.front();
    frames_.pop_front();
    return f;
  }
  base::Error Write(detail::FrameKind, std::string_view bytes, base::Duration) override {
    written.emplace_back(bytes);
    return writeErr_;
  }
  void Shutdown(base::Duration) override {}
  void Close() override {}

  const base::Error readErr = base::New("EOF");
  std::vector<std::string> written;

 private:
  std::deque<std::string> frames_;
  base::Error writeErr_;
};

TEST(Packets, HandshakeAnswers) {
  const base::Error broken = base::New("broken pipe");
  struct Case {
    const char* name;
    std::deque<std::string> frames;
    base::Error writeErr;
    const char* err;  // "" for success
  };
  const Case cases[] = {
      {"confirmation with a payload", {R"(0{"sid":"a"})", R"(40/pm-agents,{"sid":"b"})"}, {}, ""},
      {"confirmation ending at the comma", {"0{}", "40/pm-agents,"}, {}, ""},
      {"bare 40", {"0{}", "40"}, {}, "unexpected namespace response: 40"},
      {"other namespace", {"0{}", "40/other,"}, {}, "unexpected namespace response: 40/other,"},
      {"refusal with message", {"0{}", R"(44/pm-agents,{"message":"Invalid namespace"})"}, {},
       R"(namespace connect rejected: 44/pm-agents,{"message":"Invalid namespace"})"},
      {"ping before the confirmation", {"0{}", "2"}, {}, "unexpected namespace response: 2"},
      {"not an open packet", {"40/pm-agents,"}, {}, "expected EIO open packet, got: 40/pm-agents,"},
      {"empty first frame", {""}, {}, "expected EIO open packet, got: "},
      {"no open packet", {}, {}, "read EIO open: EOF"},
      {"no confirmation", {"0{}"}, {}, "read namespace confirm: EOF"},
      {"write fails", {"0{}"}, broken, "send namespace connect: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<CaptureSink>();
    auto client = quietClient(sink);
    ScriptedConn conn(c.frames, c.writeErr);
    auto err = ClientAccess::handshake(*client, conn);
    EXPECT_EQ(err.Message(), c.err);
    if (!c.frames.empty() && !c.frames[0].empty() && c.frames[0][0] == '0') {
      EXPECT_EQ(conn.written, std::vector<std::string>{"40/pm-agents,"});
      EXPECT_TRUE(sink->Has("EIO open: " + c.frames[0]));
    }
    EXPECT_EQ(sink->Has("namespace connected: /pm-agents"), *c.err == '\0');
  }
  // %w keeps the cause inspectable.
  auto client = quietClient(nullptr);
  ScriptedConn conn({"0{}"}, broken);
  EXPECT_TRUE(base::Is(ClientAccess::handshake(*client, conn), broken));
  ScriptedConn silent({});
  EXPECT_TRUE(base::Is(ClientAccess::handshake(*client, silent), silent.readErr));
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
      {"upper case first", {{"HTTP_PROXY", "http://upper.lan:1"}, {"http_proxy", "http://lower.lan:2"}},
       "ws://srv.example.com/", "upper.lan:1"},
      {"http_proxy is not for wss", {{"http_proxy", "http://proxy.lan:3128"}}, "wss://srv.example.com/", ""},
      {"https_proxy for wss", {{"https_proxy", "http://proxy.lan:3128"}}, "wss://srv.example.com/",
       "proxy.lan:3128"},
      {"address without scheme", {{"http_proxy", "proxy.lan:8080"}}, "ws://srv.example.com/", "proxy.lan:8080"},
      {"default port", {{"http_proxy", "http://proxy.lan/"}}, "ws://srv.example.com/", "proxy.lan:80"},
      {"credentials", {{"http_proxy", "http://user:p%40ss@proxy.lan:8080"}}, "ws://srv.example.com/",
       "proxy.lan:8080 Basic dXNlcjpwQHNz"},
      {"localhost is direct", {{"http_proxy", "http://proxy.lan:1"}}, "ws://localhost:8080/", ""},
      {"loopback is direct", {{"http_proxy", "http://proxy.lan:1"}}, "ws://127.0.0.5:8080/", ""},
      {"IPv6 loopback is direct", {{"http_proxy", "http://proxy.lan:1"}}, "ws://[::1]:8080/", ""},
      {"no_proxy *", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "*"}}, "ws://srv.example.com/", ""},
      {"no_proxy domain", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "x.org, example.com"}},
       "ws://srv.example.com/", ""},
      {"no_proxy domain itself", {{"http_proxy", "proxy.lan:1"}, {"NO_PROXY", "example.com"}},
       "ws://example.com/", ""},
      {"no_proxy is not a substring", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "example.com"}},
       "ws://notexample.com/", "proxy.lan:1"},
      {"no_proxy leading dot spares the domain itself", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", ".example.com"}},
       "ws://example.com/", "proxy.lan:1"},
      {"no_proxy leading dot", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", ".example.com"}},
       "ws://a.example.com/", ""},
      {"no_proxy with port", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "example.com:8443"}},
       "ws://example.com:8443/", ""},
      {"no_proxy other port", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "example.com:8443"}},
       "ws://example.com/", "proxy.lan:1"},
      {"no_proxy CIDR", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "10.0.0.0/8"}}, "ws://10.1.2.3/", ""},
      {"no_proxy CIDR miss", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "10.0.0.0/8"}}, "ws://11.0.0.1/",
       "proxy.lan:1"},
      {"no_proxy IP", {{"http_proxy", "proxy.lan:1"}, {"no_proxy", "192.168.1.10"}}, "ws://192.168.1.10:81/", ""},
      {"unsupported proxy scheme", {{"http_proxy", "socks5://proxy.lan:1080"}}, "ws://srv.example.com/",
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
