// Interface MACs from scripted agents, for what no real agent shows on
// demand: walks that fail part-way, odd values in the column, a v1-only
// agent. One address of its own per test (127.0.0.211-214).

#include "snmpifaces/snmpifaces.h"

#include <gtest/gtest.h>

#include "testing/peers.h"

namespace corvane::snmpifaces {
namespace {

using namespace std::chrono_literals;
using testing::FakeSnmpAgent;
using MACs = std::vector<std::string>;

constexpr auto kWait = 400ms;

// The probe's three objects, so that negotiation succeeds.
const char* kSystem = R"(["1.3.6.1.2.1.1.1.0", "octets", "Fake printer"],
                         ["1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.99999.1"],
                         ["1.3.6.1.2.1.1.3.0", "timeticks", 100])";

TEST(PduToMAC, OnlySixByteOctetStringsThatAreNotAllZero) {
  auto vb = [](uint8_t type, std::string bytes) {
    snmpx::VarBind v;
    v.Name = ".1.3.6.1.2.1.2.2.1.6.1";
    v.Type = type;
    v.Bytes = std::move(bytes);
    return v;
  };
  using namespace snmpx::asn;
  struct Case {
    const char* name;
    snmpx::VarBind vb;
    const char* want;
  };
  const Case cases[] = {
      {"six bytes", vb(OctetString, std::string("\x00\x17\xC8\xa1\xb2\xc3", 6)), "00:17:c8:a1:b2:c3"},
      {"six printable bytes", vb(OctetString, "ACME01"), "41:43:4d:45:30:31"},
      {"all ff is still an address here", vb(OctetString, std::string(6, '\xff')), "ff:ff:ff:ff:ff:ff"},
      {"all zero", vb(OctetString, std::string(6, '\0')), ""},
      {"empty (loopback)", vb(OctetString, ""), ""},
      {"five bytes", vb(OctetString, std::string("\x00\x17\xC8\xa1\xb2", 5)), ""},
      {"eight bytes", vb(OctetString, std::string("\x00\x17\xC8\xa1\xb2\xc3\x00\x01", 8)), ""},
      {"opaque", vb(Opaque, std::string("\x00\x17\xC8\xa1\xb2\xc3", 6)), ""},
      {"noSuchInstance", vb(NoSuchInstance, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::pduToMAC(c.vb), c.want);
  }
}

TEST(GetInterfaceMACs, AWalkThatFailsAfterTwoMACsStillGivesThem) {
  FakeSnmpAgent agent("127.0.0.211", fmt::format(R"({{
    "dialects": ["v2c/public"],
    "mib": [{}],
    "rules": [
      {{"pdu": "getbulk", "first_oid": "1.3.6.1.2.1.2.2.1.6",
        "reply": {{"error_status": 0, "error_index": 0, "varbinds": [
          ["1.3.6.1.2.1.2.2.1.6.1", "hex", "0017c8a1b2c3"],
          ["1.3.6.1.2.1.2.2.1.6.2", "hex", "0017c8a1b2c4"]]}}}},
      {{"pdu": "getbulk", "first_oid": "1.3.6.1.2.1.2.2.1.6.2", "reply": "drop"}}]}})",
                                                 kSystem));
  auto got = GetInterfaceMACs("127.0.0.211", kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (MACs{"00:17:c8:a1:b2:c3", "00:17:c8:a1:b2:c4"}));
  auto reqs = agent.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().rfind("getbulk v2c public 1.3.6.1.2.1.2.2.1.6.2", 0), 0u) << reqs.back();
}

TEST(GetInterfaceMACs, AWalkThatFailsBeforeAnyMACGivesNone) {
  FakeSnmpAgent agent("127.0.0.212", fmt::format(R"({{
    "dialects": ["v2c/public"],
    "mib": [{}, ["1.3.6.1.2.1.2.2.1.6.1", "hex", "0017c8a1b2c3"]],
    "rules": [{{"pdu": "getbulk", "first_oid": "1.3.6.1.2.1.2.2.1.6", "reply": "drop"}}]}})",
                                                 kSystem));
  EXPECT_FALSE(GetInterfaceMACs("127.0.0.212", kWait));
}

TEST(GetInterfaceMACs, AV1AgentIsWalkedAndOddValuesArePassedOver) {
  // Through the whole DefaultLadder down to v1/private; GETNEXT walk.
  FakeSnmpAgent agent("127.0.0.213", fmt::format(R"({{
    "dialects": ["v1/private"],
    "mib": [{},
      ["1.3.6.1.2.1.2.2.1.6.1", "hex", "000000000000"],
      ["1.3.6.1.2.1.2.2.1.6.2", "hex", "0017c8a1b2"],
      ["1.3.6.1.2.1.2.2.1.6.3", "integer", 5],
      ["1.3.6.1.2.1.2.2.1.6.4", "hex", "0017C8A1B2C5"],
      ["1.3.6.1.2.1.2.2.1.6.5", "hex", ""],
      ["1.3.6.1.2.1.2.2.1.6.6", "hex", "0017c8a1b2c5"],
      ["1.3.6.1.2.1.2.2.1.6.7", "hex", "0017c8a1b2c6"],
      ["1.3.6.1.2.1.2.2.1.7.1", "integer", 1]]}})",
                                                 kSystem));
  auto got = GetInterfaceMACs("127.0.0.213", kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (MACs{"00:17:c8:a1:b2:c5", "00:17:c8:a1:b2:c6"}));
  auto reqs = agent.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().rfind("getnext v1 private 1.3.6.1.2.1.2.2.1.6.7", 0), 0u) << reqs.back();
}

TEST(GetInterfaceMACs, AnAgentWithoutTheColumnGivesAnEmptyListAndANonTargetNone) {
  FakeSnmpAgent agent("127.0.0.214", fmt::format(R"({{"dialects": ["v2c/public"], "mib": [{}]}})", kSystem));
  auto got = GetInterfaceMACs("127.0.0.214", kWait);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(GetInterfaceMACs("printer.local", kWait));
}

}  // namespace
}  // namespace corvane::snmpifaces
