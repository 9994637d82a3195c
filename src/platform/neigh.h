#pragma once

// The IPv4 neighbour table (the kernel's ARP cache) and a way to make the
// kernel resolve one address. Code that needs the table takes a
// NeighbourTable, so that tests hand in fixture files or a namespace's table
// instead of the machine's own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// Flags of a row as /proc/net/arp prints them (linux/if_arp.h).
inline constexpr uint32_t kNeighbourComplete = 0x02;   // ATF_COM: the hardware address is valid
inline constexpr uint32_t kNeighbourPermanent = 0x04;  // ATF_PERM: set by hand, never expires

// One row of the neighbour table.
struct Neighbour {
  uint32_t ip = 0;      // host byte order
  uint32_t hwType = 0;  // ARPHRD_* (1 = Ethernet)
  uint32_t flags = 0;   // kNeighbour* bits
  // The hardware address as the row holds it; an incomplete or failed row
  // holds zero bytes here, which is why callers test Complete() first.
  std::vector<uint8_t> hardwareAddr;
  std::string device;  // "eth0"

  // The kernel holds a valid hardware address for the row (it answered, or
  // the row was set by hand). Rows still resolving or that failed are not.
  bool Complete() const { return (flags & kNeighbourComplete) != 0; }
};

// Rows of /proc/net/arp's text, in order. The header and lines that are not
// rows (too few fields, an address that is not dotted IPv4) are passed over;
// a hardware address that is not colon-separated hex pairs leaves
// hardware_addr empty.
std::vector<Neighbour> ParseProcNetArp(std::string_view text);

class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;
  // Every row, in the order the system lists them.
  virtual base::Result<std::vector<Neighbour>> List() const = 0;
  // Asks the system to resolve the hardware address of ip (host byte order)
  // and returns at once: the row appears in List() when the neighbour
  // answers. On Linux: one empty UDP datagram to ip (port 9, discard), which
  // makes the kernel send an ARP request when it holds no valid row.
  virtual base::Error Resolve(uint32_t ip) const = 0;
};

// A table read from a file in /proc/net/arp's format each time List() runs
// (a namespace's /proc/net/arp, or a fixture). Resolve sends the datagram as
// the system table does.
class ProcNeighbourTable : public NeighbourTable {
 public:
  explicit ProcNeighbourTable(std::string path) : path_(std::move(path)) {}
  base::Result<std::vector<Neighbour>> List() const override;
  base::Error Resolve(uint32_t ip) const override;

 private:
  std::string path_;
};

// The table of the network namespace the process runs in (/proc/net/arp).
const NeighbourTable& SystemNeighbourTable();

}  // namespace corvane::platform
