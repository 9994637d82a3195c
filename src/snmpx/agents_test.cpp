// Against real agents: net-snmp snmpd and snmpsim from the "snmp_peers"
// fixture, and the silent peer. Other tests use the same agents at the same
// time, so request counts are taken as the smallest of a few tries (another
// test's requests can only add to them).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "snmpx/detail.h"
#include "snmpx/snmpx.h"
#include "testing/peers.h"

namespace corvane::snmpx {
namespace {

using namespace std::chrono_literals;

// Reads here are bounded by their time-outs alone.
const base::Context kCtx;
namespace peers = corvane::testing;

const std::vector<std::string> kProbe = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0"};

struct Counter {
  std::string ip, version, community;
  uint64_t Read() const { return peers::SnmpdGetRequestCount(ip, version, community); }
};

// GETs the agent accepted while fn ran, not counting the readings.
uint64_t GetsDuring(const Counter& c, const std::function<void()>& fn, uint64_t want) {
  uint64_t perReading = UINT64_MAX;
  uint64_t prev = c.Read();
  for (int i = 0; i < 3; ++i) {
    const uint64_t cur = c.Read();
    perReading = std::min(perReading, cur - prev);
    prev = cur;
  }
  uint64_t best = UINT64_MAX;
  for (int i = 0; i < 10 && best != want; ++i) {
    const uint64_t before = c.Read();
    fn();
    const uint64_t after = c.Read();
    best = std::min(best, after - before - perReading);
  }
  return best;
}

std::string ValueOf(const std::vector<VarBind>& vbs, const std::string& name) {
  for (const VarBind& vb : vbs) {
    if (vb.Name == name) return vb.Bytes;
  }
  return "<absent>";
}

TEST(Agents, DefaultLadderFindsEachAgentsDialect) {
  struct Case {
    const char* ip;
    std::optional<Dialect> want;
    const char* sysDescr;
  };
  const Case cases[] = {
      {peers::kSnmpdV2cPublic, Dialect{1, "public"}, "ACME LaserPrint 4000dn; FW 2.14.1"},
      {peers::kSnmpdV1Private, Dialect{0, "private"}, "ACME LaserPrint 2100n; FW 1.02; v1 only"},
      {peers::kSnmpdReadWrite, Dialect{1, "public"}, "ACME Office Hub 10; FW 3.0"},
      // Every object is hidden: v2c's three noSuchObject do not count, v1's
      // noSuchName does.
      {peers::kSnmpdEmptyView, Dialect{0, "public"}, "<absent>"},
      {peers::kSnmpsimPrinter, Dialect{1, "public"}, "ACME LaserPrint 4000dn; FW 2.14.1; SN CNX1234567"},
      {peers::kSilentPeer, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto n = Negotiate(kCtx, c.ip, DefaultLadder, 300ms);
    ASSERT_EQ(n.ok(), c.want.has_value());
    if (!n) continue;
    EXPECT_EQ(n->dialect, *c.want);
    EXPECT_EQ(detail::CachedDialect(c.ip), *c.want);
    EXPECT_EQ(n->session->target(), c.ip);
    EXPECT_EQ(n->session->MaxRepetitions(), 20);
    EXPECT_EQ(ValueOf(*Get(kCtx, *n->session, kProbe), ".1.3.6.1.2.1.1.1.0"), c.sysDescr);
  }
}

// The request counts live in one test so that its readings never disturb
// each other.
TEST(Agents, ASecondNegotiationCostsOneProbeAndGetsGoInChunks) {
  struct Case {
    Counter counter;
    uint64_t uncached;
  };
  const Case cases[] = {
      {{peers::kSnmpdV2cPublic, "v2c", "public"}, 1},
      // The silent rungs before v1/private are dropped, never counted.
      {{peers::kSnmpdV1Private, "v1", "private"}, 1},
      // v2c/public answers (three noSuchObject) and is counted, then v1/public.
      {{peers::kSnmpdEmptyView, "v2c", "stats"}, 2},
  };
  for (const auto& c : cases) {
    const std::string ip = c.counter.ip;
    SCOPED_TRACE(ip);
    EXPECT_EQ(GetsDuring(
                  c.counter,
                  [&] {
                    detail::ResetDialectCache();
                    EXPECT_TRUE(Negotiate(kCtx, ip, DefaultLadder, 200ms));
                  },
                  c.uncached),
              c.uncached);
    EXPECT_EQ(GetsDuring(
                  c.counter, [&] { EXPECT_TRUE(Negotiate(kCtx, ip, DefaultLadder, 200ms)); }, 1),
              1u);
  }

  auto v2 = Negotiate(kCtx, peers::kSnmpdV2cPublic, DefaultLadder, 500ms);
  ASSERT_TRUE(v2);
  std::vector<std::string> sixtyOne;
  ASSERT_FALSE(Walk(kCtx, *v2->session, "1.3.6.1.2.1", [&](const VarBind& vb) {
    if (sixtyOne.size() < 61) sixtyOne.push_back(vb.Name);
    return base::Error{};
  }));
  while (sixtyOne.size() < 61) sixtyOne.push_back("1.3.6.1.2.1.1.1.0");
  std::vector<VarBind> got;
  EXPECT_EQ(GetsDuring(
                {peers::kSnmpdV2cPublic, "v2c", "public"}, [&] { got = *Get(kCtx, *v2->session, sixtyOne); }, 2),
            2u);
  ASSERT_EQ(got.size(), 61u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Name, sixtyOne[i][0] == '.' ? sixtyOne[i] : "." + sixtyOne[i]);
    EXPECT_TRUE(IsUsable(got[i])) << got[i].Name;
  }

  // snmpd names the last missing object first: two refusals, then the rest.
  auto v1 = Negotiate(kCtx, peers::kSnmpdV1Private, DefaultLadder, 200ms);
  ASSERT_TRUE(v1);
  const std::vector<std::string> asked = {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.77.0", "1.3.6.1.2.1.1.5.0",
                                          "1.3.6.1.2.1.1.78.0"};
  EXPECT_EQ(GetsDuring(
                {peers::kSnmpdV1Private, "v1", "private"}, [&] { got = *Get(kCtx, *v1->session, asked); }, 3),
            3u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Bytes, "ACME LaserPrint 2100n; FW 1.02; v1 only");
  EXPECT_EQ(got[1].Bytes, "acme-lp2100");
}

// One line of snmpwalk -On output, read back into our terms.
struct CliBinding {
  std::string name;
  uint8_t type = 0;
  std::string text;  // the value in VarBind terms: bytes, dotted OID or decimal number
};

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i]))) {  // blanks, line breaks, quotes
      ++i;
      continue;
    }
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::vector<CliBinding> ParseSnmpwalk(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    if (line == "End of MIB") continue;  // v1 snmpwalk's closing line
    // A value with a line break goes on over the next lines.
    if (!line.empty() && line[0] != '.' && !lines.empty()) {
      lines.back() += "\n" + line;
    } else if (!line.empty()) {
      lines.push_back(line);
    }
  }
  std::vector<CliBinding> result;
  for (const std::string& line : lines) {
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    CliBinding b;
    b.name = line.substr(0, eq);
    std::string rest = line.substr(eq + 3);
    if (rest == "\"\"") {
      b.type = asn::OctetString;
      result.push_back(b);
      continue;
    }
    const size_t colon = rest.find(": ");
    if (colon == std::string::npos) continue;  // "No more variables left in this MIB View ..."
    const std::string type = rest.substr(0, colon);
    std::string value = rest.substr(colon + 2);
    if (type == "STRING") {
      b.type = asn::OctetString;
      std::string unq;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unq += value[i];
      }
      b.text = unq;
    } else if (type == "Hex-STRING") {
      b.type = asn::OctetString;
      b.text = Unhex(value);
    } else if (type == "OID") {
      b.type = asn::ObjectIdentifier;
      b.text = value;
    } else if (type == "INTEGER") {
      b.type = asn::Integer;
      b.text = value;
    } else if (type == "Gauge32") {
      b.type = asn::Gauge32;
      b.text = value;
    } else if (type == "Counter32") {
      b.type = asn::Counter32;
      b.text = value;
    } else if (type == "Counter64") {
      b.type = asn::Counter64;
      b.text = value;
    } else if (type == "IpAddress") {
      b.type = asn::IPAddress;
      b.text = value;
    } else if (type == "Timeticks") {
      b.type = asn::TimeTicks;
      b.text = value.substr(1, value.find(')') - 1);
    } else {
      ADD_FAILURE() << "snmpwalk type not handled here: " << line;
      continue;
    }
    result.push_back(b);
  }
  return result;
}

CliBinding FromOurs(const VarBind& vb) {
  CliBinding b{vb.Name, vb.Type, ""};
  switch (vb.Type) {
    case asn::Integer:
      b.text = std::to_string(vb.Int);
      break;
    case asn::Gauge32:
    case asn::Counter32:
    case asn::Counter64:
    case asn::TimeTicks:
      b.text = std::to_string(vb.Uint);
      break;
    default:
      b.text = vb.Bytes;
  }
  return b;
}

TEST(Agents, WalkYieldsWhatSnmpwalkShows) {
  struct Case {
    const char* ip;
    Dialect dialect;
    const char* root;
    size_t atLeast;
  };
  const Case cases[] = {
      {peers::kSnmpdV2cPublic, {1, "public"}, ".1.3.6.1.2.1.1", 10},
      {peers::kSnmpdV1Private, {0, "private"}, ".1.3.6.1.2.1.1", 10},
      {peers::kSnmpsimPrinter, {1, "public"}, ".1.3.6.1.2.1.2", 20},
      {peers::kSnmpsimPrinter, {0, "public"}, ".1.3.6.1.2.1.43", 30},
      {peers::kSnmpdV2cPublic, {1, "public"}, ".1.3.6.1.2.1.1.5.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.dialect.String() + " " + c.root);
    auto s = detail::newSession(c.ip, c.dialect, 1s);
    ASSERT_TRUE(s);
    std::vector<CliBinding> ours;
    base::Error err = Walk(kCtx, *s, c.root, [&](const VarBind& vb) {
      ours.push_back(FromOurs(vb));
      return base::Error{};
    });
    EXPECT_FALSE(err) << err.Message();
    peers::CliResult cli = peers::RunSnmpCli({"snmpwalk", c.dialect.Version ? "-v2c" : "-v1", "-c", c.dialect.Community,
                                              "-On", "-t", "2", "-r", "1", c.ip, c.root});
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    const std::vector<CliBinding> theirs = ParseSnmpwalk(cli.out);
    EXPECT_GE(theirs.size(), c.atLeast);
    ASSERT_EQ(ours.size(), theirs.size()) << cli.out;
    for (size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(theirs[i].name);
      EXPECT_EQ(ours[i].name, theirs[i].name);
      EXPECT_EQ(int(ours[i].type), int(theirs[i].type));
      if (ours[i].name == ".1.3.6.1.2.1.1.3.0") {
        // sysUpTime moves on between the two walks.
        EXPECT_NEAR(std::stod(ours[i].text), std::stod(theirs[i].text), 3000);
      } else {
        EXPECT_EQ(ours[i].text, theirs[i].text);
      }
    }
  }
}

TEST(Agents, SetIsRefusedOrWrittenAsTheAgentSays) {
  const char* ip = peers::kSnmpdReadWrite;
  VarBind ro;
  ro.Name = "1.3.6.1.4.1.99999.2.3.0";
  ro.Type = asn::Gauge32;
  ro.Uint = 8;
  struct Case {
    const char* name;
    std::optional<Ladder> ladder;
    Dialect wantDialect;
    const char* want;
  };
  const Case cases[] = {
      {"SetLadder, v2c: notWritable", std::nullopt, {1, "private"}, "snmpx: SET refused: NotWritable (index 1)"},
      {"v1: noSuchName", Ladder{{0, "private"}}, {0, "private"}, "snmpx: SET refused: NoSuchName (index 1)"},
      {"read-only community: noAccess", Ladder{{1, "public"}}, {1, "public"}, "snmpx: SET refused: NoAccess (index 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetOutcome out = Set(kCtx, ip, c.ladder ? &*c.ladder : nullptr, 1s, ro);
    EXPECT_EQ(out.err.Message(), c.want);
    EXPECT_NE(base::As<StatusError>(out.err), nullptr);
    EXPECT_EQ(out.dialect, c.wantDialect);
  }

  // A writable object takes the value (read back with the CLI), then gets
  // its old value again.
  VarBind rw;
  rw.Name = ".1.3.6.1.4.1.99999.2.4.0";  // snmpx's own writable object
  rw.Type = asn::OctetString;
  auto s = detail::newSession(ip, {1, "public"}, 1s);
  ASSERT_TRUE(s);
  auto before = *Get(kCtx, *s, {rw.Name});
  ASSERT_EQ(before.size(), 1u);
  rw.Bytes = "Sala 4 \xe2\x80\x93 a\xc3\xa7\xc3\xa3o";
  SetOutcome out = Set(kCtx, ip, nullptr, 1s, rw);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.dialect, (Dialect{1, "private"}));
  peers::CliResult cli = peers::RunSnmpCli({"snmpget", "-v2c", "-c", "public", "-On", "-Oqv", "-Ox", ip, rw.Name});
  EXPECT_EQ(Unhex(cli.out), rw.Bytes) << cli.out;
  EXPECT_EQ(ValueOf(*Get(kCtx, *s, {rw.Name}), rw.Name), rw.Bytes);
  rw.Bytes = before[0].Bytes;
  EXPECT_FALSE(Set(kCtx, ip, nullptr, 1s, rw).err);
}

TEST(Agents, SilentPeerGivesNoResponse) {
  const char* ip = peers::kSilentPeer;
  EXPECT_FALSE(Negotiate(kCtx, ip, DefaultLadder, 100ms));
  EXPECT_FALSE(detail::CachedDialect(ip));
  VarBind vb;
  vb.Name = "1.3.6.1.2.1.1.5.0";
  vb.Type = asn::OctetString;
  vb.Bytes = "x";
  SetOutcome out = Set(kCtx, ip, nullptr, 100ms, vb);
  EXPECT_TRUE(out.err == ErrNoResponse) << out.err.Message();
  EXPECT_EQ(out.dialect, Dialect{});
  auto s = detail::newSession(ip, {1, "public"}, 100ms);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Get(kCtx, *s, kProbe)->empty());
  EXPECT_TRUE(base::Is(Walk(kCtx, *s, "1.3.6.1.2.1.1", [](const VarBind&) { return base::Error{}; }), ErrNoResponse));
}

// Many tasks at once, with descriptor numbers past select()'s 1024.
TEST(Agents, HundredConcurrentTasksWithMoreThan1024DescriptorsOpen) {
  Init();
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096) {
    if (rl.rlim_max < 4096) rl.rlim_max = 4096;  // root may raise the hard limit
    rl.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  std::vector<int> ballast;
  for (int i = 0; i < 1100; ++i) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ballast.push_back(fd);
  }
  {
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(probe, 1024);
    close(probe);
  }

  // The agents that the request-counting tests leave alone. Ladders that
  // pin a version keep their own winner; DefaultLadder follows whichever
  // winner was stored last.
  struct Target {
    const char* ip;
    const Ladder& ladder;
    std::vector<Dialect> want;
    const char* sysDescr;
  };
  const Target targets[] = {
      {peers::kSnmpdReadWrite, DefaultLadder, {{1, "public"}, {0, "public"}}, "ACME Office Hub 10; FW 3.0"},
      {peers::kSnmpdReadWrite, V1SemanticsLadder, {{0, "public"}}, "ACME Office Hub 10; FW 3.0"},
      {peers::kSnmpsimPrinter,
       DefaultLadder,
       {{1, "public"}, {0, "public"}},
       "ACME LaserPrint 4000dn; FW 2.14.1; SN CNX1234567"},
      {peers::kSnmpsimPrinter, V2CLadder, {{1, "public"}}, "ACME LaserPrint 4000dn; FW 2.14.1; SN CNX1234567"},
  };
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::atomic<int> walked{0};
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    failures.push_back(std::move(what));
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 100; ++i) {
      tasks.emplace_back([&, i] {
        if (i % 25 == 24) {
          if (Negotiate(kCtx, peers::kSilentPeer, ScanLadder, 200ms)) fail("silent peer answered");
          return;
        }
        const Target& t = targets[i % 4];
        auto n = Negotiate(kCtx, t.ip, t.ladder, 1s);
        if (!n) return fail(std::string(t.ip) + ": no dialect");
        if (std::find(t.want.begin(), t.want.end(), n->dialect) == t.want.end()) {
          return fail(std::string(t.ip) + ": won " + n->dialect.String());
        }
        auto got = *Get(kCtx, *n->session, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.43.5.1.1.17.1"});
        if (ValueOf(got, ".1.3.6.1.2.1.1.1.0") != t.sysDescr) return fail(std::string(t.ip) + ": sysDescr");
        if (i % 3 == 0) {
          int count = 0;
          base::Error err = Walk(kCtx, *n->session, "1.3.6.1.2.1.1", [&](const VarBind&) {
            ++count;
            return base::Error{};
          });
          if (err || count < 7) return fail(std::string(t.ip) + ": walk " + err.Message());
          walked++;
        }
      });
    }
  }
  for (int fd : ballast) close(fd);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  EXPECT_GT(walked.load(), 50);
}

}  // namespace
}  // namespace corvane::snmpx
