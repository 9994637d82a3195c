// The identity decision and the MAC lists reported with a reading.

#include <gtest/gtest.h>

#include "svc/svc.h"

namespace corvane::svc {
namespace {

using Strings = std::vector<std::string>;

printerstore::PrinterIdentity Stored(std::string serial, Strings macs) {
  printerstore::PrinterIdentity id;
  id.IP = "10.0.0.5";
  id.SerialNumber = std::move(serial);
  id.MACAddresses = std::move(macs);
  return id;
}

struct DecideCase {
  const char* name;
  OptIdentity stored;
  const char* serial;
  const char* arp;
  bool walks;             // identityEvidence asks for the interface table
  Strings walkGives;      // what the walk found
  IdentityDecision want;  // decision
  const char* reason;
};

void PrintTo(const DecideCase& c, std::ostream* os) { *os << c.name; }

class Decide : public ::testing::TestWithParam<DecideCase> {};

// The evidence and the decision together, row by row of the table the
// identity rules give.
TEST_P(Decide, WalksOnlyWhenNeededAndDecides) {
  const DecideCase& c = GetParam();
  int walks = 0;
  auto ifaces = identityEvidence(c.stored, c.arp, c.serial, [&] {
    ++walks;
    return c.walkGives;
  });
  EXPECT_EQ(walks, c.walks ? 1 : 0);
  auto [d, reason] = decideIdentity(c.stored, c.arp, ifaces, c.serial);
  EXPECT_EQ(d, c.want);
  EXPECT_EQ(reason, c.reason);
}

const Strings kStoredMACs = {"00:17:c8:a1:b2:c3"};
const DecideCase kDecideCases[] = {
    {"none_stored_learns",
     std::nullopt,
     "S1",
     "aa:aa:aa:aa:aa:aa",
     true,
     {"00:17:c8:a1:b2:c3"},
     IdentityDecision::Learn,
     ""},
    {"none_stored_learns_even_when_nothing_answers", std::nullopt, "", "", true, {}, IdentityDecision::Learn, ""},
    {"equal_serials_confirm_without_walk",
     Stored("ABC123", kStoredMACs),
     "ABC123",
     "aa:aa:aa:aa:aa:aa",
     false,
     {},
     IdentityDecision::Confirmed,
     ""},
    {"serials_differ_only_in_case_and_blanks",
     Stored(" abc123 ", kStoredMACs),
     "ABC123\t",
     "",
     false,
     {},
     IdentityDecision::Confirmed,
     ""},
    {"different_serials_swap_whatever_the_walk",
     Stored("ABC123", kStoredMACs),
     "XYZ999",
     "",
     true,
     {"00:17:c8:a1:b2:c3"},
     IdentityDecision::Swap,
     "serial"},
    {"read_serial_blank_no_arp_confirms",
     Stored("ABC123", kStoredMACs),
     "  ",
     "",
     false,
     {},
     IdentityDecision::Confirmed,
     ""},
    {"stored_serial_blank_arp_among_stored",
     Stored("", kStoredMACs),
     "NEW1",
     " 00:17:C8:A1:B2:C3 ",
     false,
     {},
     IdentityDecision::Confirmed,
     ""},
    {"arp_diverges_walk_finds_nothing",
     Stored("", kStoredMACs),
     "",
     "aa:aa:aa:aa:aa:aa",
     true,
     {},
     IdentityDecision::Confirmed,
     ""},
    {"arp_diverges_walk_finds_a_stored_mac",
     Stored("", kStoredMACs),
     "",
     "aa:aa:aa:aa:aa:aa",
     true,
     {"00:11:22:33:44:55", "00:17:C8:A1:B2:C3"},
     IdentityDecision::Confirmed,
     ""},
    {"arp_diverges_walk_finds_none_stored",
     Stored("", kStoredMACs),
     "",
     "aa:aa:aa:aa:aa:aa",
     true,
     {"00:11:22:33:44:55"},
     IdentityDecision::Swap,
     "mac"},
    {"neither_arp_nor_walk_stored",
     Stored("", {"aa:aa:aa:aa:aa:aa"}),
     "",
     "bb:bb:bb:bb:bb:bb",
     true,
     {"00:11:22:33:44:55"},
     IdentityDecision::Swap,
     "mac"},
    {"stored_serial_no_mac_read_blank_walk_answers",
     Stored("ABC123", {}),
     "",
     "aa:aa:aa:aa:aa:aa",
     true,
     {"00:11:22:33:44:55"},
     IdentityDecision::Swap,
     "mac"},
    {"walk_of_blank_entries_counts_as_nothing",
     Stored("", kStoredMACs),
     "",
     "aa:aa:aa:aa:aa:aa",
     true,
     {" ", ""},
     IdentityDecision::Confirmed,
     ""},
};
INSTANTIATE_TEST_SUITE_P(Identity, Decide, ::testing::ValuesIn(kDecideCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Identity, AnARPMACAloneNeverDecidesASwap) {
  // Without the interface table, no ARP MAC at all leads to a swap.
  for (const char* arp : {"aa:aa:aa:aa:aa:aa", "00:17:c8:a1:b2:c3", ""}) {
    EXPECT_EQ(decideIdentity(Stored("", kStoredMACs), arp, {}, "").first, IdentityDecision::Confirmed) << arp;
  }
  // Once the table answered, the ARP MAC counts beside what it found.
  EXPECT_EQ(decideIdentity(Stored("", kStoredMACs), "00:17:c8:a1:b2:c3", {"00:11:22:33:44:55"}, "").first,
            IdentityDecision::Confirmed);
}

TEST(Identity, DivergenceTable) {
  struct {
    const char* storedSerial;
    Strings storedMACs;
    const char* arp;
    const char* serial;
    bool want;
  } cases[] = {
      {"A1", {}, "", "a1", false},
      {"A1", {}, "", "B2", true},
      {"A1", {"aa:aa:aa:aa:aa:aa"}, "AA:AA:AA:AA:AA:AA", "", false},
      {"", {"aa:aa:aa:aa:aa:aa"}, "bb:bb:bb:bb:bb:bb", "", true},
      {"", {}, "", "", false},
      // Equal serials win over a diverging ARP MAC.
      {"A1", {"aa:aa:aa:aa:aa:aa"}, "bb:bb:bb:bb:bb:bb", "A1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identityDiverges(Stored(c.storedSerial, c.storedMACs), c.arp, c.serial), c.want)
        << c.storedSerial << "/" << c.arp << "/" << c.serial;
  }
}

TEST(Identity, DedupKeepsFirstFormsInOrder) {
  struct {
    Strings in, want;
  } cases[] = {
      {{}, {}},
      {{"", "  ", "\t"}, {}},
      {{" AA:bb:cc:dd:ee:ff ", "aa:BB:cc:dd:ee:ff", "11:22:33:44:55:66"}, {"AA:bb:cc:dd:ee:ff", "11:22:33:44:55:66"}},
      {{"11:22:33:44:55:66", "", "aa:aa:aa:aa:aa:aa", "11:22:33:44:55:66"}, {"11:22:33:44:55:66", "aa:aa:aa:aa:aa:aa"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupMACs(c.in), c.want);
}

TEST(Identity, MACSetAndContains) {
  EXPECT_EQ(macSet({" AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff", "", " "}),
            (std::unordered_set<std::string>{"aa:bb:cc:dd:ee:ff"}));
  EXPECT_TRUE(containsMAC({"00:11:22:33:44:55", " AA:BB:CC:DD:EE:FF "}, "aa:bb:cc:dd:ee:ff\n"));
  EXPECT_FALSE(containsMAC({"00:11:22:33:44:55"}, "00:11:22:33:44:56"));
  EXPECT_FALSE(containsMAC({}, "00:11:22:33:44:55"));
}

TEST(Identity, ReadingMACsPerDecision) {
  const OptIdentity stored = Stored("S", {"00:17:c8:a1:b2:c3", "00:17:c8:a1:b2:c4"});
  struct {
    const char* name;
    IdentityDecision d;
    OptIdentity stored;
    const char* arp;
    Strings ifaces;
    Strings want;
  } cases[] = {
      {"learn_interfaces_then_arp",
       IdentityDecision::Learn,
       std::nullopt,
       "02:00:00:00:00:01",
       {"00:17:C8:A1:B2:C3", " "},
       {"00:17:C8:A1:B2:C3", "02:00:00:00:00:01"}},
      {"learn_nothing_seen", IdentityDecision::Learn, std::nullopt, "", {}, {}},
      {"swap_reports_what_was_seen",
       IdentityDecision::Swap,
       stored,
       "02:00:00:00:00:01",
       {"00:11:22:33:44:55", "02:00:00:00:00:01"},
       {"00:11:22:33:44:55", "02:00:00:00:00:01"}},
      {"confirmed_nothing_seen_gives_stored",
       IdentityDecision::Confirmed,
       stored,
       "",
       {},
       {"00:17:c8:a1:b2:c3", "00:17:c8:a1:b2:c4"}},
      {"confirmed_stored_then_new",
       IdentityDecision::Confirmed,
       stored,
       "02:00:00:00:00:01",
       {"00:17:C8:A1:B2:C4"},
       {"00:17:c8:a1:b2:c3", "00:17:c8:a1:b2:c4", "02:00:00:00:00:01"}},
      {"confirmed_arp_among_stored",
       IdentityDecision::Confirmed,
       stored,
       "00:17:c8:a1:b2:c3",
       {},
       {"00:17:c8:a1:b2:c3", "00:17:c8:a1:b2:c4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readingMACs(c.d, c.stored, c.arp, c.ifaces), c.want) << c.name;
}

TEST(Identity, SwapRecordLeavesOutWhatThePreviousEntryLacked) {
  const base::Time at = base::Time::FromUnixNano(1714550400'250000000LL, true);
  IdentitySwap bare{"", {}, "mac", at};
  EXPECT_EQ(ToJSON(bare).dump(), R"({"reason":"mac","detectedAt":"2024-05-01T08:00:00.25Z"})");
  IdentitySwap full{"ABC", {"00:17:c8:a1:b2:c3"}, "serial", at};
  EXPECT_EQ(ToJSON(full).dump(), R"({"previousSerial":"ABC","previousMacs":["00:17:c8:a1:b2:c3"],"reason":"serial",)"
                                 R"("detectedAt":"2024-05-01T08:00:00.25Z"})");
}

}  // namespace
}  // namespace corvane::svc
