#pragma once

// The stand-in management server (testing/mgmt/mgmt_server.js on the npm
// package socket.io, run by node) for the agent's tests and benchmark: the
// server side of the link in namespace "/pm-agents", a log of every event an
// agent sent with its payload and acknowledgement id, scripted replies,
// forced disconnects and refused connections, and scripted HTTP endpoints
// (fleet, support) on the same port with a log of their requests.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::testing {

// One event received from an agent.
struct MgmtEvent {
  int conn = 0;  // the Engine.IO connection it came on (1, 2, ...)
  std::string event;
  nlohmann::json data;  // the first value after the name; null when none
  std::optional<int64_t> ackId;
};

class MgmtServer {
 public:
  // Starts node on 127.0.0.1 (a port the kernel picks) and waits until it
  // listens.
  static base::Result<std::unique_ptr<MgmtServer>> Start();
  // Ends node (its stdin closes; killed after 5 s).
  ~MgmtServer();

  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // One command of mgmt_server.js (see there); its answer, or an error when
  // the server reports one or does not answer within `timeout`.
  base::Result<nlohmann::json> Command(const nlohmann::json& cmd, base::Duration timeout = std::chrono::seconds(10));

  // The log, only events named `event` when not empty.
  std::vector<MgmtEvent> Events(const std::string& event = "");
  // Waits until `count` events named `event` were logged in all.
  base::Error WaitEvents(const std::string& event, int count, base::Duration timeout);

  // Scripted answers: each event `event` from now on gets `with` (a list of
  // {"emit": name, "data": value}, {"ack": value}, or {"ackHeld": value},
  // an acknowledgement sent only at the command {"cmd": "release", "event":
  // event}). The server's HTTP endpoints answer as the command {"cmd":
  // "http", ...} scripts them (see mgmt_server.js).
  base::Error Reply(const std::string& event, const nlohmann::json& with);
  base::Error Emit(const std::string& event, const nlohmann::json& data);
  // Socket.IO disconnect of every agent.
  base::Error Disconnect();
  // Down: open connections dropped, new ones destroyed on accept; Up again.
  base::Error Down();
  base::Error Up();
  // Live namespace sockets.
  int Live();

 private:
  MgmtServer() = default;
  base::Result<std::string> readLine(base::Duration timeout);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::mutex mu_;    // one command at a time
  std::string buf_;  // guarded by mu_
};

}  // namespace corvane::testing
