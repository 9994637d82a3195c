#pragma once

// MAC addresses of neighbours, read from the system's neighbour table (the
// ARP cache). MACs cross the agent as text: six pairs of lower-case hex
// digits joined by ":"; the empty text means unknown. Nothing here reports an
// error: every failure gives the empty text.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"

#include "platform/neigh.h"

namespace corvane::arp {

// The MAC of ip (dotted IPv4, or its IPv4-mapped IPv6 form) from the first
// complete row of the table for that address whose MAC IsBlankMAC does not
// reject; rows still resolving, failed rows and zero or broadcast MACs are
// passed over. Empty for any other address text, an unreadable table or no
// such row. Never sends anything.
std::string GetMACForIP(std::string_view ip);
std::string GetMACForIP(std::string_view ip, const platform::NeighbourTable& table);

// GetMACForIP over a table read at most once per `maxAge`: a lookup answers
// from the rows read last while they are younger, and reads the table again
// when they are older or hold no usable row for the address (a printer first
// reached since then has its row only in a newer reading). For the many
// lookups of one collection round, which would each read the whole table.
// Safe for use by several threads.
class MACCache {
 public:
  MACCache(const platform::NeighbourTable& table, base::Duration maxAge) : table_(table), maxAge_(maxAge) {}
  std::string Get(std::string_view ip);

 private:
  const platform::NeighbourTable& table_;
  const base::Duration maxAge_;
  std::mutex mu_;
  std::optional<base::Clock::time_point> readAt_;   // guarded by mu_
  std::unordered_map<uint32_t, std::string> macs_;  // guarded by mu_
};

// True unless the text holds exactly 12 hex digits (other characters are
// ignored, case too) that are neither all "0" nor all "f": the one test for
// an unusable MAC.
bool IsBlankMAC(std::string_view mac);

// The address, in host byte order, of a dotted IPv4 text or of an
// IPv4-mapped IPv6 text ("::ffff:10.0.0.5"); empty for anything else.
std::optional<uint32_t> IPv4Of(std::string_view ip);

}  // namespace corvane::arp
