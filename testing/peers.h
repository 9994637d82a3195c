#pragma once

// Test peers shared by every test binary. Addresses are fixed so that tests
// running in parallel never collide; everything lives on 127.0.0.0/8.
//
// The long-running agents below are started once per ctest run by the
// fixture "snmp_peers" (testing/snmp/peers.sh) and stopped after the last test
// that needs it. Per-test peers (FakeSnmpAgent, SilentUdpPeer) are started by
// the test itself on an address from the per-test range, one address per
// test so that parallel tests never share one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::testing {

// --- long-running SNMP agents (fixture "snmp_peers") ---
// net-snmp snmpd answering only v2c with community "public".
inline constexpr const char* kSnmpdV2cPublic = "127.0.0.11";
// net-snmp snmpd answering only v1 with community "private".
inline constexpr const char* kSnmpdV1Private = "127.0.0.12";
// net-snmp snmpd: "public" read-only, "private" read-write (v1 and v2c),
// with writable objects under 1.3.6.1.4.1.99999.2 (see peers.sh).
inline constexpr const char* kSnmpdReadWrite = "127.0.0.13";
// net-snmp snmpd whose view excludes everything: it answers v1/v2c "public"
// but every object is noSuchObject (v2c) or noSuchName (v1).
inline constexpr const char* kSnmpdEmptyView = "127.0.0.14";
// snmpsim serving printer MIB tables from testing/snmp/data/*.snmprec
// (community = data file name: "public" is an ACME laser printer).
inline constexpr const char* kSnmpsimPrinter = "127.0.0.15";
// An address where nothing listens on UDP 161 (silent: no ICMP either,
// because a socket is bound there and never reads).
inline constexpr const char* kSilentPeer = "127.0.0.16";

// First and last address (last octet) of the range tests take per-test
// peers from: 127.0.0.<n> with kPerTestFirst <= n <= kPerTestLast. Each test
// names its own constant address; no two tests share one.
inline constexpr int kPerTestFirst = 100;
inline constexpr int kPerTestLast = 250;

// Directory where the fixtures keep state, from CORVANE_PEERS_DIR.
std::string PeersDir();

// A silent UDP peer: binds ip:port and never answers.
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
class FakeSnmpAgent {
 public:
  // Starts the agent with the given JSON scenario and waits until it is
  // bound. Aborts the test on failure.
  FakeSnmpAgent(const std::string& ip, const std::string& scenario_json);
  ~FakeSnmpAgent();
  FakeSnmpAgent(const FakeSnmpAgent&) = delete;
  FakeSnmpAgent& operator=(const FakeSnmpAgent&) = delete;

  // Requests received so far, one entry per request: the PDU kind ("get",
  // "getnext", "getbulk", "set"), the version ("v1"/"v2c"), the community
  // and the requested OIDs (dotted, no leading "."), as a compact line:
  //   "get v2c public 1.3.6.1.2.1.1.1.0,1.3.6.1.2.1.1.2.0"
  std::vector<std::string> Requests() const;

 private:
  int pid_ = -1;
  std::string log_path_;
};

// Reads snmpInGetRequests (1.3.6.1.2.1.11.15.0) of a long-running snmpd with
// the CLI tool, so tests can count the requests their code sent.
uint64_t SnmpdGetRequestCount(const std::string& ip, const std::string& version, const std::string& community);

}  // namespace corvane::testing
