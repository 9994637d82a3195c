#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

// One IPv4 address of an interface with its mask, both in host byte order.
struct IPv4Address {
  uint32_t ip = 0;
  uint32_t mask = 0;  // 0 when the system gave none

  std::string IP() const;    // "192.168.1.10"
  std::string Mask() const;  // "255.255.255.0"
  // Length of the mask when it is ones then zeros; -1 otherwise.
  int PrefixLength() const;
};

// One network interface as the system lists it.
struct Interface {
  std::string name;  // "eth0"; addresses under an alias label ("eth0:1") belong to "eth0"
  int index = 0;     // kernel interface index; 0 when unknown
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  bool pointToPoint = false;
  bool multicast = false;
  // Link-layer address as the system holds it. Empty when the interface has
  // none, when it is all zero bytes, or for IP tunnels (whose "address" is an
  // IP address, not a MAC).
  std::vector<uint8_t> hardwareAddr;
  std::vector<IPv4Address> ipv4;  // in the order the system lists them

  // The hardware address as lower-case hex pairs joined by ":" (six bytes
  // give "aa:bb:cc:dd:ee:ff"); "" when there is none.
  std::string MAC() const;
};

// Pairs of lower-case hex digits joined by ":"; "" for no bytes.
std::string FormatHardwareAddr(const std::vector<uint8_t>& bytes);

// The interface list of the machine. Code that needs the interfaces takes
// this, so that tests hand in a fixed list instead of the machine's own.
class NetInterfaces {
 public:
  virtual ~NetInterfaces() = default;
  // Every interface, in the order the system lists them (kernel link order).
  virtual base::Result<std::vector<Interface>> List() const = 0;
};

// The machine's interfaces, through getifaddrs.
const NetInterfaces& SystemNetInterfaces();

}  // namespace corvane::platform
