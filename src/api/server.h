#pragma once

// The agent's local HTTP API server: the DataProvider through which every
// route reads or changes the agent, and the Server that answers the routes
// on the loopback interface. The records are in api/records.h.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace corvane::api {

// The address the agent serves on.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:19847";

// ---- the provider ----

// "update already in progress"
extern const base::Error ErrUpdateInProgress;
// "varredura já em curso"
extern const base::Error ErrScanRunning;
// "local actions are disabled (set localActions: true in config.json)"
extern const base::Error ErrLocalActionsDisabled;

// What a support request gave: the result may carry a "code" also when the
// error is set.
struct SupportOutcome {
  SupportResult Result;
  base::Error Err;
};

// Everything the routes ask of the agent. Every operation may be called from
// several request threads at once: the implementation does its own locking.
// The getters of the GET routes (GetStatus, GetPrinters, GetScanStatus,
// GetMachineInfo, GetUpdateInfo, GetLogs, GetFleet, PrintersVersion) run on
// the server's I/O threads and must never wait (no I/O, no lock held across
// a wait); the other operations run on handler threads and may block.
class DataProvider {
 public:
  virtual ~DataProvider() = default;

  // POST /printers; ctx carries a 25 s limit, ip is already normalised.
  virtual base::Result<AddPrinterResult> AddPrinter(const base::Context& ctx, const std::string& ip) = 0;
  // POST /update/apply; ErrUpdateInProgress (or a wrap of it) while one is applied.
  virtual base::Error ApplyUpdate() = 0;
  // DELETE /printers/<ip>; true when the printer was known here and is forgotten.
  virtual bool ForgetPrinter(const std::string& ip) = 0;
  virtual FleetInfo GetFleet() = 0;
  // The last `lines` entries (zero or more) of `level` (the query text as sent).
  virtual std::vector<LogEntry> GetLogs(int64_t lines, const std::string& level) = 0;
  virtual MachineInfo GetMachineInfo() = 0;
  virtual std::vector<Printer> GetPrinters() = 0;
  // A number that changes whenever what GetPrinters returns may change
  // (a printer known or forgotten, its health, a reading held or dropped).
  // While it stays the same, GET /printers serves the body it encoded last
  // instead of asking GetPrinters again. It must change only once the change
  // is visible to GetPrinters (the server reads it before GetPrinters). The
  // default, 0, means "no caching": every GET /printers asks GetPrinters.
  virtual uint64_t PrintersVersion() { return 0; }
  virtual ScanStatus GetScanStatus() = 0;
  virtual Status GetStatus() = 0;
  virtual UpdateInfo GetUpdateInfo() = 0;
  // The error's text is shown to the user.
  virtual base::Error IgnoreDevice(const std::string& deviceId) = 0;
  // No route calls it.
  virtual bool IsCollector() = 0;
  virtual SupportOutcome RequestSupport(const SupportRequestBody& body) = 0;
  // ctx is the request's (ended when its reply can no longer be written or
  // the server stops). ErrLocalActionsDisabled when local actions are off.
  virtual base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context& ctx,
                                                              const LocalActionRequest& req) = 0;
  virtual base::Error SetDeviceNickname(const std::string& deviceId, const std::string& nickname) = 0;
  // Stops the agent's work and its server link; neither the process nor the server.
  virtual void Shutdown() = 0;
  // ErrScanRunning (or a wrap of it) when a scan already runs.
  virtual base::Error TriggerScan() = 0;
};

// ---- the server ----

// Trims white space and accepts a unicast IPv4 address, plain or IPv4-mapped
// IPv6, in dotted-decimal form. Errors: "informe o IP da impressora", "IP
// inválido: use um endereço IPv4, ex.: 192.168.1.50", "IP inválido: tem de
// ser um endereço unicast da rede local".
base::Result<std::string> ParsePrinterIP(std::string_view text);

// How long the server waits on a client, and how many it serves at once.
// The agent keeps the defaults; tests shorten them. A slow or silent client
// holds a connection slot only for these spans. Waiting connections cost no
// thread, so many are held (MaxOpen); past three quarters of them a new
// connection closes the one that has waited longest for its client's
// request head (never one that has sent a whole head), so /status keeps
// answering under a flood. The routes that wait on the agent (every one but
// the GET routes) have MaxConns requests in progress at most; one more is
// answered 503 {"ok": false, "message": "agente ocupado: …"} at once, so
// that slow handlers never take the slots the read routes answer on.
struct Limits {
  // For a request's first byte: after accepting, and between requests on a
  // kept-alive connection.
  base::Duration Idle = std::chrono::seconds(5);
  // For the request line and headers, from the request's first byte.
  base::Duration Header = std::chrono::seconds(2);
  // For the whole request, headers and body, from its first byte.
  base::Duration Read = std::chrono::seconds(5);
  // For handler and reply together, from the end of the headers; the routes
  // that raise it (POST /printers, /action, /fleet/ignore, /support) set
  // their own spans.
  base::Duration Write = std::chrono::seconds(10);
  // For writing a reply once the handler has made it, within Write: a
  // client that does not read its reply does not hold its slot longer.
  base::Duration WriteStall = std::chrono::seconds(2);
  // Stop's wait for the requests in progress.
  base::Duration Grace = std::chrono::seconds(5);
  // From the POST /shutdown reply to the provider's Shutdown.
  base::Duration ShutdownDelay = std::chrono::milliseconds(500);
  // Requests of the waiting routes in progress (each on a handler thread).
  size_t MaxConns = 64;
  // Connections open at most (within half the process's descriptor limit,
  // and at least MaxConns + 16); past them new ones wait in the kernel's
  // backlog.
  size_t MaxOpen = 1024;
};

class Server {
 public:
  // Nothing listens until Start.
  Server(std::shared_ptr<DataProvider> provider, base::Logger logger, std::string address, Limits limits = {});
  // Stops (when still running) and waits for a pending delayed Shutdown to be
  // dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "local API listening on <address>", then binds and serves on
  // threads of its own; returns at once. A failure to bind is logged as
  // "local API error: …" and leaves the server idle. Only the first call
  // does anything.
  void Start();

  // Stops accepting, closes idle connections and waits up to the grace (5 s)
  // for the requests in progress; then ends their contexts, closes every
  // connection and waits for their handlers to return. Idempotent.
  void Stop();

  // The bound port once listening (waits up to `timeout` for Start's thread
  // to bind); nullopt when binding failed, Start was not called, or time ran
  // out. Tests listen on port 0 and learn the port here.
  std::optional<uint16_t> Port(base::Duration timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The server the agent runs: `address` defaults to 127.0.0.1:19847 (tests
// give port 0; a host other than 127.0.0.0/8 is refused when binding).
std::unique_ptr<Server> NewServer(std::shared_ptr<DataProvider> provider, base::Logger logger,
                                  std::string address = std::string(kDefaultAddress), Limits limits = {});

}  // namespace corvane::api
