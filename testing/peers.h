#pragma once

// Test peers shared by every test binary. Addresses are fixed so that tests
// running in parallel never collide; everything lives on 127.0.0.0/8.
//
// The long-running agents below are started once per ctest run by the
// fixture "snmp_peers" (testing/snmp/peers.sh) and stopped after the last test
// that needs it. Per-test peers (FakeSnmpAgent, SilentUdpPeer) are started by
// the test itself on an address from the per-test range, one address per
// test so that parallel tests never share one.
//
// Use: #include "testing/peers.h", link corvane_testing, and give the test
// binary FIXTURES snmp_peers in corvane_test() when it talks to the
// long-running agents.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

// --- long-running SNMP agents (fixture "snmp_peers") ---
// Every agent drops requests in a dialect it does not accept without any
// answer (a time-out for the client). The snmpd instances count accepted GET
// requests only (see SnmpdGetRequestCount). Tests run in parallel against the
// same agents: never expect exact request counts or values another test may
// SET.
//
// net-snmp snmpd answering only v2c with community "public". A printer-like
// agent: sysDescr "ACME LaserPrint 4000dn; FW 2.14.1", sysObjectID
// 1.3.6.1.4.1.99999.1.4000, sysName "acme-lp4000", hrDeviceDescr.1 and
// prtGeneralPrinterName.1 "ACME LaserPrint 4000dn", hrDeviceStatus.1 2,
// hrPrinterStatus.1 3, prtGeneralSerialNumber.1 "CNX1234567",
// prtMarkerLifeCount.1.1 Counter32 123456, prtMarkerSuppliesTable columns
// 4-9 for 1.1 (black toner, level 37 of 100) and 1.2 (drum, level -3),
// prtMarkerColorantValue.1.1 "black", and last 1.3.6.1.4.1.99999.3.1.0 (so
// walks of the printer MIB end by leaving their subtree).
// The view is 1.3.6.1.2.1 and 1.3.6.1.4.1 (the snmp group included).
inline constexpr const char* kSnmpdV2cPublic = "127.0.0.11";
// net-snmp snmpd answering only v1 with community "private". Same objects as
// kSnmpdV2cPublic except: sysDescr "ACME LaserPrint 2100n; FW 1.02; v1 only",
// sysObjectID 1.3.6.1.4.1.99999.1.2100, sysName "acme-lp2100", serial
// "CNX7654321", prtMarkerLifeCount.1.1 999, toner level 80.
// A v1 GET with several missing objects answers noSuchName with the index of
// the LAST missing one (net-snmp 5.9), the bindings echoed as NULLs.
inline constexpr const char* kSnmpdV1Private = "127.0.0.12";
// net-snmp snmpd: "public" read-only, "private" read-write (v1 and v2c),
// sysDescr "ACME Office Hub 10; FW 3.0", with under 1.3.6.1.4.1.99999.2:
//   .1.0 writable OCTET STRING, initially "Sala 3 - Configurações" (UTF-8)
//   .2.0 writable INTEGER, initially 42
//   .3.0 read-only Gauge32 7
//   .4.0 / .5.0 and .6.0 / .7.0: the same pair again (OCTET STRING, INTEGER)
// Tests run in parallel against this one agent, so each package that SETs
// owns its objects: .1.0/.2.0 the peers' self-test, .4.0/.5.0 snmpx,
// .6.0/.7.0 device actions.
// Answers seen: SET with "public" noAccess(6); SET of .3.0 notWritable(17)
// in v2c, noSuchName(2) index 1 in v1; wrong type wrongType(7). Written
// values live until the fixture stops: a test that SETs restores the value.
inline constexpr const char* kSnmpdReadWrite = "127.0.0.13";
// net-snmp snmpd whose view excludes everything: it accepts v1 and v2c
// "public" but no object is visible. Answers (errors as error-status, index):
//   v2c GET      errstat 0, every binding noSuchObject
//   v2c GETNEXT  errstat 0, every binding endOfMibView (the requested OID echoed)
//   v2c GETBULK  the same, endOfMibView bindings
//   v1 GET/GETNEXT  noSuchName(2) with the index of the LAST binding, bindings echoed
//   SET          v2c noAccess(6), v1 noSuchName(2)
// Community "stats" (v2c only) sees the snmp group alone, for
// SnmpdGetRequestCount(kSnmpdEmptyView, "v2c", "stats").
inline constexpr const char* kSnmpdEmptyView = "127.0.0.14";
// snmpsim serving printer MIB tables from testing/snmp/data/*.snmprec
// (community = data file name, v1 and v2c alike: "public" is an ACME laser
// printer, mono, supplies 1.1 toner, 1.2 drum, 1.3 waste box; "color" an ACME
// colour laser with supplies 1.1-1.4 black, cyan, magenta, yellow toner, 1.5
// drum, 1.6 waste box, and prtMarkerLifeCount.1.1-1.3). Other communities get
// no answer. Missing objects: v2c noSuchInstance, v1 noSuchName.
inline constexpr const char* kSnmpsimPrinter = "127.0.0.15";
// An address where nothing listens on UDP 161 (silent: no ICMP either,
// because a socket is bound there and never reads).
inline constexpr const char* kSilentPeer = "127.0.0.16";

// First and last address (last octet) of the range tests take per-test
// peers from: 127.0.0.<n> with kPerTestFirst <= n <= kPerTestLast. Each test
// names its own constant address; no two tests share one.
inline constexpr int kPerTestFirst = 100;
inline constexpr int kPerTestLast = 250;

// Directory where the fixtures keep state, from CORVANE_PEERS_DIR (set by
// corvane_test for every test; /tmp/corvane-peers when unset). Created if
// missing.
std::string PeersDir();

// A silent UDP peer: binds ip:port and never answers (the kernel sends no
// port-unreachable either). Aborts the test program when it cannot bind.
class SilentUdpPeer {
 public:
  SilentUdpPeer(const std::string& ip, uint16_t port);
  ~SilentUdpPeer();
  SilentUdpPeer(const SilentUdpPeer&) = delete;
  SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;

 private:
  int fd_ = -1;
};

// A scripted SNMP agent on ip:161 for the cases no real agent shows
// (tooBig, error-index 0 or out of range, repeated OIDs in a walk, a
// response to a SET that never comes). Scenario: see fake_snmp_agent.py.
// In short: {"dialects": ["v2c/public"], "mib": [[oid, type, value], ...],
// "rules": [{"pdu", "version", "community", "oids", "first_oid", "times",
// "reply": "drop" | {"error_status", "error_index", "varbinds"}}],
// "endless": [[column, type, value], ...] (columns that never end),
// "delay_ms": n (every answer waits)}; types
// integer, octets, hex, oid, null, ipaddress, counter32, gauge32, timeticks,
// counter64, and in rule replies nosuchobject, nosuchinstance, endofmibview.
// Without "dialects" every version and community is answered. Unknown keys
// and types are refused (the agent then does not start), so a typo cannot
// silently change a scenario. Differences from net-snmp: a v1 error names
// the FIRST missing object (net-snmp names the last), and v1 requests never
// see counter64 objects.
class FakeSnmpAgent {
 public:
  // Starts the agent with the given JSON scenario and waits (10 s at most)
  // until it is bound. On failure (bad scenario, address in use) it records
  // a test failure with the reason and aborts the test program.
  FakeSnmpAgent(const std::string& ip, const std::string& scenarioJson);
  ~FakeSnmpAgent();
  FakeSnmpAgent(const FakeSnmpAgent&) = delete;
  FakeSnmpAgent& operator=(const FakeSnmpAgent&) = delete;

  // Requests received so far, one entry per request: the PDU kind ("get",
  // "getnext", "getbulk", "set"), the version ("v1"/"v2c"), the community
  // and the requested OIDs (dotted, no leading "."), as a compact line:
  //   "get v2c public 1.3.6.1.2.1.1.1.0,1.3.6.1.2.1.1.2.0"
  // GETBULK lines end in " nr=<non-repeaters> mr=<max-repetitions>". A line
  // is written before the request is answered, so once the client has its
  // answer the line is there. Requests that were dropped are listed too.
  std::vector<std::string> Requests() const;

 private:
  int pid_ = -1;
  int stdinFd_ = -1;  // the agent exits when this closes, even if we crash
  std::string dir_;   // scenario and request log
  std::string logPath_;
};

// Reads snmpInGetRequests (1.3.6.1.2.1.11.15.0) of a long-running snmpd with
// the CLI tool, so tests can count the requests their code sent. version is
// "v1" or "v2c". The count includes this reading request itself, and only
// GETs the agent accepted (requests in a dialect it drops are not counted,
// nor GETNEXT/GETBULK/SET, which have counters of their own):
// a test that sent n GETs between two readings sees the second reading at
// least n + 1 above the first (more when parallel tests use the agent).
// Records a test failure and returns 0 when the agent does not answer.
uint64_t SnmpdGetRequestCount(const std::string& ip, const std::string& version, const std::string& community);

// What a command-line tool run by RunSnmpCli did.
struct CliResult {
  int exitCode = -1;  // -1 when it could not start or was killed at the limit
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs a net-snmp command-line tool (argv[0] "snmpget", "snmpset",
// "snmpwalk", "snmpbulkwalk", ...) with no MIB files and no snmp.conf and
// with its state under PeersDir(), so that it writes nothing to /var/lib/snmp.
// Killed after `limit`. For tests that want an independent view of an agent.
CliResult RunSnmpCli(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace corvane::testing
