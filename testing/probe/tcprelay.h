#pragma once

// A TCP relay for tests: listens on ip:port from construction on and joins
// every connection it accepts to a connection of its own to the target,
// copying bytes both ways until either side closes. It puts a real peer
// that can only listen on another address or port (ippeveprinter binds a
// host name's every address) where a prober with fixed ports looks for it.
// Stops on destruction.

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::probe::testpeer {

class TcpRelay {
 public:
  TcpRelay(const std::string& ip, uint16_t port, const std::string& targetIp, uint16_t targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Connections accepted so far.
  int Accepted() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::probe::testpeer
