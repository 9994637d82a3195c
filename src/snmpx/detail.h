#pragma once

// Internals of snmpx that its tests reach. Not for other packages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snmpx/snmpx.h"

// net-snmp's records, declared here so that this header does not pull in the
// library's headers (they define macros such as max_repetitions).
struct variable_list;
struct snmp_pdu;

namespace corvane::snmpx::detail {

// The three objects of the probe request: sysDescr, sysObjectID, sysUpTime.
extern const std::vector<std::string> kProbeOIDs;

// The version a ladder pins: its first two rungs' version when it has at
// least two rungs and they agree.
std::optional<uint8_t> pinnedVersion(const Ladder& ladder);

// The order in which Negotiate tries the rungs, given the target's cached
// winner (if any): the winner first, then the ladder without it, unless the
// ladder pins another version.
Ladder orderedLadder(const std::optional<Dialect>& cached, const Ladder& ladder);
// The same, looking the target up in the process-wide cache.
Ladder orderedLadder(std::string_view target, const Ladder& ladder);

// The process-wide cache of winners.
std::optional<Dialect> CachedDialect(std::string_view target);
void RememberDialect(std::string_view target, const Dialect& d);
void ResetDialectCache();  // tests only

// True for a plain dotted IPv4 text: four decimal octets 0-255 without
// leading zeros, nothing before or after.
bool ValidTarget(std::string_view target);

// Numeric OID text ("1.3.6" or ".1.3.6") to sub-identifiers: at least two,
// at most 128, each below 2^32. Empty on anything else.
std::optional<std::vector<uint64_t>> ParseOID(std::string_view text);
// Sub-identifiers to ".1.3.6".
std::string FormatOID(const std::vector<uint64_t>& sub);

// The RFC 3416 name of an error-status ("NotWritable"), "SNMPError(<n>)"
// beyond the table.
std::string StatusName(long status);

// One binding of a response as callers see it.
VarBind FromVariable(const variable_list& v);
// Appends vb to the PDU with its type and value; an error for a name that is
// not a numeric OID or a type this package does not send.
base::Error AddVariable(snmp_pdu* pdu, const VarBind& vb);

// Opens a session without probing (the settings Negotiate uses). Null when
// the target is not plain IPv4 or the library refuses to open it.
std::unique_ptr<Session> newSession(std::string_view target, const Dialect& d, base::Duration timeout);

// The probe: true when the session's rung answers.
bool answers(const base::Context& ctx, Session& s);

// Negotiate without the cache (what Set uses).
base::Result<Negotiated> negotiateUncached(const base::Context& ctx, std::string_view target, const Ladder& ladder,
                                           base::Duration timeout);

// Replaces every non-"public" community that a session has used with "***".
// Library log lines pass through it.
std::string Redact(std::string_view line);

// Creates dir (mode 0700) unless it exists, and checks that it is a real
// directory (no symlink) owned by uid, giving it mode 0700 when it is ours.
bool EnsurePrivateDir(const std::string& dir, unsigned uid);
// The library's persistent folder chosen by Init ("" before Init).
std::string StateDir();

}  // namespace corvane::snmpx::detail
