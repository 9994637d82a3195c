// Ladders, the winners' cache and the package's texts, without any agent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/ipv4.h"
#include "base/text.h"
#include "snmpx/detail.h"
#include "snmpx/snmpx.h"

namespace corvane::snmpx {
namespace {

using namespace std::chrono_literals;

// Reads here are bounded by their time-outs alone.
const base::Context kCtx;

std::vector<std::string> Names(const Ladder& l) {
  std::vector<std::string> out;
  for (const Dialect& d : l) out.push_back(d.String());
  return out;
}

TEST(Ladder, FixedLaddersAndTheirNames) {
  struct Case {
    const char* name;
    const Ladder& ladder;
    const char* want;
  };
  const Ladder empty;
  const Case cases[] = {
      {"default", DefaultLadder, "v2c/public, v1/public, v2c/private, v1/private"},
      {"v2c", V2CLadder, "v2c/public, v2c/private, v1/public, v1/private"},
      {"v1 semantics", V1SemanticsLadder, "v1/public, v1/private, v2c/public, v2c/private"},
      {"scan", ScanLadder, "v2c/public, v1/public"},
      {"set", SetLadder, "v2c/private, v1/private, v2c/public, v1/public"},
      {"empty", empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DialectNames(c.ladder), c.want);
  }
  // Any non-zero version is v2c.
  EXPECT_EQ((Dialect{7, "x"}.String()), "v2c/x");
  EXPECT_EQ((Dialect{0, ""}.String()), "v1/");
}

TEST(Ladder, LadderForTrimsAndIgnoresCase) {
  struct Case {
    const char* quirk;
    const Ladder* want;
  };
  const Case cases[] = {
      {"V2C", &V2CLadder},
      {" v2c\t", &V2CLadder},
      {"V1_SEMANTICS", &V1SemanticsLadder},
      {"\n v1_Semantics ", &V1SemanticsLadder},
      {"", &DefaultLadder},
      {"V1", &DefaultLadder},
      {"V2", &DefaultLadder},
      {"V2C V1_SEMANTICS", &DefaultLadder},
      {"v1-semantics", &DefaultLadder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quirk);
    EXPECT_EQ(&LadderFor(c.quirk), c.want);
  }
}

TEST(Ladder, PinnedVersionNeedsTwoAgreeingFirstRungs) {
  EXPECT_EQ(detail::pinnedVersion(V2CLadder), std::optional<uint8_t>(1));
  EXPECT_EQ(detail::pinnedVersion(V1SemanticsLadder), std::optional<uint8_t>(0));
  for (const Ladder* l : {&DefaultLadder, &ScanLadder, &SetLadder}) EXPECT_FALSE(detail::pinnedVersion(*l));
  EXPECT_FALSE(detail::pinnedVersion(Ladder{}));
  EXPECT_FALSE(detail::pinnedVersion(Ladder{{1, "public"}}));
}

TEST(OrderedLadder, CachedWinnerLeadsUnlessTheLadderPinsAnotherVersion) {
  struct Case {
    const char* name;
    std::optional<Dialect> cached;
    const Ladder& ladder;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing cached", std::nullopt, DefaultLadder, {"v2c/public", "v1/public", "v2c/private", "v1/private"}},
      {"pinned v2c ignores a v1 winner",
       Dialect{0, "public"},
       V2CLadder,
       {"v2c/public", "v2c/private", "v1/public", "v1/private"}},
      {"default ladder puts the winner first",
       Dialect{0, "public"},
       DefaultLadder,
       {"v1/public", "v2c/public", "v2c/private", "v1/private"}},
      {"a winner already first appears once",
       Dialect{1, "public"},
       DefaultLadder,
       {"v2c/public", "v1/public", "v2c/private", "v1/private"}},
      {"pinned v2c keeps a v2c winner first",
       Dialect{1, "private"},
       V2CLadder,
       {"v2c/private", "v2c/public", "v1/public", "v1/private"}},
      {"pinned v1 ignores a v2c winner",
       Dialect{1, "public"},
       V1SemanticsLadder,
       {"v1/public", "v1/private", "v2c/public", "v2c/private"}},
      {"a winner the ladder lacks still leads",
       Dialect{0, "private"},
       ScanLadder,
       {"v1/private", "v2c/public", "v1/public"}},
      {"unknown community leads",
       Dialect{1, "c0mm"},
       SetLadder,
       {"v2c/c0mm", "v2c/private", "v1/private", "v2c/public", "v1/public"}},
      {"empty ladder", Dialect{0, "public"}, Ladder{}, {"v1/public"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(detail::orderedLadder(c.cached, c.ladder)), c.want);
  }
}

TEST(OrderedLadder, ReadsTheProcessWideCacheLaterWinnerStays) {
  detail::ResetDialectCache();
  const std::string t = "192.0.2.7";
  EXPECT_EQ(Names(detail::orderedLadder(t, ScanLadder)), Names(ScanLadder));
  detail::RememberDialect(t, {0, "public"});
  detail::RememberDialect(t, {0, "private"});
  EXPECT_EQ(detail::CachedDialect(t), (Dialect{0, "private"}));
  EXPECT_EQ(Names(detail::orderedLadder(t, ScanLadder)),
            (std::vector<std::string>{"v1/private", "v2c/public", "v1/public"}));
  // The key is the text as given: nothing else shares the entry.
  EXPECT_FALSE(detail::CachedDialect("192.0.2.70"));
  detail::ResetDialectCache();
  EXPECT_FALSE(detail::CachedDialect(t));
}

TEST(Values, IsUsableRejectsTheFourEmptyTypes) {
  for (uint8_t t : {asn::Null, asn::NoSuchObject, asn::NoSuchInstance, asn::EndOfMibView}) {
    VarBind vb;
    vb.Type = t;
    EXPECT_FALSE(IsUsable(vb)) << int(t);
  }
  for (uint8_t t : {asn::Integer, asn::OctetString, asn::ObjectIdentifier, asn::IPAddress, asn::Counter32, asn::Gauge32,
                    asn::TimeTicks, asn::Opaque, asn::Counter64}) {
    VarBind vb;
    vb.Type = t;
    EXPECT_TRUE(IsUsable(vb)) << int(t);
  }
  // An empty string is still a value.
  VarBind emptyText;
  emptyText.Type = asn::OctetString;
  EXPECT_TRUE(IsUsable(emptyText));
}

TEST(Errors, TextsAndStatusNames) {
  EXPECT_EQ(ErrNoResponse.Message(), "snmpx: no SNMP response");
  EXPECT_EQ(ErrNoReply.Message(), "snmpx: no reply to SET");
  EXPECT_EQ((StatusError{17, 1}.Text()), "snmpx: SET refused: NotWritable (index 1)");
  EXPECT_EQ((StatusError{0, 0}.Text()), "snmpx: SET refused: NoError (index 0)");
  EXPECT_EQ((StatusError{19, 3}.Text()), "snmpx: SET refused: SNMPError(19) (index 3)");
  EXPECT_EQ((StatusError{255, 2}.Text()), "snmpx: SET refused: SNMPError(255) (index 2)");
  std::string all;
  for (int i = 0; i <= 18; ++i) all += detail::StatusName(i) + " ";
  EXPECT_EQ(all,
            "NoError TooBig NoSuchName BadValue ReadOnly GenErr NoAccess WrongType WrongLength WrongEncoding "
            "WrongValue NoCreation InconsistentValue ResourceUnavailable CommitFailed UndoFailed "
            "AuthorizationError NotWritable InconsistentName ");
  EXPECT_EQ(detail::StatusName(-1), "SNMPError(-1)");
}

TEST(Text, ValidTargetIsPlainDottedIPv4Only) {
  for (std::string_view ok : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40", "192.168.0.100"}) {
    EXPECT_TRUE(detail::ValidTarget(ok)) << ok;
  }
  const std::string_view bad[] = {
      "",
      "localhost",
      "printer.example",
      "127.0.0.1:161",
      "udp:127.0.0.1",
      "127.0.0.1/32",
      " 127.0.0.1",
      "127.0.0.1 ",
      "127.0.0.1\n",
      "127.1",
      "2130706433",
      "0x7f.0.0.1",
      "127.0.0.01",
      "127.000.0.1",
      "127.0.0.256",
      "1.2.3.4.5",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "::1",
      "+1.2.3.4",
      "1.2.3.-4",
      "1.2.3.4a",
      std::string_view("127.0.0.1\0x", 11),
      "１.2.3.4",
      "1234.1.1.1",
  };
  for (std::string_view b : bad) EXPECT_FALSE(detail::ValidTarget(b)) << b;
}

TEST(Text, ParseOIDAcceptsNumericOIDsWithOrWithoutLeadingDot) {
  EXPECT_EQ(detail::ParseOID("1.3.6.1.2.1.1.1.0"), (std::vector<uint64_t>{1, 3, 6, 1, 2, 1, 1, 1, 0}));
  EXPECT_EQ(detail::ParseOID(".1.3.4294967295"), (std::vector<uint64_t>{1, 3, 4294967295u}));
  EXPECT_EQ(detail::FormatOID(*detail::ParseOID("1.3.6")), ".1.3.6");
  std::string longest = "1";
  for (int i = 1; i < 128; ++i) longest += ".1";
  EXPECT_TRUE(detail::ParseOID(longest));
  for (std::string_view bad : {"", ".", "1", ".1", "1..3", "1.3.", "..1.3", "1.3.a", "1.3.4294967296", " 1.3", "1.3 ",
                               "+1.3", "-1.3", "1.-3", "iso.3.6", "1.3.6.1.2.1.1.1.0\n"}) {
    EXPECT_FALSE(detail::ParseOID(bad)) << bad;
  }
  EXPECT_FALSE(detail::ParseOID(longest + ".1"));
}

// Texts that a resolver or inet_aton would turn into 127.0.0.101: none of
// them may make the package send a packet there.
TEST(Targets, EntryPointsNeverAimAnythingAtATextThatIsNotPlainIPv4) {
  const char* kIp = "127.0.0.101";
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(161);
  addr.sin_addr.s_addr = htonl(base::ParseIPv4(kIp).value());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "bind 127.0.0.101:161 (needs root)";

  const std::string targets[] = {
      "127.0.0.101:161", "udp:127.0.0.101", "udp:127.0.0.101:161", "127.0.0.101.", " 127.0.0.101", "127.0.0.101\t",
      "127.101",         "2130706533",      "0x7f.0.0.101",        "0177.0.0.101", "127.0.0.0101"};
  VarBind vb;
  vb.Name = "1.3.6.1.2.1.1.5.0";
  vb.Type = asn::OctetString;
  vb.Bytes = "x";
  for (const std::string& t : targets) {
    SCOPED_TRACE(base::Quote(t));
    EXPECT_FALSE(Negotiate(kCtx, t, DefaultLadder, 100ms));
    EXPECT_FALSE(detail::newSession(t, {1, "public"}, 100ms));
    SetOutcome out = Set(kCtx, t, nullptr, 100ms, vb);
    EXPECT_TRUE(base::Is(out.err, ErrInvalidTarget));
    EXPECT_EQ(out.err.Message(), "snmpx: invalid target: " + base::Quote(t));
    EXPECT_EQ(out.dialect, Dialect{});
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "a request reached " << kIp;
  close(fd);
}

}  // namespace
}  // namespace corvane::snmpx
