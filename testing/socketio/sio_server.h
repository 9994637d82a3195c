#pragma once

// The Socket.IO v4 peer (testing/socketio/server.js, the npm package
// socket.io run by node) for the server-link tests and benchmark, and the
// TLS certificates its wss variant uses.

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::testing {

// The folder holding server.js, bench_client.js and node_modules.
std::string SocketIODir();

class SocketIOServer {
 public:
  struct Options {
    std::string certFile;  // TLS (wss) when set, with keyFile
    std::string keyFile;
    int pingIntervalMs = 25000;
    int pingTimeoutMs = 20000;
  };

  // Starts node on 127.0.0.1, on a port the system picks (see Port), and
  // waits until it listens.
  static base::Result<std::unique_ptr<SocketIOServer>> Start(const Options& options);
  static base::Result<std::unique_ptr<SocketIOServer>> Start() { return Start(Options{}); }

  // Ends node (its stdin closes; killed after 5 s).
  ~SocketIOServer();

  int Port() const { return port_; }
  // node's process, for a benchmark that reads its load from /proc.
  pid_t Pid() const { return pid_; }
  // "http://127.0.0.1:<port>" or "https://…".
  std::string URL() const;

  // One command of server.js (see there); its answer, or an error when the
  // server reports one or does not answer within `timeout`.
  base::Result<nlohmann::json> Command(const nlohmann::json& cmd, base::Duration timeout = std::chrono::seconds(10));

  // Texts of the frames received from index `since` on (Command "frames").
  std::vector<std::string> Frames(size_t since = 0);

 private:
  SocketIOServer() = default;
  base::Result<std::string> readLine(base::Duration timeout);

  pid_t pid_ = -1;
  int in_ = -1;   // node's stdin
  int out_ = -1;  // node's stdout
  int port_ = 0;
  bool tls_ = false;
  std::mutex mu_;    // one command at a time
  std::string buf_;  // guarded by mu_; unread output
};

// A CA, a server certificate it signed (SAN IP:127.0.0.1 and DNS:sio.test)
// and an unrelated CA, made by openssl in `dir`.
struct TestCerts {
  std::string ca;    // trust this one
  std::string cert;  // server certificate and key
  std::string key;
  std::string rogueCA;  // a CA that signed nothing of ours
};
base::Result<TestCerts> MakeTestCerts(const std::string& dir);

// Runs argv (searched in PATH) with standard output and error to /dev/null
// unless `quiet` is false; its exit status, or -1 when it could not start.
int RunCommand(const std::vector<std::string>& argv, bool quiet = true);

}  // namespace corvane::testing
