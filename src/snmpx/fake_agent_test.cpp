// Agent behaviour that no real agent shows on demand, through the scripted
// fake agent: refused chunks, odd probe answers, walks that do not move
// forward, SETs that get no answer. Every test has an address of its own.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/text.h"
#include "snmpx/detail.h"
#include "snmpx/snmpx.h"
#include "testing/peers.h"

namespace corvane::snmpx {
namespace {

using namespace std::chrono_literals;

// Reads here are bounded by their time-outs alone.
const base::Context kCtx;
using testing::FakeSnmpAgent;
using Lines = std::vector<std::string>;

constexpr auto kWait = 400ms;       // per attempt, for answers that come
constexpr auto kShortWait = 150ms;  // per attempt, where the agent stays silent

const std::string kProbe = "1.3.6.1.2.1.1.1.0,1.3.6.1.2.1.1.2.0,1.3.6.1.2.1.1.3.0";

// The requests the agent logged since the last call.
class Log {
 public:
  explicit Log(const FakeSnmpAgent& a) : agent_(a) {}
  Lines New() {
    Lines all = agent_.Requests();
    Lines out(all.begin() + std::min(seen_, all.size()), all.end());
    seen_ = all.size();
    return out;
  }

 private:
  const FakeSnmpAgent& agent_;
  size_t seen_ = 0;
};

std::vector<std::string> NamesOf(const std::vector<VarBind>& vbs) {
  std::vector<std::string> out;
  for (const VarBind& vb : vbs) out.push_back(vb.Name);
  return out;
}

std::unique_ptr<Session> Open(const char* ip, Dialect d, base::Duration wait = kWait) {
  auto s = detail::newSession(ip, d, wait);
  EXPECT_TRUE(s) << ip;
  return s;
}

TEST(GetV1, AsksAgainWithoutTheObjectTheAgentNamed) {
  FakeSnmpAgent agent("127.0.0.103", R"({
    "dialects": ["v1/public"],
    "mib": [["1.3.6.1.4.1.7.1.0", "octets", "one"], ["1.3.6.1.4.1.7.3.0", "integer", 3]]})");
  Log log(agent);
  auto s = Open("127.0.0.103", {0, "public"});
  ASSERT_TRUE(s);
  auto got = *Get(kCtx, *s, {"1.3.6.1.4.1.7.1.0", ".1.3.6.1.4.1.7.2.0", "1.3.6.1.4.1.7.3.0"});
  EXPECT_EQ(NamesOf(got), (Lines{".1.3.6.1.4.1.7.1.0", ".1.3.6.1.4.1.7.3.0"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Bytes, "one");
  EXPECT_EQ(got[1].Int, 3);
  EXPECT_EQ(log.New(), (Lines{"get v1 public 1.3.6.1.4.1.7.1.0,1.3.6.1.4.1.7.2.0,1.3.6.1.4.1.7.3.0",
                              "get v1 public 1.3.6.1.4.1.7.1.0,1.3.6.1.4.1.7.3.0"}));
}

// One agent serves every case: each rule matches only its own request list.
TEST(GetV1, RefusalsWithoutAUsableIndexAndOtherErrors) {
  FakeSnmpAgent agent("127.0.0.104", R"({
    "dialects": ["v1/public"],
    "mib": [["1.3.6.1.4.1.7.1.0", "octets", "a"], ["1.3.6.1.4.1.7.3.0", "octets", "c"],
            ["1.3.6.1.4.1.8.1.0", "octets", "a"], ["1.3.6.1.4.1.8.3.0", "octets", "c"],
            ["1.3.6.1.4.1.9.1.0", "octets", "a"], ["1.3.6.1.4.1.9.2.0", "octets", "b"]],
    "rules": [
      {"oids": ["1.3.6.1.4.1.7.1.0", "1.3.6.1.4.1.7.2.0", "1.3.6.1.4.1.7.3.0"],
       "reply": {"error_status": 2, "error_index": 0}},
      {"oids": ["1.3.6.1.4.1.8.1.0", "1.3.6.1.4.1.8.2.0", "1.3.6.1.4.1.8.3.0"],
       "reply": {"error_status": 2, "error_index": 4}},
      {"oids": ["1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.2.0"], "reply": {"error_status": 1}},
      {"oids": ["1.3.6.1.4.1.9.2.0", "1.3.6.1.4.1.9.1.0"], "reply": {"error_status": 5, "error_index": 1}},
      {"oids": ["1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.3.0"], "reply": "drop"}]})");
  Log log(agent);
  auto s = Open("127.0.0.104", {0, "public"}, kShortWait);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    int arc;
    std::vector<int> objects;
    Lines wantNames;
    size_t wantRequests;
  };
  const Case cases[] = {
      {"error-index 0: one request per object", 7, {1, 2, 3}, {".1.3.6.1.4.1.7.1.0", ".1.3.6.1.4.1.7.3.0"}, 4},
      {"error-index beyond the list: one per object", 8, {1, 2, 3}, {".1.3.6.1.4.1.8.1.0", ".1.3.6.1.4.1.8.3.0"}, 4},
      {"tooBig yields nothing", 9, {1, 2}, {}, 1},
      {"genErr yields nothing", 9, {2, 1}, {}, 1},
      {"no answer yields nothing", 9, {1, 3}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> oids;
    std::string list;
    for (int o : c.objects) {
      oids.push_back("1.3.6.1.4.1." + std::to_string(c.arc) + "." + std::to_string(o) + ".0");
      list += (list.empty() ? "" : ",") + oids.back();
    }
    EXPECT_EQ(NamesOf(*Get(kCtx, *s, oids)), c.wantNames);
    Lines reqs = log.New();
    ASSERT_EQ(reqs.size(), c.wantRequests) << ::testing::PrintToString(reqs);
    EXPECT_EQ(reqs[0], "get v1 public " + list);
    for (size_t i = 1; c.wantRequests == 4 && i < reqs.size(); ++i) EXPECT_EQ(reqs[i], "get v1 public " + oids[i - 1]);
  }
}

TEST(GetV2c, ChunkRulesAndPerObjectFallback) {
  FakeSnmpAgent agent("127.0.0.105", R"({
    "dialects": ["v2c/public"],
    "mib": [["1.3.6.1.4.1.7.1.0", "octets", "a"], ["1.3.6.1.4.1.7.2.0", "octets", "b"],
            ["1.3.6.1.4.1.8.1.0", "octets", "a"], ["1.3.6.1.4.1.8.2.0", "octets", "b"]],
    "rules": [
      {"oids": ["1.3.6.1.4.1.7.1.0", "1.3.6.1.4.1.7.2.0"], "reply": {"error_status": 2, "error_index": 1}},
      {"oids": ["1.3.6.1.4.1.8.1.0", "1.3.6.1.4.1.8.2.0"],
       "reply": {"error_status": 5, "error_index": 2,
                 "varbinds": [["1.3.6.1.4.1.8.1.0", "octets", "kept"], ["1.3.6.1.4.1.8.2.0", "null"]]}},
      {"oids": ["1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.2.0"],
       "reply": {"varbinds": [["1.3.6.1.4.1.9.1.0", "nosuchinstance"], ["1.3.6.1.4.1.9.2.0", "null"]]}},
      {"oids": ["1.3.6.1.4.1.9.2.0"], "reply": {"error_status": 5, "error_index": 1}},
      {"oids": ["1.3.6.1.4.1.9.3.0"], "reply": "drop"}]})");
  Log log(agent);
  auto s = Open("127.0.0.105", {1, "public"}, kShortWait);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    Lines oids;
    Lines wantNames;
    std::vector<uint8_t> wantTypes;
    Lines wantRequests;  // OID lists, in order
  };
  const Case cases[] = {
      {"one missing object is kept as noSuchObject",
       {"1.3.6.1.4.1.5.1.0"},
       {".1.3.6.1.4.1.5.1.0"},
       {asn::NoSuchObject},
       {"1.3.6.1.4.1.5.1.0"}},
      {"two empty bindings are read again one by one",
       {"1.3.6.1.4.1.5.1.0", "1.3.6.1.4.1.5.2.0"},
       {".1.3.6.1.4.1.5.1.0", ".1.3.6.1.4.1.5.2.0"},
       {asn::NoSuchObject, asn::NoSuchObject},
       {"1.3.6.1.4.1.5.1.0,1.3.6.1.4.1.5.2.0", "1.3.6.1.4.1.5.1.0", "1.3.6.1.4.1.5.2.0"}},
      {"noSuchName leads to one request per object",
       {"1.3.6.1.4.1.7.1.0", "1.3.6.1.4.1.7.2.0"},
       {".1.3.6.1.4.1.7.1.0", ".1.3.6.1.4.1.7.2.0"},
       {asn::OctetString, asn::OctetString},
       {"1.3.6.1.4.1.7.1.0,1.3.6.1.4.1.7.2.0", "1.3.6.1.4.1.7.1.0", "1.3.6.1.4.1.7.2.0"}},
      {"any other error-status keeps the bindings as they are",
       {"1.3.6.1.4.1.8.1.0", "1.3.6.1.4.1.8.2.0"},
       {".1.3.6.1.4.1.8.1.0", ".1.3.6.1.4.1.8.2.0"},
       {asn::OctetString, asn::Null},
       {"1.3.6.1.4.1.8.1.0,1.3.6.1.4.1.8.2.0"}},
      {"in the fallback only clean answers count",
       {"1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.2.0"},
       {".1.3.6.1.4.1.9.1.0"},
       {asn::NoSuchObject},
       {"1.3.6.1.4.1.9.1.0,1.3.6.1.4.1.9.2.0", "1.3.6.1.4.1.9.1.0", "1.3.6.1.4.1.9.2.0"}},
      {"no answer yields nothing", {"1.3.6.1.4.1.9.3.0"}, {}, {}, {"1.3.6.1.4.1.9.3.0", "1.3.6.1.4.1.9.3.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = *Get(kCtx, *s, c.oids);
    EXPECT_EQ(NamesOf(got), c.wantNames);
    std::vector<uint8_t> types;
    for (const VarBind& vb : got) types.push_back(vb.Type);
    EXPECT_EQ(types, c.wantTypes);
    Lines want;
    for (const auto& l : c.wantRequests) want.push_back("get v2c public " + l);
    EXPECT_EQ(log.New(), want);
  }
}

TEST(Get, SixtyOneObjectsTakeTwoRequestsOfSixtyAndOne) {
  std::string mib;
  std::vector<std::string> oids;
  for (int i = 1; i <= 61; ++i) {
    oids.push_back("1.3.6.1.4.1.7." + std::to_string(i) + ".0");
    mib += (i > 1 ? "," : "") + std::string("[\"") + oids.back() + "\", \"integer\", " + std::to_string(i) + "]";
  }
  FakeSnmpAgent agent("127.0.0.106", R"({"dialects": ["v2c/public", "v1/public"], "mib": [)" + mib + "]}");
  for (uint8_t version : {1, 0}) {
    SCOPED_TRACE(version ? "v2c" : "v1");
    Log log(agent);
    log.New();
    auto s = Open("127.0.0.106", {version, "public"});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->MaxOids(), 60);
    EXPECT_TRUE(Get(kCtx, *s, {})->empty());
    EXPECT_TRUE(log.New().empty()) << "an empty list sends nothing";
    // Texts that are not numeric OIDs are skipped, not sent.
    std::vector<std::string> asked = oids;
    asked.insert(asked.begin() + 10, "sysDescr.0");
    auto got = *Get(kCtx, *s, asked);
    ASSERT_EQ(got.size(), 61u);
    for (int i = 0; i < 61; ++i) EXPECT_EQ(got[i].Int, i + 1);
    Lines reqs = log.New();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(std::count(reqs[0].begin(), reqs[0].end(), ',') + 1, 60);
    EXPECT_EQ(reqs[1], std::string("get ") + (version ? "v2c" : "v1") + " public 1.3.6.1.4.1.7.61.0");
  }
}

TEST(Session, SettingsChangeTheRequestsThatFollow) {
  // The agent drops the first three tries of one GET.
  FakeSnmpAgent agent("127.0.0.115", R"({"dialects": ["v2c/public"],
    "mib": [["1.3.6.1.4.1.7.1.0", "integer", 1], ["1.3.6.1.4.1.7.2.0", "integer", 2],
            ["1.3.6.1.4.1.7.3.0", "integer", 3], ["1.3.6.1.4.1.7.4.0", "integer", 4],
            ["1.3.6.1.4.1.7.5.0", "integer", 5]],
    "rules": [{"pdu": "get", "first_oid": "1.3.6.1.4.1.7.9.0", "times": 3, "reply": "drop"}]})");
  Log log(agent);
  auto s = Open("127.0.0.115", {1, "public"}, kShortWait);
  ASSERT_TRUE(s);
  s->SetMaxOIDs(2);
  s->SetMaxOIDs(0);  // ignored
  EXPECT_EQ(s->MaxOids(), 2);
  auto got =
      *Get(kCtx, *s,
           {"1.3.6.1.4.1.7.1.0", "1.3.6.1.4.1.7.2.0", "1.3.6.1.4.1.7.3.0", "1.3.6.1.4.1.7.4.0", "1.3.6.1.4.1.7.5.0"});
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(log.New(),
            (Lines{"get v2c public 1.3.6.1.4.1.7.1.0,1.3.6.1.4.1.7.2.0",
                   "get v2c public 1.3.6.1.4.1.7.3.0,1.3.6.1.4.1.7.4.0", "get v2c public 1.3.6.1.4.1.7.5.0"}));

  // Two tries by default: both dropped. With three resends the fourth try
  // is answered (the object is missing: noSuchObject).
  EXPECT_TRUE(Get(kCtx, *s, {"1.3.6.1.4.1.7.9.0"})->empty());
  EXPECT_EQ(log.New().size(), 2u);
  s->SetRetries(3);
  s->SetTimeout(100ms);
  auto late = *Get(kCtx, *s, {"1.3.6.1.4.1.7.9.0"});
  EXPECT_EQ(log.New().size(), 2u) << "the third drop, then the answer";
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].Type, asn::NoSuchObject);
}

TEST(Negotiate, WhatCountsAsAnAnswerToTheProbe) {
  // Each case is a community of its own; the rules pick the answer.
  FakeSnmpAgent agent("127.0.0.107", R"({
    "mib": [["1.3.6.1.4.1.7.1.0", "integer", 1]],
    "rules": [
      {"community": "nulls", "reply": {}},
      {"community": "nosuchname", "version": "v2c", "reply": {"error_status": 2, "error_index": 0, "varbinds": []}},
      {"community": "none", "reply": {"varbinds": []}},
      {"community": "one", "version": "v2c",
       "reply": {"varbinds": [["1.3.6.1.2.1.1.1.0", "nosuchobject"], ["1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.7"],
                              ["1.3.6.1.2.1.1.3.0", "nosuchinstance"]]}},
      {"community": "exceptions", "version": "v2c",
       "reply": {"varbinds": [["1.3.6.1.2.1.1.1.0", "nosuchobject"], ["1.3.6.1.2.1.1.2.0", "nosuchinstance"],
                              ["1.3.6.1.2.1.1.3.0", "null"]]}},
      {"community": "exceptions", "version": "v1", "reply": {"error_status": 2, "error_index": 1}},
      {"community": "generr", "version": "v2c",
       "reply": {"error_status": 5, "error_index": 1,
                 "varbinds": [["1.3.6.1.2.1.1.1.0", "octets", "x"]]}}]})");
  Log log(agent);
  struct Case {
    const char* community;
    bool answersV2c;
  };
  const Case cases[] = {
      {"missing", false},     // the mib lacks all three: noSuchObject in v2c, noSuchName in v1
      {"nulls", false},       // three Nulls, error-status 0
      {"nosuchname", true},   // noSuchName without a single binding
      {"none", false},        // no bindings at all
      {"one", true},          // one usable binding is enough
      {"exceptions", false},  // noSuchObject, noSuchInstance, Null
      {"generr", true},       // other error-status values are not looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.community);
    detail::ResetDialectCache();
    const Ladder ladder{{1, c.community}, {0, c.community}};
    auto n = Negotiate(kCtx, "127.0.0.107", ladder, kWait);
    Lines reqs = log.New();
    const bool v1Answers = std::string(c.community) != "nulls" && std::string(c.community) != "none";
    if (c.answersV2c || v1Answers) {
      ASSERT_TRUE(n);
      EXPECT_EQ(n->dialect, (Dialect{uint8_t(c.answersV2c ? 1 : 0), c.community}));
      EXPECT_EQ(n->session->dialect(), n->dialect);
    } else {
      EXPECT_FALSE(n);
    }
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0], std::string("get v2c ") + c.community + " " + kProbe);
    EXPECT_EQ(reqs.size(), c.answersV2c ? 1u : 2u);
  }
}

TEST(Negotiate, RemembersTheWinnerAndTriesItFirst) {
  detail::ResetDialectCache();
  FakeSnmpAgent agent("127.0.0.108", R"({
    "dialects": ["v1/private"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"]]})");
  Log log(agent);
  const char* ip = "127.0.0.108";
  auto probes = [](std::initializer_list<const char*> dialects) {
    Lines out;
    for (const char* d : dialects) out.push_back(std::string("get ") + d + " " + kProbe);
    return out;
  };

  auto first = Negotiate(kCtx, ip, DefaultLadder, kShortWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dialect, (Dialect{0, "private"}));
  // Every silent rung is asked twice (one resend).
  EXPECT_EQ(log.New(),
            probes({"v2c public", "v2c public", "v1 public", "v1 public", "v2c private", "v2c private", "v1 private"}));
  EXPECT_EQ(detail::CachedDialect(ip), (Dialect{0, "private"}));

  EXPECT_TRUE(Negotiate(kCtx, ip, DefaultLadder, kShortWait));
  EXPECT_EQ(log.New(), probes({"v1 private"}));

  // V2CLadder pins v2c: the v1 winner is not tried first.
  EXPECT_TRUE(Negotiate(kCtx, ip, V2CLadder, kShortWait));
  EXPECT_EQ(log.New(),
            probes({"v2c public", "v2c public", "v2c private", "v2c private", "v1 public", "v1 public", "v1 private"}));

  // The winner leads even where the ladder lacks it.
  auto scan = Negotiate(kCtx, ip, ScanLadder, kShortWait);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->dialect, (Dialect{0, "private"}));
  EXPECT_EQ(log.New(), probes({"v1 private"}));

  // A failed negotiation leaves the winner in place.
  EXPECT_FALSE(Negotiate(kCtx, ip, Ladder{{1, "public"}, {1, "other"}}, kShortWait));
  EXPECT_EQ(detail::CachedDialect(ip), (Dialect{0, "private"}));
}

TEST(Set, NegotiatesWithoutTheCacheFromV2cPrivate) {
  detail::ResetDialectCache();
  FakeSnmpAgent agent("127.0.0.109", R"({
    "dialects": ["v1/private"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"], ["1.3.6.1.4.1.7.1.0", "integer", 42]]})");
  Log log(agent);
  VarBind vb;
  vb.Name = "1.3.6.1.4.1.7.1.0";
  vb.Type = asn::Integer;
  vb.Int = -7;
  SetOutcome out = Set(kCtx, "127.0.0.109", nullptr, kShortWait, vb);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.dialect, (Dialect{0, "private"}));
  EXPECT_EQ(log.New(), (Lines{"get v2c private " + kProbe, "get v2c private " + kProbe, "get v1 private " + kProbe,
                              "set v1 private 1.3.6.1.4.1.7.1.0"}));
  EXPECT_FALSE(detail::CachedDialect("127.0.0.109"));

  auto s = Open("127.0.0.109", {0, "private"});
  ASSERT_TRUE(s);
  auto got = *Get(kCtx, *s, {vb.Name});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Int, -7);

  // Nor is a cached winner consulted.
  detail::RememberDialect("127.0.0.109", {0, "private"});
  log.New();
  out = Set(kCtx, "127.0.0.109", &ScanLadder, kShortWait, vb);
  EXPECT_TRUE(base::Is(out.err, ErrNoResponse));
  EXPECT_EQ(out.dialect, Dialect{});
  EXPECT_EQ(log.New(), (Lines{"get v2c public " + kProbe, "get v2c public " + kProbe, "get v1 public " + kProbe,
                              "get v1 public " + kProbe}));
}

// The agent changes an object only for a binding of the object's own type,
// so a value that reads back proves type and encoding.
TEST(Set, SendsEveryTypeAsGiven) {
  FakeSnmpAgent agent("127.0.0.110", R"({
    "dialects": ["v2c/private"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"],
            ["1.3.6.1.4.1.7.1.0", "integer", 1], ["1.3.6.1.4.1.7.2.0", "octets", "old"],
            ["1.3.6.1.4.1.7.3.0", "oid", "1.3.6.1.4.1.1"], ["1.3.6.1.4.1.7.4.0", "ipaddress", "10.0.0.1"],
            ["1.3.6.1.4.1.7.5.0", "counter32", 1], ["1.3.6.1.4.1.7.6.0", "gauge32", 1],
            ["1.3.6.1.4.1.7.7.0", "timeticks", 1], ["1.3.6.1.4.1.7.8.0", "counter64", 1],
            ["1.3.6.1.4.1.7.9.0", "null"], ["1.3.6.1.4.1.7.10.0", "hex", "00"]]})");
  auto vb = [](int n, uint8_t type, int64_t i, uint64_t u, std::string bytes) {
    VarBind v;
    v.Name = ".1.3.6.1.4.1.7." + std::to_string(n) + ".0";
    v.Type = type;
    v.Int = i;
    v.Uint = u;
    v.Bytes = std::move(bytes);
    return v;
  };
  const VarBind cases[] = {
      vb(1, asn::Integer, -2147483648LL, 0, ""),
      vb(2, asn::OctetString, 0, 0,
         "Sala 3 - Configura\xc3\xa7\xc3\xb5"
         "es"),
      vb(3, asn::ObjectIdentifier, 0, 0, ".1.3.6.1.4.1.99999.1.4000"),
      vb(4, asn::IPAddress, 0, 0, "192.168.200.7"),
      vb(5, asn::Counter32, 0, 4294967295u, ""),
      vb(6, asn::Gauge32, 0, 123, ""),
      vb(7, asn::TimeTicks, 0, 8640123, ""),
      vb(8, asn::Counter64, 0, 0x123456789abcdef0ull, ""),
      vb(9, asn::Null, 0, 0, ""),
      vb(10, asn::OctetString, 0, 0, std::string("\x00\xff\x10", 3)),
  };
  for (const VarBind& c : cases) {
    SCOPED_TRACE(c.Name);
    SetOutcome out = Set(kCtx, "127.0.0.110", nullptr, kWait, c);
    EXPECT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.dialect, (Dialect{1, "private"}));
  }
  auto s = Open("127.0.0.110", {1, "private"});
  ASSERT_TRUE(s);
  std::vector<std::string> oids;
  for (const VarBind& c : cases) oids.push_back(c.Name);
  auto got = *Get(kCtx, *s, oids);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    EXPECT_EQ(got[i].Name, cases[i].Name);
    EXPECT_EQ(got[i].Type, cases[i].Type);
    EXPECT_EQ(got[i].Int, cases[i].Int);
    EXPECT_EQ(got[i].Uint, cases[i].Uint);
    EXPECT_EQ(got[i].Bytes, cases[i].Bytes);
  }
  // A binding of another type than the object's is refused: notWritable(17).
  SetOutcome refused = Set(kCtx, "127.0.0.110", nullptr, kWait, vb(1, asn::OctetString, 0, 0, "x"));
  const StatusError* st = base::As<StatusError>(refused.err);
  ASSERT_NE(st, nullptr) << refused.err.Message();
  EXPECT_EQ(st->Status, 17);
  EXPECT_EQ(st->Index, 1);
  EXPECT_EQ(refused.err.Message(), "snmpx: SET refused: NotWritable (index 1)");
  EXPECT_EQ(refused.dialect, (Dialect{1, "private"}));
}

TEST(Set, NoReplyTransportFailureAndRefusals) {
  FakeSnmpAgent agent("127.0.0.111", R"({
    "dialects": ["v2c/private"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"], ["1.3.6.1.4.1.7.1.0", "octets", "x"]],
    "rules": [
      {"pdu": "set", "first_oid": "1.3.6.1.4.1.7.2.0", "reply": "drop"},
      {"pdu": "set", "first_oid": "1.3.6.1.4.1.7.3.0", "reply": {"error_status": 30, "error_index": 2}}]})");
  Log log(agent);
  const Dialect winner{1, "private"};
  VarBind vb;
  vb.Type = asn::OctetString;

  vb.Name = "1.3.6.1.4.1.7.2.0";
  SetOutcome out = Set(kCtx, "127.0.0.111", nullptr, kShortWait, vb);
  EXPECT_TRUE(out.err == ErrNoReply) << out.err.Message();
  EXPECT_EQ(out.dialect, winner);
  EXPECT_EQ(log.New(), (Lines{"get v2c private " + kProbe, "set v2c private 1.3.6.1.4.1.7.2.0",
                              "set v2c private 1.3.6.1.4.1.7.2.0"}));

  // A message the library cannot send: the SET fails before the wire.
  vb.Name = "1.3.6.1.4.1.7.1.0";
  vb.Bytes = std::string(70000, 'a');
  out = Set(kCtx, "127.0.0.111", nullptr, kShortWait, vb);
  EXPECT_TRUE(base::Is(out.err, ErrNoReply)) << out.err.Message();
  EXPECT_NE(out.err, ErrNoReply);
  EXPECT_EQ(out.err.Message().rfind("snmpx: no reply to SET: ", 0), 0u) << out.err.Message();
  EXPECT_GT(out.err.Message().size(), std::string("snmpx: no reply to SET: ").size());
  EXPECT_EQ(out.dialect, winner);
  EXPECT_EQ(log.New(), (Lines{"get v2c private " + kProbe}));

  vb.Name = "1.3.6.1.4.1.7.3.0";
  vb.Bytes = "y";
  out = Set(kCtx, "127.0.0.111", nullptr, kShortWait, vb);
  EXPECT_EQ(out.err.Message(), "snmpx: SET refused: SNMPError(30) (index 2)");
  ASSERT_NE(base::As<StatusError>(out.err), nullptr);
  EXPECT_EQ(base::As<StatusError>(out.err)->Status, 30);
  EXPECT_FALSE(base::Is(out.err, ErrNoReply));

  // A binding that cannot be sent is refused before anything goes out.
  log.New();
  vb.Name = "enterprises.7.1.0";
  out = Set(kCtx, "127.0.0.111", nullptr, kShortWait, vb);
  EXPECT_EQ(out.err.Message(), "snmpx: invalid OID \"enterprises.7.1.0\"");
  EXPECT_EQ(out.dialect, Dialect{});
  EXPECT_TRUE(log.New().empty());
}

std::vector<std::string> WalkNames(Session& s, std::string_view root, base::Error* err) {
  std::vector<std::string> names;
  *err = Walk(kCtx, s, root, [&](const VarBind& vb) {
    names.push_back(vb.Name);
    return base::Error{};
  });
  return names;
}

TEST(Walk, EndsCleanlyAtTheEndOfTheSubtreeAndOfTheView) {
  FakeSnmpAgent agent("127.0.0.112", R"({
    "dialects": ["v2c/public", "v1/public"],
    "mib": [["1.3.6.1.4.1.7.1.0", "integer", 1], ["1.3.6.1.4.1.7.2.1", "integer", 2],
            ["1.3.6.1.4.1.7.2.2", "integer", 3], ["1.3.6.1.4.1.8.1.0", "integer", 4],
            ["1.3.6.1.4.1.9.1.0", "integer", 5]]})");
  Log log(agent);
  struct Case {
    const char* name;
    const char* root;
    Lines want;
  };
  const Case cases[] = {
      {"leaves the subtree", "1.3.6.1.4.1.7", {".1.3.6.1.4.1.7.1.0", ".1.3.6.1.4.1.7.2.1", ".1.3.6.1.4.1.7.2.2"}},
      {"a column", ".1.3.6.1.4.1.7.2", {".1.3.6.1.4.1.7.2.1", ".1.3.6.1.4.1.7.2.2"}},
      {"runs into the end of the view", "1.3.6.1.4.1.9", {".1.3.6.1.4.1.9.1.0"}},
      {"an instance with nothing below", "1.3.6.1.4.1.8.1.0", {".1.3.6.1.4.1.8.1.0"}},
      {"the last instance of the view", "1.3.6.1.4.1.9.1.0", {".1.3.6.1.4.1.9.1.0"}},
      {"nothing there", "1.3.6.1.4.1.7.3", {}},
      {"past the end", "1.3.6.1.4.1.10", {}},
  };
  for (uint8_t version : {1, 0}) {
    auto s = Open("127.0.0.112", {version, "public"});
    ASSERT_TRUE(s);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version ? "v2c: " : "v1: ") + c.name);
      base::Error err;
      EXPECT_EQ(WalkNames(*s, c.root, &err), c.want);
      EXPECT_FALSE(err) << err.Message();
    }
  }
  Lines reqs = log.New();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0], "getbulk v2c public 1.3.6.1.4.1.7 nr=0 mr=20");
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "getnext v1 public 1.3.6.1.4.1.7.2.1"), reqs.end());
}

TEST(Walk, ErrorsEndTheWalk) {
  FakeSnmpAgent agent("127.0.0.113", R"({
    "mib": [["1.3.6.1.4.1.7.1.0", "integer", 1], ["1.3.6.1.4.1.7.2.0", "integer", 2],
            ["1.3.6.1.4.1.7.3.0", "integer", 3]],
    "rules": [
      {"community": "repeat", "pdu": "getbulk",
       "reply": {"varbinds": [["1.3.6.1.4.1.7.1.0", "integer", 1], ["1.3.6.1.4.1.7.1.0", "integer", 1]]}},
      {"community": "repeat", "pdu": "getnext", "reply": {"varbinds": [["1.3.6.1.4.1.7.1.0", "integer", 1]]}},
      {"community": "back", "pdu": "getbulk",
       "reply": {"varbinds": [["1.3.6.1.4.1.7.2.0", "integer", 1], ["1.3.6.1.4.1.7.1.5", "integer", 1]]}},
      {"community": "generr", "pdu": "getbulk", "reply": {"error_status": 5, "error_index": 1}},
      {"community": "generr", "pdu": "getnext", "first_oid": "1.3.6.1.4.1.7.1.0",
       "reply": {"error_status": 5, "error_index": 1}},
      {"community": "nosuchname", "pdu": "getbulk", "reply": {"error_status": 2, "error_index": 1}},
      {"community": "silent", "pdu": "getbulk", "first_oid": "1.3.6.1.4.1.7",
       "reply": {"varbinds": [["1.3.6.1.4.1.7.1.0", "integer", 1]]}},
      {"community": "silent", "first_oid": "1.3.6.1.4.1.7.1.0", "reply": "drop"}]})");
  struct Case {
    const char* community;
    uint8_t version;
    Lines wantNames;
    std::string wantErr;  // "" for the time-out
  };
  const Case cases[] = {
      {"repeat",
       1,
       {".1.3.6.1.4.1.7.1.0"},
       "snmpx: walk .1.3.6.1.4.1.7: agent answered .1.3.6.1.4.1.7.1.0 after .1.3.6.1.4.1.7.1.0"},
      {"repeat",
       0,
       {".1.3.6.1.4.1.7.1.0"},
       "snmpx: walk .1.3.6.1.4.1.7: agent answered .1.3.6.1.4.1.7.1.0 after .1.3.6.1.4.1.7.1.0"},
      {"back",
       1,
       {".1.3.6.1.4.1.7.2.0"},
       "snmpx: walk .1.3.6.1.4.1.7: agent answered .1.3.6.1.4.1.7.1.5 after .1.3.6.1.4.1.7.2.0"},
      {"generr", 1, {}, "snmpx: walk .1.3.6.1.4.1.7: agent answered GenErr (index 1)"},
      {"generr", 0, {".1.3.6.1.4.1.7.1.0"}, "snmpx: walk .1.3.6.1.4.1.7: agent answered GenErr (index 1)"},
      {"nosuchname", 1, {}, "snmpx: walk .1.3.6.1.4.1.7: agent answered NoSuchName (index 1)"},
      {"silent", 1, {".1.3.6.1.4.1.7.1.0"}, ""},
      {"silent", 0, {".1.3.6.1.4.1.7.1.0"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version ? "v2c/" : "v1/") + c.community);
    auto s = Open("127.0.0.113", {c.version, c.community}, kShortWait);
    ASSERT_TRUE(s);
    base::Error err;
    EXPECT_EQ(WalkNames(*s, "1.3.6.1.4.1.7", &err), c.wantNames);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(base::Is(err, ErrNoResponse)) << err.Message();
      EXPECT_EQ(err.Message(), "snmpx: walk .1.3.6.1.4.1.7: no SNMP response");
    } else {
      EXPECT_EQ(err.Message(), c.wantErr);
      EXPECT_FALSE(base::Is(err, ErrNoResponse));
    }
  }
}

TEST(Walk, TheCallbacksErrorEndsTheWalkAsItIs) {
  FakeSnmpAgent agent("127.0.0.114", R"({
    "dialects": ["v1/public"],
    "mib": [["1.3.6.1.4.1.7.1.0", "integer", 1], ["1.3.6.1.4.1.7.2.0", "integer", 2],
            ["1.3.6.1.4.1.7.3.0", "integer", 3]]})");
  Log log(agent);
  auto s = Open("127.0.0.114", {0, "public"});
  ASSERT_TRUE(s);
  const base::Error stop = base::New("enough");
  int calls = 0;
  base::Error err =
      Walk(kCtx, *s, "1.3.6.1.4.1.7", [&](const VarBind&) { return ++calls == 2 ? stop : base::Error{}; });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.New(), (Lines{"getnext v1 public 1.3.6.1.4.1.7", "getnext v1 public 1.3.6.1.4.1.7.1.0"}));
  EXPECT_EQ(Walk(kCtx, *s, "not.an.oid", [](const VarBind&) { return base::Error{}; }).Message(),
            "snmpx: invalid OID \"not.an.oid\"");
}

// Every call that waits for an agent ends as soon as its context does, with
// the context's error, however long the per-attempt wait: the agent drops
// the request, the context is cancelled once the agent has logged it.
TEST(Cancel, TheContextsEndWakesTheWaitForAReply) {
  constexpr const char* ip = "127.0.0.116";
  detail::ResetDialectCache();
  FakeSnmpAgent agent(ip, R"({
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"], ["1.3.6.1.4.1.7.1.0", "integer", 1],
            ["1.3.6.1.4.1.8.1.0", "integer", 2]],
    "rules": [{"community": "slow", "reply": "drop"},
              {"pdu": "get", "first_oid": "1.3.6.1.4.1.7.1.0", "reply": "drop"},
              {"pdu": "getbulk", "reply": "drop"},
              {"pdu": "set", "reply": "drop"}]})");
  Log log(agent);
  constexpr auto kLongWait = 60s;  // per attempt: only the context can end these calls
  VarBind vb;
  vb.Name = "1.3.6.1.4.1.7.1.0";
  vb.Type = asn::Integer;
  vb.Int = 5;
  const Ladder slow{{1, "slow"}};
  const Ladder publicOnly{{1, "public"}};

  struct Case {
    const char* name;
    std::function<base::Error(const base::Context&)> call;
    Lines want;  // what the agent saw before the cancel
  };
  const Case cases[] = {
      {"negotiate",
       [&](const base::Context& ctx) { return Negotiate(ctx, ip, slow, kLongWait).error(); },
       {"get v2c slow " + kProbe}},
      {"get",
       [&](const base::Context& ctx) {
         auto s = detail::newSession(ip, {1, "public"}, kLongWait);
         return Get(ctx, *s, {"1.3.6.1.4.1.7.1.0"}).error();
       },
       {"get v2c public 1.3.6.1.4.1.7.1.0"}},
      {"walk",
       [&](const base::Context& ctx) {
         auto s = detail::newSession(ip, {1, "public"}, kLongWait);
         return Walk(ctx, *s, "1.3.6.1.4.1.8", [](const VarBind&) { return base::Error{}; });
       },
       {"getbulk v2c public 1.3.6.1.4.1.8 nr=0 mr=20"}},
      {"set",
       [&](const base::Context& ctx) { return Set(ctx, ip, &publicOnly, kLongWait, vb).err; },
       {"get v2c public " + kProbe, "set v2c public 1.3.6.1.4.1.7.1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = base::Context::WithCancel(kCtx);
    base::Error err;
    const auto start = std::chrono::steady_clock::now();
    std::jthread call([&] { err = c.call(ctx); });
    Lines seen;
    while (seen.size() < c.want.size()) {
      Lines more = log.New();
      seen.insert(seen.end(), more.begin(), more.end());
      std::this_thread::sleep_for(5ms);
    }
    ctx.Cancel();
    call.join();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
    EXPECT_EQ(seen, c.want);
    // Far below one attempt's wait: the cancel, not a time-out, ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLongWait / 4);
  }
}

// A context that has already ended sends nothing: the agent's next request
// is the one made with a live context.
TEST(Cancel, AnEndedContextSendsNothing) {
  constexpr const char* ip = "127.0.0.117";
  detail::ResetDialectCache();
  FakeSnmpAgent agent(ip, R"({"mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME"]]})");
  Log log(agent);
  const auto ended = base::Context::WithCancel(kCtx);
  ended.Cancel();
  auto s = detail::newSession(ip, {1, "public"}, kWait);
  VarBind vb{"1.3.6.1.2.1.1.1.0", asn::OctetString, 0, 0, "x"};

  EXPECT_TRUE(base::Is(Negotiate(ended, ip, DefaultLadder, kWait).error(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(Get(ended, *s, {"1.3.6.1.2.1.1.1.0"}).error(), base::ErrCanceled));
  EXPECT_TRUE(
      base::Is(Walk(ended, *s, "1.3.6.1.2.1.1", [](const VarBind&) { return base::Error{}; }), base::ErrCanceled));
  SetOutcome out = Set(ended, ip, nullptr, kWait, vb);
  EXPECT_TRUE(base::Is(out.err, base::ErrCanceled)) << out.err;
  EXPECT_EQ(out.dialect, Dialect{});

  ASSERT_TRUE(Get(kCtx, *s, {"1.3.6.1.2.1.1.1.0"}));
  EXPECT_EQ(log.New(), (Lines{"get v2c public 1.3.6.1.2.1.1.1.0"}));
}

// Drives queries from one poll loop, as the subnet scanner does, until all
// are done; the order in which they finished.
std::vector<size_t> DriveAll(const std::vector<PendingGet*>& queries) {
  std::vector<size_t> finished;
  while (finished.size() < queries.size()) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    auto next = PendingGet::Clock::time_point::max();
    for (size_t i = 0; i < queries.size(); i++) {
      if (queries[i]->done()) continue;
      fds.push_back({queries[i]->fd(), POLLIN, 0});
      which.push_back(i);
      if (auto d = queries[i]->deadline()) next = std::min(next, *d);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - PendingGet::Clock::now()).count();
    EXPECT_GE(poll(fds.data(), fds.size(), int(std::clamp<int64_t>(left, 0, 5000))), 0);
    for (size_t k = 0; k < fds.size(); k++) {
      PendingGet& q = *queries[which[k]];
      if (fds[k].revents != 0) q.OnReadable();
      if (auto d = q.deadline(); !q.done() && d && *d <= PendingGet::Clock::now()) q.OnTimer();
      if (q.done()) finished.push_back(which[k]);
    }
  }
  return finished;
}

TEST(PendingGet, NegotiatesAndReadsLikeNegotiateAndGetFromOneLoop) {
  detail::ResetDialectCache();
  // v1 only: the first rung stays silent, the second answers, and the GET
  // goes by the v1 rules (the object the agent names is dropped).
  FakeSnmpAgent agent("127.0.0.118", R"({
    "dialects": ["v1/public"],
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "ACME LaserPrint"], ["1.3.6.1.2.1.1.5.0", "octets", "lp1"]]})");
  Log log(agent);
  const char* ip = "127.0.0.118";
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.43.5.1.1.17.1", "1.3.6.1.2.1.1.5.0"};
  // Nobody at all: both rungs asked twice, nothing read.
  auto silent = PendingGet::Start("127.0.0.119", ScanLadder, kShortWait, oids);
  auto found = PendingGet::Start(ip, ScanLadder, kShortWait, oids);
  ASSERT_TRUE(silent.ok() && found.ok());
  EXPECT_EQ(DriveAll({silent->get(), found->get()}), (std::vector<size_t>{1, 0}));

  EXPECT_EQ((*silent)->dialect(), std::nullopt);
  EXPECT_TRUE((*silent)->bindings().empty());
  EXPECT_EQ((*silent)->deadline(), std::nullopt);
  EXPECT_EQ(detail::CachedDialect("127.0.0.119"), std::nullopt);

  EXPECT_EQ((*found)->dialect(), (Dialect{0, "public"}));
  EXPECT_EQ(NamesOf((*found)->bindings()), (Lines{".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.5.0"}));
  EXPECT_EQ((*found)->bindings()[0].Bytes, "ACME LaserPrint");
  EXPECT_EQ(log.New(), (Lines{"get v2c public " + kProbe, "get v2c public " + kProbe, "get v1 public " + kProbe,
                              "get v1 public 1.3.6.1.2.1.1.1.0,1.3.6.1.2.1.43.5.1.1.17.1,1.3.6.1.2.1.1.5.0",
                              "get v1 public 1.3.6.1.2.1.1.1.0,1.3.6.1.2.1.1.5.0"}));
  EXPECT_EQ(detail::CachedDialect(ip), (Dialect{0, "public"}));

  // The winner is remembered: the next query starts with it.
  auto again = PendingGet::Start(ip, ScanLadder, kShortWait, {"1.3.6.1.2.1.1.5.0"});
  ASSERT_TRUE(again.ok());
  DriveAll({again->get()});
  EXPECT_EQ(log.New(), (Lines{"get v1 public " + kProbe, "get v1 public 1.3.6.1.2.1.1.5.0"}));

  EXPECT_TRUE(base::Is(PendingGet::Start("lp1.local", ScanLadder, kShortWait, oids).error(), ErrInvalidTarget));
}

}  // namespace
}  // namespace corvane::snmpx
