// Proves that every peer of peers.h behaves as documented there, using the
// net-snmp command-line tools as an independent client.
#include "testing/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <map>
#include <sstream>

#include "testing/inet.h"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSysDescr = ".1.3.6.1.2.1.1.1.0";
constexpr const char* kSysObjectID = ".1.3.6.1.2.1.1.2.0";
constexpr const char* kSysName = ".1.3.6.1.2.1.1.5.0";
constexpr const char* kLifeCount = ".1.3.6.1.2.1.43.10.2.1.4.1.1";
constexpr const char* kSerial = ".1.3.6.1.2.1.43.5.1.1.17.1";
constexpr const char* kHrDeviceStatus = ".1.3.6.1.2.1.25.3.2.1.5.1";
constexpr const char* kHrPrinterStatus = ".1.3.6.1.2.1.25.3.5.1.1.1";
constexpr const char* kSupplies = ".1.3.6.1.2.1.43.11.1.1";
constexpr const char* kColorants = ".1.3.6.1.2.1.43.12.1.1.4";
constexpr const char* kRwString = ".1.3.6.1.4.1.99999.2.1.0";
constexpr const char* kRwInteger = ".1.3.6.1.4.1.99999.2.2.0";
constexpr const char* kRoGauge = ".1.3.6.1.4.1.99999.2.3.0";

// Per-test fake agents of this file: 127.0.0.140 .. 127.0.0.149.
constexpr const char* kFakeTypes = "127.0.0.140";
constexpr const char* kOwnSilent = "127.0.0.141";
constexpr const char* kFakeDialects = "127.0.0.142";
constexpr const char* kFakeRules = "127.0.0.143";
constexpr const char* kFakeMissing = "127.0.0.144";
constexpr const char* kFakeBulk = "127.0.0.145";
constexpr const char* kFakeSet = "127.0.0.146";
constexpr const char* kFakeLifetime = "127.0.0.147";
constexpr const char* kFakeErrorIndex = "127.0.0.148";
constexpr const char* kFakeBroken = "127.0.0.149";

// One request with the CLI tool. Answers come quickly on loopback; the
// short wait is for the cases that must stay unanswered.
CliResult Tool(const std::string& tool, const std::string& ip, const std::string& version, const std::string& community,
               std::vector<std::string> rest, bool expectSilence = false) {
  std::vector<std::string> argv = {
      tool, "-v" + version.substr(1),  "-c", community, "-On", "-t", expectSilence ? "0.5" : "2",
      "-r", expectSilence ? "0" : "1", ip};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return RunSnmpCli(argv);
}

CliResult Get(const std::string& ip, const std::string& version, const std::string& community,
              std::vector<std::string> oids) {
  oids.insert(oids.begin(), "-Cf");  // report errors as the agent sent them, no retry without the bad OID
  return Tool("snmpget", ip, version, community, oids);
}

bool TimedOut(const CliResult& r) { return r.err.find("Timeout: No Response") != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// "-Oq" output ("OID value" lines) as a map from OID to value text.
std::map<std::string, std::string> Values(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& line : Lines(text)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

// Hex digits only, upper case: the CLI wraps long hex strings over lines.
std::string HexDigits(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(c));
  }
  return out;
}

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool CanBind(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = SocketAddress(ip, port).value();
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// --- long-running agents -----------------------------------------------------

TEST(LongRunningAgents, AnswerExactlyTheirDialects) {
  struct Case {
    const char* ip;
    const char* version;
    const char* community;
    bool answers;
  };
  const Case cases[] = {
      {kSnmpdV2cPublic, "v2c", "public", true},   {kSnmpdV2cPublic, "v1", "public", false},
      {kSnmpdV2cPublic, "v2c", "private", false}, {kSnmpdV2cPublic, "v1", "private", false},
      {kSnmpdV1Private, "v1", "private", true},   {kSnmpdV1Private, "v2c", "private", false},
      {kSnmpdV1Private, "v1", "public", false},   {kSnmpdV1Private, "v2c", "public", false},
      {kSnmpdReadWrite, "v1", "public", true},    {kSnmpdReadWrite, "v2c", "public", true},
      {kSnmpdReadWrite, "v1", "private", true},   {kSnmpdReadWrite, "v2c", "private", true},
      {kSnmpdReadWrite, "v2c", "other", false},   {kSnmpdEmptyView, "v1", "public", true},
      {kSnmpdEmptyView, "v2c", "public", true},   {kSnmpdEmptyView, "v2c", "private", false},
      {kSnmpdEmptyView, "v1", "stats", false},    {kSnmpsimPrinter, "v1", "public", true},
      {kSnmpsimPrinter, "v2c", "public", true},   {kSnmpsimPrinter, "v2c", "color", true},
      {kSnmpsimPrinter, "v2c", "private", false}, {kSilentPeer, "v2c", "public", false},
      {kSilentPeer, "v1", "public", false},
  };
  // In parallel: each silent case costs its whole wait.
  std::vector<std::future<CliResult>> results;
  for (const auto& c : cases) {
    results.push_back(std::async(
        std::launch::async, [c] { return Tool("snmpget", c.ip, c.version, c.community, {kSysDescr}, !c.answers); }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    CliResult r = results[i].get();
    SCOPED_TRACE(std::string(c.ip) + " " + c.version + "/" + c.community + ": " + r.out + r.err);
    EXPECT_EQ(!TimedOut(r), c.answers);
    if (c.answers) {
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << "exit " << r.exitCode;
    }
  }
}

TEST(LongRunningAgents, SnmpdPrintersServeTheirObjects) {
  struct Case {
    const char* ip;
    const char* version;
    const char* community;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {kSnmpdV2cPublic,
       "v2c",
       "public",
       {{kSysDescr, "\"ACME LaserPrint 4000dn; FW 2.14.1\""},
        {kSysObjectID, ".1.3.6.1.4.1.99999.1.4000"},
        {kSysName, "\"acme-lp4000\""},
        {kLifeCount, "123456"},
        {kSerial, "\"CNX1234567\""},
        {kHrDeviceStatus, "2"},
        {kHrPrinterStatus, "3"}}},
      {kSnmpdV1Private,
       "v1",
       "private",
       {{kSysDescr, "\"ACME LaserPrint 2100n; FW 1.02; v1 only\""},
        {kSysObjectID, ".1.3.6.1.4.1.99999.1.2100"},
        {kSysName, "\"acme-lp2100\""},
        {kLifeCount, "999"},
        {kSerial, "\"CNX7654321\""},
        {kHrDeviceStatus, "2"},
        {kHrPrinterStatus, "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    std::vector<std::string> args = {"-Oq"};
    for (const auto& [oid, value] : c.want) args.push_back(oid);
    CliResult r = Tool("snmpget", c.ip, c.version, c.community, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Values(r.out), c.want);

    // The supplies table: columns 4-9 of two supplies, walked the way the
    // version allows (GETBULK for v2c, GETNEXT for v1).
    CliResult walk = Tool(std::string(c.version) == "v1" ? "snmpwalk" : "snmpbulkwalk", c.ip, c.version, c.community,
                          {"-Oq", kSupplies});
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    auto cells = Values(walk.out);
    EXPECT_EQ(cells.size(), 12u) << walk.out;
    EXPECT_EQ(cells[".1.3.6.1.2.1.43.11.1.1.6.1.1"], "\"Black Toner Cartridge AC-40X\"");
    EXPECT_EQ(cells[".1.3.6.1.2.1.43.11.1.1.8.1.1"], "100");
    EXPECT_EQ(cells[".1.3.6.1.2.1.43.11.1.1.9.1.2"], "-3");
  }
}

TEST(LongRunningAgents, SnmpdV1NamesTheLastMissingObject) {
  // net-snmp reports the last of several missing objects, not the first.
  CliResult r =
      Get(kSnmpdV1Private, "v1", "private", {kSysDescr, ".1.3.6.1.2.1.1.7.7", kSysName, ".1.3.6.1.2.1.1.8.8"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("(noSuchName)"));
  EXPECT_THAT(r.err, HasSubstr("Failed object: .1.3.6.1.2.1.1.8.8"));
}

TEST(LongRunningAgents, SnmpdReadWriteSetsOnlyWritableObjects) {
  const std::string initial = "Sala 3 - Configurações";
  CliResult before = Tool("snmpget", kSnmpdReadWrite, "v2c", "public", {"-Oqv", "-Ox", kRwString});
  ASSERT_EQ(before.exitCode, 0) << before.err;
  EXPECT_EQ(HexDigits(before.out), HexOf(initial)) << "UTF-8 bytes kept";
  CliResult ro = Tool("snmpget", kSnmpdReadWrite, "v1", "public", {"-Oq", kRwInteger, kRoGauge});
  EXPECT_EQ(Values(ro.out), (std::map<std::string, std::string>{{kRwInteger, "42"}, {kRoGauge, "7"}}));

  // Writes with "private" in both versions, each read back, then restored.
  const std::string text = "peers test " + std::to_string(::getpid());
  struct Write {
    const char* version;
    const char* oid;
    const char* type;
    std::string value;
    std::string restore;
    std::string readBack;
  };
  const Write writes[] = {
      {"v2c", kRwString, "s", text, initial, HexOf(text)},
      {"v1", kRwInteger, "i", "4711", "42", "4711"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.oid);
    CliResult set = Tool("snmpset", kSnmpdReadWrite, w.version, "private", {w.oid, w.type, w.value});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    CliResult got = Tool("snmpget", kSnmpdReadWrite, "v2c", "public", {"-Oqv", "-Ox", w.oid});
    if (std::string(w.type) == "s") {
      EXPECT_EQ(HexDigits(got.out), w.readBack);
    } else {
      EXPECT_EQ(Lines(got.out), std::vector<std::string>{w.readBack});
    }
    CliResult undo = Tool("snmpset", kSnmpdReadWrite, w.version, "private", {w.oid, w.type, w.restore});
    EXPECT_EQ(undo.exitCode, 0) << undo.err;
  }

  struct Refusal {
    const char* version;
    const char* community;
    const char* oid;
    const char* type;
    const char* value;
    const char* reason;
  };
  const Refusal refusals[] = {
      {"v2c", "public", kRwInteger, "i", "1", "Reason: noAccess"},
      {"v2c", "private", kRoGauge, "u", "8", "Reason: notWritable"},
      {"v1", "private", kRoGauge, "u", "8", "Reason: (noSuchName)"},
      {"v2c", "private", kRwInteger, "s", "x", "Reason: wrongType"},
      {"v2c", "private", ".1.3.6.1.4.1.99999.2.9.0", "i", "1", "Reason: notWritable"},
  };
  for (const auto& f : refusals) {
    SCOPED_TRACE(std::string(f.version) + "/" + f.community + " " + f.oid);
    CliResult r = Tool("snmpset", kSnmpdReadWrite, f.version, f.community, {f.oid, f.type, f.value});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.err, HasSubstr(f.reason));
    EXPECT_THAT(r.err, HasSubstr(std::string("Failed object: ") + f.oid));
  }
}

TEST(LongRunningAgents, SnmpdEmptyViewAnswersWithoutObjects) {
  struct Case {
    const char* tool;
    const char* version;
    std::vector<std::string> args;
    int exitCode;
    std::string want;  // in stdout + stderr
  };
  const std::string noSuchObject = " = No Such Object available on this agent at this OID";
  const std::string endOfMib = " = No more variables left in this MIB View";
  const Case cases[] = {
      {"snmpget",
       "v2c",
       {kSysDescr, ".1.3.6.1.2.1.11.15.0"},
       0,
       std::string(kSysDescr) + noSuchObject + "\n.1.3.6.1.2.1.11.15.0" + noSuchObject},
      {"snmpgetnext", "v2c", {kSysDescr}, 0, std::string(kSysDescr) + endOfMib},
      {"snmpbulkget", "v2c", {".1.3.6.1.2.1"}, 0, ".1.3.6.1.2.1" + endOfMib},
      {"snmpget",
       "v1",
       {"-Cf", kSysDescr, kSysObjectID, kSysName},
       2,
       std::string("(noSuchName) There is no such variable name in this MIB.\nFailed object: ") + kSysName},
      {"snmpgetnext",
       "v1",
       {"-Cf", kSysDescr, kSysObjectID},
       2,
       std::string("(noSuchName) There is no such variable name in this MIB.\nFailed object: ") + kSysObjectID},
      {"snmpset", "v2c", {kSysName, "s", "x"}, 2, "Reason: noAccess"},
      {"snmpset", "v1", {kSysName, "s", "x"}, 2, "Reason: (noSuchName)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.version);
    CliResult r = Tool(c.tool, kSnmpdEmptyView, c.version, "public", c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.want));
  }
  CliResult walk = Tool("snmpwalk", kSnmpdEmptyView, "v1", "public", {".1"});
  EXPECT_EQ(walk.exitCode, 0);
  EXPECT_EQ(Lines(walk.out), std::vector<std::string>{"End of MIB"});
}

TEST(LongRunningAgents, SnmpdGetRequestCountCountsAcceptedGets) {
  struct Case {
    const char* ip;
    const char* version;
    const char* community;
  };
  const Case cases[] = {
      {kSnmpdV2cPublic, "v2c", "public"},
      {kSnmpdV1Private, "v1", "private"},
      {kSnmpdReadWrite, "v2c", "private"},
      {kSnmpdEmptyView, "v2c", "stats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    uint64_t before = SnmpdGetRequestCount(c.ip, c.version, c.community);
    for (int i = 0; i < 3; ++i) {
      CliResult r = Tool("snmpget", c.ip, c.version, c.community, {".1.3.6.1.2.1.11.1.0"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    uint64_t after = SnmpdGetRequestCount(c.ip, c.version, c.community);
    EXPECT_GE(after, before + 4) << "three GETs plus the reading itself";
  }
}

TEST(LongRunningAgents, SnmpsimServesMonoAndColourPrinters) {
  struct Case {
    const char* community;
    const char* version;
    std::string descr;
    size_t supplyCells;  // columns 3-9 of every supply
    std::vector<std::string> colorants;
    std::map<std::string, std::string> values;
  };
  const Case cases[] = {
      {"public",
       "v2c",
       "\"ACME LaserPrint 4000dn; FW 2.14.1; SN CNX1234567\"",
       7 * 3,
       {"\"black\""},
       {{kLifeCount, "123456"},
        {kSerial, "\"CNX1234567\""},
        {kHrPrinterStatus, "3"},
        {".1.3.6.1.2.1.43.11.1.1.5.1.2", "9"},     // drum
        {".1.3.6.1.2.1.43.11.1.1.4.1.3", "4"},     // waste box: a receptacle
        {".1.3.6.1.2.1.43.11.1.1.9.1.3", "-3"}}},  // some remaining
      {"color",
       "v1",
       "\"ACME ColorPrint 500cdn; FW 5.3.0; SN CPX0004711\"",
       7 * 6,
       {"\"black\"", "\"cyan\"", "\"magenta\"", "\"yellow\""},
       {{kLifeCount, "48213"},
        {".1.3.6.1.2.1.43.10.2.1.4.1.2", "30117"},
        {".1.3.6.1.2.1.43.10.2.1.4.1.3", "18096"},
        {kSerial, "\"CPX0004711\""},
        {".1.3.6.1.2.1.43.11.1.1.9.1.3", "12"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.community);
    bool v1 = std::string(c.version) == "v1";
    CliResult id = Tool("snmpget", kSnmpsimPrinter, c.version, c.community, {"-Oq", kSysDescr, kSysObjectID});
    ASSERT_EQ(id.exitCode, 0) << id.err;
    auto ids = Values(id.out);
    EXPECT_EQ(ids[kSysDescr], c.descr);
    EXPECT_THAT(ids[kSysObjectID], ::testing::StartsWith(".1.3.6.1.4.1.99999.1."));

    CliResult supplies =
        Tool(v1 ? "snmpwalk" : "snmpbulkwalk", kSnmpsimPrinter, c.version, c.community, {"-Oq", kSupplies});
    ASSERT_EQ(supplies.exitCode, 0) << supplies.err;
    auto cells = Values(supplies.out);
    EXPECT_EQ(cells.size(), c.supplyCells) << supplies.out;

    CliResult colorants =
        Tool(v1 ? "snmpwalk" : "snmpbulkwalk", kSnmpsimPrinter, c.version, c.community, {"-Oqv", kColorants});
    EXPECT_EQ(Lines(colorants.out), c.colorants);

    std::vector<std::string> args = {"-Oq"};
    for (const auto& [oid, value] : c.values) args.push_back(oid);
    CliResult vals = Tool("snmpget", kSnmpsimPrinter, c.version, c.community, args);
    EXPECT_EQ(Values(vals.out), c.values) << vals.err;
  }

  // Interface MACs, one interface without an address (an empty value).
  CliResult macs = Tool("snmpbulkwalk", kSnmpsimPrinter, "v2c", "public", {"-Oq", ".1.3.6.1.2.1.2.2.1.6"});
  EXPECT_THAT(Lines(macs.out),
              ElementsAre(".1.3.6.1.2.1.2.2.1.6.1 \"00 17 C8 A1 B2 C3 \"", ".1.3.6.1.2.1.2.2.1.6.2 \"\"",
                          ".1.3.6.1.2.1.2.2.1.6.3 \"00 17 C8 A1 B2 C4 \""));

  // Missing objects: noSuchInstance in v2c, noSuchName in v1.
  CliResult v2 = Tool("snmpget", kSnmpsimPrinter, "v2c", "public", {".1.3.6.1.2.1.1.9.0"});
  EXPECT_THAT(v2.out, HasSubstr("No Such Instance"));
  CliResult v1 = Get(kSnmpsimPrinter, "v1", "public", {kSysDescr, ".1.3.6.1.2.1.1.9.0"});
  EXPECT_THAT(v1.err, HasSubstr("(noSuchName)"));
}

TEST(SilentPeers, HoldTheirPortAndNeverAnswer) {
  EXPECT_FALSE(CanBind(kSilentPeer, 161)) << "the long-running silent peer holds 127.0.0.16:161";
  {
    SilentUdpPeer peer(kOwnSilent, 161);
    EXPECT_FALSE(CanBind(kOwnSilent, 161));
    CliResult r = Tool("snmpget", kOwnSilent, "v2c", "public", {kSysDescr}, true);
    EXPECT_TRUE(TimedOut(r)) << r.out << r.err;
  }
  EXPECT_TRUE(CanBind(kOwnSilent, 161)) << "released by the destructor";
}

// --- FakeSnmpAgent ------------------------------------------------------------

TEST(FakeSnmpAgent, ServesEveryValueType) {
  FakeSnmpAgent agent(kFakeTypes, R"({
    "mib": [["1.3.6.1.4.1.99999.9.1.0", "integer", -5],
            ["1.3.6.1.4.1.99999.9.2.0", "octets", "Impressora ção"],
            ["1.3.6.1.4.1.99999.9.3.0", "hex", "001122aabbcc"],
            ["1.3.6.1.4.1.99999.9.4.0", "oid", "1.3.6.1.4.1.1"],
            ["1.3.6.1.4.1.99999.9.5.0", "null"],
            ["1.3.6.1.4.1.99999.9.6.0", "ipaddress", "10.1.2.3"],
            ["1.3.6.1.4.1.99999.9.7.0", "counter32", 4294967295],
            ["1.3.6.1.4.1.99999.9.8.0", "gauge32", 7],
            ["1.3.6.1.4.1.99999.9.9.0", "timeticks", 500],
            ["1.3.6.1.4.1.99999.9.10.0", "counter64", 12345678901234],
            ["1.3.6.1.4.1.99999.10.0", "integer", 0]]})");
  CliResult r = Tool("snmpbulkwalk", kFakeTypes, "v2c", "public", {"-Ox", ".1.3.6.1.4.1.99999.9"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(
      Lines(r.out),
      ElementsAre(".1.3.6.1.4.1.99999.9.1.0 = INTEGER: -5",
                  ".1.3.6.1.4.1.99999.9.2.0 = Hex-STRING: 49 6D 70 72 65 73 73 6F 72 61 20 "
                  "C3 A7 C3 A3 6F ",
                  ".1.3.6.1.4.1.99999.9.3.0 = Hex-STRING: 00 11 22 AA BB CC ",
                  ".1.3.6.1.4.1.99999.9.4.0 = OID: .1.3.6.1.4.1.1", ".1.3.6.1.4.1.99999.9.5.0 = NULL",
                  ".1.3.6.1.4.1.99999.9.6.0 = IpAddress: 10.1.2.3", ".1.3.6.1.4.1.99999.9.7.0 = Counter32: 4294967295",
                  ".1.3.6.1.4.1.99999.9.8.0 = Gauge32: 7", ".1.3.6.1.4.1.99999.9.9.0 = Timeticks: (500) 0:00:05.00",
                  ".1.3.6.1.4.1.99999.9.10.0 = Counter64: 12345678901234"));

  // v1 cannot carry Counter64: the object does not exist there, as with net-snmp.
  CliResult v1 = Get(kFakeTypes, "v1", "public", {".1.3.6.1.4.1.99999.9.8.0", ".1.3.6.1.4.1.99999.9.10.0"});
  EXPECT_THAT(v1.err, HasSubstr("Failed object: .1.3.6.1.4.1.99999.9.10.0"));
  CliResult v1walk = Tool("snmpwalk", kFakeTypes, "v1", "public", {".1.3.6.1.4.1.99999.9"});
  EXPECT_EQ(Lines(v1walk.out).size(), 9u) << v1walk.out;
}

TEST(FakeSnmpAgent, DropsOtherDialectsAndLogsEveryRequest) {
  FakeSnmpAgent agent(kFakeDialects, R"({"dialects": ["v1/private", "v2c/public"],
                                        "mib": [["1.3.6.1.2.1.1.1.0", "octets", "Fake printer"]]})");
  struct Case {
    const char* version;
    const char* community;
    bool answers;
  };
  const Case cases[] = {
      {"v1", "private", true}, {"v2c", "public", true}, {"v1", "public", false}, {"v2c", "private", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + "/" + c.community);
    CliResult r = Tool("snmpget", kFakeDialects, c.version, c.community, {"-Oqv", kSysDescr}, !c.answers);
    EXPECT_EQ(!TimedOut(r), c.answers);
    if (c.answers) {
      EXPECT_EQ(Lines(r.out), std::vector<std::string>{"\"Fake printer\""});
    }
  }
  Tool("snmpget", kFakeDialects, "v2c", "public", {kSysDescr, kSysName});
  Tool("snmpgetnext", kFakeDialects, "v1", "private", {kSysDescr});
  EXPECT_THAT(agent.Requests(), ElementsAre("get v1 private 1.3.6.1.2.1.1.1.0", "get v2c public 1.3.6.1.2.1.1.1.0",
                                            "get v1 public 1.3.6.1.2.1.1.1.0", "get v2c private 1.3.6.1.2.1.1.1.0",
                                            "get v2c public 1.3.6.1.2.1.1.1.0,1.3.6.1.2.1.1.5.0",
                                            "getnext v1 private 1.3.6.1.2.1.1.1.0"));
}

TEST(FakeSnmpAgent, AnswersMissingObjectsAsNetSnmpDoes) {
  FakeSnmpAgent agent(kFakeMissing, R"({"mib": [["1.3.6.1.2.1.1.1.0", "octets", "d"],
                                               ["1.3.6.1.2.1.1.5.0", "octets", "n"]]})");
  const std::string one = ".1.3.6.1.2.1.1.1.0";
  const std::string gone = ".1.3.6.1.2.1.1.4.0";
  const std::string last = ".1.3.6.1.2.1.1.5.0";
  struct Case {
    const char* name;
    const char* tool;
    const char* version;
    std::vector<std::string> oids;
    std::string want;  // in stdout + stderr
  };
  const Case cases[] = {
      {"v2c GET", "snmpget", "v2c", {one, gone, last}, gone + " = No Such Object available"},
      {"v1 GET names the first missing",
       "snmpget",
       "v1",
       {"-Cf", one, gone, ".1.3.6.1.2.1.1.6.0", last},
       "(noSuchName) There is no such variable name in this MIB.\nFailed object: " + gone},
      {"v2c GETNEXT past the end", "snmpgetnext", "v2c", {one, last}, last + " = No more variables left"},
      {"v1 GETNEXT past the end",
       "snmpgetnext",
       "v1",
       {"-Cf", one, last},
       "(noSuchName) There is no such variable name in this MIB.\nFailed object: " + last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = Tool(c.tool, kFakeMissing, c.version, "public", c.oids);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.want));
  }
}

TEST(FakeSnmpAgent, RulesAnswerBeforeTheMib) {
  FakeSnmpAgent agent(kFakeRules, R"({
    "mib": [["1.3.6.1.2.1.1.1.0", "octets", "from the mib"], ["1.3.6.1.2.1.1.5.0", "octets", "name"]],
    "rules": [
      {"pdu": "get", "first_oid": "1.3.6.1.2.1.1.5.0", "times": 1, "reply": "drop"},
      {"pdu": "get", "version": "v1", "oids": ["1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0"],
       "reply": {"error_status": 2, "error_index": 0}},
      {"pdu": "get", "community": "big", "reply": {"error_status": 1}},
      {"pdu": "get", "first_oid": ".1.3.6.1.2.1.1.7.0",
       "reply": {"varbinds": [["1.3.6.1.2.1.1.7.0", "nosuchinstance"], ["1.3.6.1.2.1.1.8.0", "endofmibview"]]}},
      {"pdu": "getnext", "first_oid": "1.3.6.1.2.1.1.1.0",
       "reply": {"varbinds": [["1.3.6.1.2.1.1.1.0", "integer", 1]]}},
      {"pdu": "set", "reply": "drop"}
    ]})");
  struct Case {
    const char* name;
    const char* tool;
    const char* version;
    const char* community;
    std::vector<std::string> args;
    std::string want;  // in stdout + stderr
  };
  const Case cases[] = {
      {"dropped once, the retry is served", "snmpget", "v2c", "public", {"-Oqv", kSysName}, "\"name\""},
      {"exact OID list",
       "snmpget",
       "v1",
       "public",
       {"-Cf", kSysDescr, kSysObjectID},
       "Reason: (noSuchName) There is no such variable name in this MIB."},
      {"another list falls through to the mib", "snmpget", "v1", "public", {"-Oqv", kSysDescr}, "\"from the mib\""},
      {"the version does not match",
       "snmpget",
       "v2c",
       "public",
       {kSysDescr, kSysObjectID},
       ".1.3.6.1.2.1.1.2.0 = No Such Object"},
      {"error status", "snmpget", "v2c", "big", {kSysDescr}, "(tooBig)"},
      {"exception values",
       "snmpget",
       "v2c",
       "public",
       {".1.3.6.1.2.1.1.7.0"},
       ".1.3.6.1.2.1.1.7.0 = No Such Instance currently exists at this OID\n"
       ".1.3.6.1.2.1.1.8.0 = No more variables left in this MIB View"},
      {"a GETNEXT that does not advance",
       "snmpgetnext",
       "v2c",
       "public",
       {kSysDescr},
       ".1.3.6.1.2.1.1.1.0 = INTEGER: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = Tool(c.tool, kFakeRules, c.version, c.community, c.args);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.want));
  }
  CliResult set = Tool("snmpset", kFakeRules, "v2c", "public", {kSysName, "s", "x"}, true);
  EXPECT_TRUE(TimedOut(set)) << "a SET whose answer never comes";
  auto log = agent.Requests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "get v2c public 1.3.6.1.2.1.1.5.0");
  EXPECT_EQ(log[1], "get v2c public 1.3.6.1.2.1.1.5.0") << "the retry of the dropped request";
  EXPECT_EQ(log.back(), "set v2c public 1.3.6.1.2.1.1.5.0");
}

TEST(FakeSnmpAgent, ErrorIndexOutOfRange) {
  // The fake sends what the scenario says, even an index past the bindings.
  FakeSnmpAgent agent(kFakeErrorIndex, R"({"rules": [{"reply": {"error_status": 5, "error_index": 9}}]})");
  CliResult r = Get(kFakeErrorIndex, "v2c", "public", {kSysDescr});
  EXPECT_THAT(r.err, HasSubstr("(genError)"));
  EXPECT_THAT(r.err, Not(HasSubstr("Failed object: .1")));
}

TEST(FakeSnmpAgent, GetBulkHonoursNonRepeatersAndMaxRepetitions) {
  FakeSnmpAgent agent(kFakeBulk, R"({"mib": [["1.3.6.1.2.1.1.1.0", "octets", "a"], ["1.3.6.1.2.1.1.2.0", "octets", "b"],
                                            ["1.3.6.1.2.1.2.1.0", "integer", 1], ["1.3.6.1.2.1.2.2.0", "integer", 2],
                                            ["1.3.6.1.2.1.2.3.0", "integer", 3]]})");
  CliResult r = Tool("snmpbulkget", kFakeBulk, "v2c", "public",
                     {"-Cn1", "-Cr3", "-Oq", ".1.3.6.1.2.1.1", ".1.3.6.1.2.1.2", ".1.3.6.1.2.1.2.2.0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(Lines(r.out), ElementsAre(".1.3.6.1.2.1.1.1.0 \"a\"",                      // the non-repeater
                                        ".1.3.6.1.2.1.2.1.0 1", ".1.3.6.1.2.1.2.3.0 3",  // repetition 1
                                        ".1.3.6.1.2.1.2.2.0 2",                          // repetition 2
                                        ".1.3.6.1.2.1.2.3.0 No more variables left in this MIB View (It is "
                                        "past the end of the MIB tree)",
                                        ".1.3.6.1.2.1.2.3.0 3",  // repetition 3
                                        ".1.3.6.1.2.1.2.3.0 No more variables left in this MIB View (It is "
                                        "past the end of the MIB tree)"));
  EXPECT_THAT(agent.Requests(),
              ElementsAre("getbulk v2c public 1.3.6.1.2.1.1,1.3.6.1.2.1.2,1.3.6.1.2.1.2.2.0 nr=1 mr=3"));

  CliResult walk = Tool("snmpbulkwalk", kFakeBulk, "v2c", "public", {"-Cr2", "-Oqv", ".1.3.6.1.2.1"});
  EXPECT_THAT(Lines(walk.out), ElementsAre("\"a\"", "\"b\"", "1", "2", "3",
                                           "No more variables left in this MIB View (It is past the end of the "
                                           "MIB tree)"));
}

TEST(FakeSnmpAgent, SetChangesExistingObjectsOfTheSameType) {
  FakeSnmpAgent agent(kFakeSet, R"({"mib": [["1.3.6.1.4.1.99999.2.1.0", "octets", "old"],
                                           ["1.3.6.1.4.1.99999.2.2.0", "integer", 42]]})");
  const std::string text = ".1.3.6.1.4.1.99999.2.1.0";
  const std::string number = ".1.3.6.1.4.1.99999.2.2.0";
  struct Case {
    const char* name;
    const char* version;
    std::vector<std::string> args;
    std::string want;  // in stdout + stderr
  };
  const Case cases[] = {
      {"v2c string", "v2c", {text, "s", "new"}, text + " = STRING: \"new\""},
      {"v1 integer", "v1", {number, "i", "7"}, number + " = INTEGER: 7"},
      {"v2c wrong type", "v2c", {number, "s", "x"}, "Reason: notWritable"},
      {"v2c missing object", "v2c", {".1.3.6.1.4.1.99999.2.9.0", "i", "1"}, "Reason: notWritable"},
      {"v1 wrong type", "v1", {text, "i", "1"}, "Reason: (noSuchName)"},
      {"all or nothing: the second binding is refused",
       "v2c",
       {text, "s", "not kept", number, "u", "1"},
       "Failed object: " + number},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = Tool("snmpset", kFakeSet, c.version, "private", c.args);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.want));
  }
  CliResult now = Tool("snmpget", kFakeSet, "v2c", "public", {"-Oqv", text, number});
  EXPECT_THAT(Lines(now.out), ElementsAre("\"new\"", "7"));
  EXPECT_EQ(agent.Requests().front(), "set v2c private 1.3.6.1.4.1.99999.2.1.0");
}

TEST(FakeSnmpAgent, AnswersEveryDialectByDefaultAndLeavesWithItsOwner) {
  {
    FakeSnmpAgent agent(kFakeLifetime, "{}");
    EXPECT_FALSE(CanBind(kFakeLifetime, 161));
    CliResult r = Tool("snmpget", kFakeLifetime, "v1", "anything", {"-Cf", kSysDescr});
    EXPECT_THAT(r.err, HasSubstr("(noSuchName)"));
  }
  EXPECT_TRUE(CanBind(kFakeLifetime, 161)) << "the agent is gone once the object is";
}

TEST(FakeSnmpAgentDeathTest, SetupFailuresAbortTheTest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The agent's own message (on stderr) names the fault.
  EXPECT_DEATH(FakeSnmpAgent(kFakeBroken, R"({"rule": []})"), "bad scenario.*unknown keys \\['rule'\\]");
  EXPECT_DEATH(FakeSnmpAgent(kFakeBroken, R"({"mib": [["1.3.6.1.2.1.1.1.0", "string", "x"]]})"),
               "unknown type 'string'");
  EXPECT_DEATH(FakeSnmpAgent(kFakeBroken, "{not json"), "bad scenario");
  // Death tests run the statement in a fresh copy of this program, so the
  // peer that takes the address lives inside the statement.
  EXPECT_DEATH(
      {
        SilentUdpPeer holder(kFakeBroken, 161);
        FakeSnmpAgent agent(kFakeBroken, "{}");
      },
      "cannot bind 127.0.0.149:161");
  EXPECT_DEATH(
      {
        SilentUdpPeer holder(kFakeBroken, 161);
        SilentUdpPeer second(kFakeBroken, 161);
      },
      "SilentUdpPeer: bind 127.0.0.149:161: address already in use");
}

}  // namespace
}  // namespace corvane::testing
