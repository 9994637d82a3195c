// MAC lookups over neighbour-table fixtures in /proc/net/arp's format.
// The real table of a network namespace is read in gateway's namespace
// tests.

#include "arp/arp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "testing/tempdir.h"

namespace corvane::arp {
namespace {

const std::string kData = ARP_TESTDATA;

// A table that counts its readings, for the cases that must not read it.
class CountingTable : public platform::NeighbourTable {
 public:
  explicit CountingTable(std::string path) : file_(std::move(path)) {}
  base::Result<std::vector<platform::Neighbour>> List() const override {
    ++lists;
    return file_.List();
  }
  base::Error Resolve(uint32_t) const override {
    ++resolves;
    return {};
  }
  mutable std::atomic<int> lists{0};
  mutable std::atomic<int> resolves{0};

 private:
  platform::ProcNeighbourTable file_;
};

TEST(GetMACForIP, FirstUsableRowForTheAddressAndNothingForOthers) {
  CountingTable table(kData + "/neighbours.txt");
  struct Case {
    const char* ip;
    const char* want;
    bool readsTable;
  };
  const Case cases[] = {
      // An incomplete row (with the stale MAC a failed entry keeps), a zero
      // MAC, a broadcast MAC and a 3-byte address come first for 10.0.0.5:
      // the later valid row answers, lower-cased, and the one after it is
      // never reached.
      {"10.0.0.5", "00:11:22:aa:bb:cc", true},
      {"::ffff:10.0.0.5", "00:11:22:aa:bb:cc", true},
      {"::ffff:a00:5", "00:11:22:aa:bb:cc", true},
      {"10.0.0.1", "02:00:00:00:00:01", true},
      {"10.0.0.7", "", true},                   // only an incomplete row
      {"10.0.0.8", "02:00:00:00:00:08", true},  // longer address: its first six bytes
      {"10.0.0.9", "", true},                   // no row
      {"fe80::1", "", false},
      {"::1", "", false},
      {"10.0.0.05", "", false},
      {"10.0.0.5 ", "", false},
      {"", "", false},
      {"printer.local", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    int before = table.lists;
    EXPECT_EQ(GetMACForIP(c.ip, table), c.want);
    EXPECT_EQ(table.lists - before, c.readsTable ? 1 : 0);
  }
  EXPECT_EQ(table.resolves, 0);  // a lookup never asks the network
}

TEST(GetMACForIP, ReadsATableOfTwoHundredRowsWhole) {
  platform::ProcNeighbourTable table(kData + "/neighbours_200.txt");
  auto rows = table.List();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 200u);
  EXPECT_EQ(GetMACForIP("10.8.0.1", table), "02:00:0a:08:00:01");
  EXPECT_EQ(GetMACForIP("10.8.0.200", table), "02:00:0a:08:00:c8");  // the last row, past 15 KB
}

TEST(GetMACForIP, AnUnreadableTableGivesNothing) {
  platform::ProcNeighbourTable table(kData + "/no-such-file");
  EXPECT_EQ(GetMACForIP("10.0.0.1", table), "");
}

TEST(MACCache, TheRowsAreReadOncePerAgeAndAgainForAnAddressTheyLack) {
  testing::TempDir dir("corvane-arp-cache");
  const std::string path = dir.File("arp");
  auto write = [&](const std::string& rows) {
    std::ofstream(path) << "IP address       HW type     Flags       HW address            Mask     Device\n" << rows;
  };
  write(
      "10.0.0.1 0x1 0x2 02:00:00:00:00:01 * eth0\n10.0.0.5 0x1 0x0 02:de:ad:00:00:05 * eth0\n"
      "10.0.0.5 0x1 0x2 00:11:22:AA:BB:CC * eth1\n10.0.0.5 0x1 0x2 00:11:22:aa:bb:dd * eth2\n");
  CountingTable table(path);
  MACCache cache(table, std::chrono::hours(1));
  EXPECT_EQ(cache.Get("10.0.0.5"), "00:11:22:aa:bb:cc") << "the first usable row, as GetMACForIP";
  EXPECT_EQ(cache.Get("::ffff:10.0.0.1"), "02:00:00:00:00:01");
  EXPECT_EQ(table.lists, 1);

  // A printer reached since: its row is only in a newer reading.
  write("10.0.0.1 0x1 0x2 02:00:00:00:00:11 * eth0\n10.0.0.9 0x1 0x2 02:00:00:00:00:09 * eth0\n");
  EXPECT_EQ(cache.Get("10.0.0.9"), "02:00:00:00:00:09");
  EXPECT_EQ(table.lists, 2);
  EXPECT_EQ(cache.Get("10.0.0.1"), "02:00:00:00:00:11");
  EXPECT_EQ(cache.Get("10.0.0.5"), "") << "gone from the table read last";
  EXPECT_EQ(table.lists, 3);
  EXPECT_EQ(cache.Get("printer.local"), "");
  EXPECT_EQ(table.lists, 3);

  // Rows older than the age are read again, even for an address they hold.
  MACCache always(table, base::Duration::zero());
  EXPECT_EQ(always.Get("10.0.0.1"), "02:00:00:00:00:11");
  write("10.0.0.1 0x1 0x2 02:00:00:00:00:21 * eth0\n");
  EXPECT_EQ(always.Get("10.0.0.1"), "02:00:00:00:00:21");
  EXPECT_EQ(table.lists, 5);
}

TEST(IsBlankMAC, OnlyTwelveHexDigitsThatAreNotAllZeroOrAllFPass) {
  struct Case {
    const char* mac;
    bool blank;
  };
  const Case cases[] = {
      {"00-00-00-00-00-00", true},
      {"FF:FF:FF:FF:FF:FF", true},
      {"ff:ff:ff:ff:ff:ff", true},
      {"00:11:22:33:44", true},
      {"", true},
      {"00:11:22:33:44:55:66", true},
      {"00:1A:2B:3C:4D:5E", false},
      {"001a2b3c4d5e", false},
      {" 00:1a:2b:3c:4d:5e ", false},
      {"02:00:00:00:00:00", false},
      {"0g:1a:2b:3c:4d:5e", true},  // the g drops: 11 digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(IsBlankMAC(c.mac), c.blank);
  }
}

}  // namespace
}  // namespace corvane::arp
