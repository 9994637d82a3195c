#pragma once

// The MAC addresses of a printer's own network interfaces, read over SNMP
// (ifPhysAddress of the interfaces table). Used to tell whether the printer
// at an address is still the one the agent knew.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "snmpx/snmpx.h"

namespace corvane::snmpifaces {

// ifPhysAddress, the column walked.
inline constexpr const char* kIfPhysAddress = "1.3.6.1.2.1.2.2.1.6";

// Negotiates with DefaultLadder (timeout per attempt, sharing the dialect
// cache) and walks ifPhysAddress: each distinct usable MAC once, in walk
// order ("00:17:c8:a1:b2:c3"). Empty rows (a loopback interface), zero MACs
// and values that are not 6-byte octet strings are passed over. None when
// no rung answers, or when the walk failed before any MAC was collected; a
// walk that failed later still gives what it collected. Safe from any
// thread.
std::optional<std::vector<std::string>> GetInterfaceMACs(std::string_view ip, base::Duration timeout);

namespace detail {
// The binding's MAC text, or empty unless it is an octet string of exactly
// 6 bytes that are not all zero.
std::string pduToMAC(const snmpx::VarBind& vb);
}  // namespace detail

}  // namespace corvane::snmpifaces
