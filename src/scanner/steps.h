#pragma once

// The per-host steps of a scan that do not wait on the network themselves
// (scanner.cpp), and the event loop that runs the phases' host tasks
// (phases.cpp). Internal to the scanner.

#include <optional>
#include <string>
#include <vector>

#include "scanner/scanner.h"
#include "snmpx/snmpx.h"

namespace corvane::scanner::steps {

// The objects of the SNMP probe (13).
extern const std::vector<std::string> kScanOIDs;
// The port table, in dialling order.
extern const std::vector<int> kPorts;

std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// What the SNMP probe got: every usable binding's trimmed value text under
// its OID without the leading dot.
struct SnmpAnswer {
  std::string sysDescr, sysName;
  Values values;
  std::string value(std::string_view oid) const;
};
SnmpAnswer answerOf(const std::vector<snmpx::VarBind>& bindings);

// The first reverse-DNS name without its final dot; "" when there is none.
std::string reverseName(const ReverseResolver& r, const std::string& ip, base::Duration t);

// A host of the TCP phase once its ports, reverse name and SNMP answer are
// in, before the printer decision.
DiscoveredHost tcpHost(const std::string& ip, std::vector<int> ports, const std::string& reverse, const SnmpAnswer& a);
// True when classifyTCP may wait on the network (the home-page check or the
// IPP and mDNS probes); false when it decides from what the host holds.
bool classifyMayWait(const DiscoveredHost& h);
// The printer decision of the TCP phase, then the IPP or mDNS identity when
// the model or the maker is still missing (each probe with 2t).
void classifyTCP(const base::Context& ctx, DiscoveredHost& h, base::Duration t);

// A host of the SNMP phase from its answer, without the host name; none
// when it did not answer or is no printer.
std::optional<DiscoveredHost> snmpHost(const std::string& ip, const SnmpAnswer& a);

enum class Kind { kTCP, kSNMP };

// Runs the host tasks of one or two phases over `hosts` on the calling
// thread's event loop, each phase at most 100 at once, until all have ended
// or ctx has. The found hosts of each phase in the order their tasks ended.
// With `inlineWaits` (a single host) the steps that may wait run on the
// loop's thread instead of on helper threads.
struct PhaseSpec {
  Kind kind;
  base::Duration t;  // the per-host time-out of the phase's probe
  std::vector<DiscoveredHost> found;
};
void runPhases(const base::Context& ctx, const std::vector<std::string>& hosts, std::vector<PhaseSpec*> phases,
               const ReverseResolver& r, bool inlineWaits);

}  // namespace corvane::scanner::steps
