#pragma once

// Subnet discovery: finds the printers of the PC's local IPv4 subnets.
//
// A scan of one subnet runs two phases side by side over every host
// address, each with at most 100 host tasks at once: a TCP phase that dials
// the printing and web ports (9100, 515, 631, 80, 443) and, for hosts that
// answer, asks SNMP, reverse DNS and, when needed, IPP or mDNS; and an SNMP
// phase that asks every address over SNMP alone. The results are merged by
// address and each host is marked printer or not by the classification
// rules of rules.cpp. No per-host failure reaches the caller: it only
// leaves fields empty or the host out.
//
// Scan and ProbeHost run their host tasks on the calling thread, as state
// machines on one event loop over the dial and SNMP sockets; only the steps
// that wait inside a library (reverse DNS, the home-page check, the IPP and
// mDNS probes) run on a few helper threads, which end before the call
// returns.
//
// The context's end stops every wait in flight at once (dials closed, SNMP
// and probe waits woken), no further host is started, and Scan and
// ProbeHost return the context's error once their tasks have ended.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/netif.h"

namespace corvane::scanner {

// One host found by a scan.
struct DiscoveredHost {
  std::string IP{};
  std::string Hostname{};        // reverse-DNS name, sysName or the probed host name
  std::vector<int> OpenPorts{};  // in the order their connections succeeded
  std::string SnmpSysDescr{};
  std::string SnmpSysName{};
  std::string SnmpModelDescr{};  // bestModelDescr, or a probed display name
  bool IsPrinter = false;
  std::string Manufacturer{};
  std::string Model{};
  std::string SerialNumber{};  // prtGeneralSerialNumber.1
  bool HasPrinterMib = false;  // never written to JSON
  friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

// Keys ip, hostname, openPorts, snmpSysDescr, snmpSysName, snmpModelDescr,
// isPrinter, manufacturer, model, serialNumber in that order; every key but
// ip and isPrinter is left out while empty; HasPrinterMib is not written.
void to_json(nlohmann::ordered_json& j, const DiscoveredHost& h);
void to_json(nlohmann::json& j, const DiscoveredHost& h);

// Names of an address by reverse DNS. Injected so that tests never ask the
// real resolver.
class ReverseResolver {
 public:
  virtual ~ReverseResolver() = default;
  // The PTR names of `ip` (dotted IPv4), as the resolver gives them (they
  // may end in "."); empty when there are none or the lookup fails. Waits at
  // most about `timeout`.
  virtual std::vector<std::string> LookupAddr(const std::string& ip, base::Duration timeout) const = 0;
};

// The system resolver (resolv.conf) with the caller's time-out per query.
const ReverseResolver& SystemReverseResolver();

// The local IPv4 subnets as "network/prefix" ("192.168.1.0/24"): for every
// interface that is up and not a loopback, in the system's order, every
// IPv4 address with a mask of ones-then-zeros of 16 bits or more. The same
// subnet on two interfaces appears twice. A failure to list the interfaces
// gives an empty list.
std::vector<std::string> LocalSubnets(const platform::NetInterfaces& interfaces);
std::vector<std::string> LocalSubnets();  // over the machine's interfaces

// What ProbeHost returns when no host worth keeping answers at the address.
extern const base::Error ErrNoHost;  // "scanner: no host found"

class Scanner {
 public:
  // `resolver` must outlive the scanner; null means the system resolver.
  explicit Scanner(base::Logger logger, const ReverseResolver* resolver = nullptr);

  // Scans every host address of an IPv4 subnet ("10.0.0.0/24"; host bits
  // may be set) with the per-host time-out t. Hosts come in no particular
  // order. An error, after a log line, for an invalid CIDR (IPv6 and
  // prefixes shorter than 16 included: those are never local subnets here).
  base::Result<std::vector<DiscoveredHost>> Scan(const base::Context& ctx, const std::string& cidr,
                                                 base::Duration t) const;

  // The TCP-phase steps for one address, falling back to the SNMP phase
  // (time-out max(3t, 2 s)) when no port is open. ErrNoHost when neither
  // finds a host worth keeping, and for a text that is not a dotted IPv4
  // address.
  base::Result<DiscoveredHost> ProbeHost(const base::Context& ctx, const std::string& ip, base::Duration t) const;

 private:
  base::Logger logger_;
  const ReverseResolver* resolver_;
};

// A scanner that logs through `logger` (the agent's has the prefix
// "[scanner] ").
Scanner New(base::Logger logger);

// --- classification rules --------------------------------------------------

// True when the host is taken for a printer. May fetch the host's home page
// (httpHasPrinterContent with 3 s) when ports and SNMP leave it undecided.
bool isPrinterDevice(const base::Context& ctx, const DiscoveredHost& host);

// GET "http://ip/" (at most one redirect followed, time-out t); true when
// the first 8192 bytes of the body, whatever the status, name a printer
// and no router, camera, storage or power device.
bool httpHasPrinterContent(const base::Context& ctx, const std::string& ip, base::Duration t);

// The SNMP phase's test on an SNMP answer: values map OIDs without a
// leading dot to trimmed value texts.
using Values = std::vector<std::pair<std::string, std::string>>;
bool snmpAccepts(const std::string& sysDescr, const Values& values);

bool isNonPrinterDevice(const std::string& lower);  // on lower-cased text
bool hasPrinterKeyword(const std::string& lower);   // on lower-cased text
bool hasPrinterMibOID(const Values& values);
std::string bestModelDescr(const Values& values, const std::string& sysDescr);
// The brand and interface-noise tables shared with probe (probe/brands.h).
bool isModelNoise(const std::string& s);  // interface words only
std::string knownBrand(const std::string& s);
// (manufacturer, model) from a model description; a model cut at 60 bytes
// never splits a UTF-8 character and ends in "…".
std::pair<std::string, std::string> extractManufacturerModel(const std::string& description);

namespace detail {
// isPrinterDevice with the web check handed in (tests count its calls).
bool isPrinterDevice(const DiscoveredHost& host, const std::function<bool(const std::string& ip)>& webCheck);
// Every host address of the subnet (network and broadcast left out).
base::Result<std::vector<std::string>> hostsInCIDR(const std::string& cidr);
// The per-address merge of the two phases' results.
std::vector<DiscoveredHost> merge(std::vector<DiscoveredHost> tcp, const std::vector<DiscoveredHost>& snmp,
                                  const std::function<bool(const DiscoveredHost&)>& classify);
}  // namespace detail

}  // namespace corvane::scanner
