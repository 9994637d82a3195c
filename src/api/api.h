#pragma once

// The agent's local HTTP API: the records both ends exchange (the agent
// serves them, the tray decodes them), the DataProvider through which every
// route reads or changes the agent, and the Server that answers the routes
// on the loopback interface.
//
// Wire rules shared by every record: times are RFC 3339 texts with the
// fraction only when not zero and are always written (a never-set time is
// "0001-01-01T00:00:00Z"); "omitted when empty" leaves a key out when its
// value is "", 0, false or an empty list. Decoders ignore unknown keys, read
// null as absent and fail on a value of another JSON type.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "fleet/fleet.h"

namespace corvane::api {

// The address the agent serves on.
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:19847";

// ---- records ----

// GET /status.
struct Status {
  std::string Version{};       // "version"
  bool Connected = false;    // "connected"
  std::string AgentID{};       // "agentId", omitted when empty
  std::string Uptime{};        // "uptime": "%dh %dm %ds"
  base::Time LastHeartbeat{};  // "lastHeartbeat"
  bool Collector = false;    // "collector"
  std::string DisplayName{};   // "displayName", omitted when empty
  std::string CustomerName{};  // "customerName", omitted when empty
  std::string CompanyName{};   // "companyName", omitted when empty
  friend bool operator==(const Status&, const Status&) = default;
};

// One element of GET /printers.
struct Printer {
  std::string IP{};                   // "ip"
  std::string Model{};                // "model"
  std::string Serial{};               // "serial", omitted when empty
  std::string Status{};               // "status": "online", "offline" or "unknown"
  int64_t TotalPages = 0;           // "totalPages", omitted when 0
  int64_t ColorPages = 0;           // "colorPages", omitted when 0; -1 when unknown
  int64_t MonoPages = 0;            // "monoPages", omitted when 0; -1 when unknown
  base::Time LastSeen{};              // "lastSeen"
  base::Time LastCollect{};           // "lastCollect"
  int64_t ConsecutiveFailures = 0;  // "consecutiveFailures", omitted when 0
  base::Time LastSuccessAt{};         // "lastSuccessAt"
  base::Time KnownSince{};            // "knownSince"
  friend bool operator==(const Printer&, const Printer&) = default;
};

// GET /scan/status and the "scan" member of the POST /scan reply.
struct ScanStatus {
  bool Running = false;              // "running"
  base::Time StartedAt{};              // "startedAt"
  base::Time FinishedAt{};             // "finishedAt"
  std::vector<std::string> Subnets{};  // "subnets": always a list, never null
  int64_t SubnetsDone = 0;           // "subnetsDone"
  int64_t Hosts = 0;                 // "hosts"
  int64_t Printers = 0;              // "printers"
  int64_t NewPrinters = 0;           // "newPrinters"
  std::string Error{};                 // "error", omitted when empty
  std::string Source{};                // "source", omitted when empty
  friend bool operator==(const ScanStatus&, const ScanStatus&) = default;
};

// GET /machine; every key always written.
struct MachineInfo {
  std::string Hostname{};   // "hostname"
  std::string LocalIP{};    // "localIp"
  std::string OSVersion{};  // "osVersion"
  friend bool operator==(const MachineInfo&, const MachineInfo&) = default;
};

// GET /update and the reply of POST /update/apply.
struct UpdateInfo {
  bool Available = false;          // "available"
  std::string Version{};             // "version", omitted when empty
  std::string URL{};                 // "url", omitted when empty
  std::string SHA256{};              // "sha256", omitted when empty
  std::string State{};               // "state", omitted when empty
  bool ManagedByService = false;   // "managedByService", omitted when false
  std::string Error{};               // "error", omitted when empty
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// One element of GET /logs; every key always written.
struct LogEntry {
  base::Time Timestamp{};  // "timestamp"
  std::string Level{};     // "level"
  std::string Message{};   // "message"
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// GET /fleet; every key always written.
struct FleetInfo {
  std::string Version{};                                // "version"
  bool Collector = false;                             // "collector"
  std::optional<std::vector<fleet::Device>> Devices{};  // "devices": the route writes absent as []
  friend bool operator==(const FleetInfo&, const FleetInfo&) = default;
};

// Body of POST /printers.
struct AddPrinterRequest {
  std::string IP{};  // "ip"
  friend bool operator==(const AddPrinterRequest&, const AddPrinterRequest&) = default;
};

// Reply of POST /printers.
struct AddPrinterResult {
  bool OK = false;                // "ok"
  bool Added = false;             // "added"
  std::string IP{};                 // "ip"
  bool IsPrinter = false;         // "isPrinter"
  std::string Manufacturer{};       // "manufacturer", omitted when empty
  std::string Model{};              // "model", omitted when empty
  std::string Serial{};             // "serial", omitted when empty
  std::string Hostname{};           // "hostname", omitted when empty
  std::vector<std::string> MACs{};  // "macs", omitted when empty
  int64_t TotalPages = 0;         // "totalPages", omitted when 0
  bool Collected = false;         // "collected"
  std::string Message{};            // "message", omitted when empty
  friend bool operator==(const AddPrinterResult&, const AddPrinterResult&) = default;
};

// Body of POST /fleet/nickname.
struct NicknameRequest {
  std::string DeviceID{};  // "deviceId"
  std::string Nickname{};  // "nickname"
  friend bool operator==(const NicknameRequest&, const NicknameRequest&) = default;
};

// Body of POST /fleet/ignore.
struct IgnoreRequest {
  std::string DeviceID{};  // "deviceId"
  friend bool operator==(const IgnoreRequest&, const IgnoreRequest&) = default;
};

// Body of POST /action (bench use only; no program of the system sends it).
struct LocalActionRequest {
  std::string IP{};          // "ip"
  int64_t TimeoutMs = 0;   // "timeoutMs", omitted when 0
  nlohmann::json Action{};   // "action": a device-action Spec, kept raw; null when absent
  friend bool operator==(const LocalActionRequest&, const LocalActionRequest&) = default;
};

// Body of POST /support.
struct SupportRequestBody {
  std::string DeviceID{};        // "deviceId", omitted when empty
  std::string UserName{};        // "userName"
  std::string UserIdentifier{};  // "userIdentifier"
  std::string Category{};        // "category"
  std::string Description{};     // "description"
  std::string QueueError{};      // "queueError", omitted when empty
  friend bool operator==(const SupportRequestBody&, const SupportRequestBody&) = default;
};

// Reply of POST /support; all but "ok" omitted when empty.
struct SupportResult {
  bool OK = false;       // "ok"
  std::string URL{};       // "url"
  std::string TicketID{};  // "ticketId"
  std::string Protocol{};  // "protocol"
  std::string Code{};      // "code": "SUPPORT_NOT_CONFIGURED" or "SUPPORT_RATE_LIMIT"
  std::string Message{};   // "message"
  friend bool operator==(const SupportResult&, const SupportResult&) = default;
};

inline constexpr std::string_view kCodeNotConfigured = "SUPPORT_NOT_CONFIGURED";
inline constexpr std::string_view kCodeRateLimit = "SUPPORT_RATE_LIMIT";

// Encoders: keys in the order above, with their omission rules.
nlohmann::ordered_json ToJSON(const Status& v);
nlohmann::ordered_json ToJSON(const Printer& v);
nlohmann::ordered_json ToJSON(const std::vector<Printer>& v);
nlohmann::ordered_json ToJSON(const ScanStatus& v);
nlohmann::ordered_json ToJSON(const MachineInfo& v);
nlohmann::ordered_json ToJSON(const UpdateInfo& v);
nlohmann::ordered_json ToJSON(const LogEntry& v);
nlohmann::ordered_json ToJSON(const FleetInfo& v);  // absent devices are written as null
nlohmann::ordered_json ToJSON(const AddPrinterRequest& v);
nlohmann::ordered_json ToJSON(const AddPrinterResult& v);
nlohmann::ordered_json ToJSON(const NicknameRequest& v);
nlohmann::ordered_json ToJSON(const IgnoreRequest& v);
nlohmann::ordered_json ToJSON(const LocalActionRequest& v);
nlohmann::ordered_json ToJSON(const SupportRequestBody& v);
nlohmann::ordered_json ToJSON(const SupportResult& v);

// Decoders. The JSON null document gives the empty record; a document that
// is not an object, or a key of the wrong type, is an error that names the
// record and the key.
template <typename T>
base::Result<T> FromJSON(const nlohmann::json& j);

// Parses the first JSON value of `text` (text after it is ignored, as a
// request body's is) and decodes it as T. Parse errors read "parse error at
// line L, column C: …".
template <typename T>
base::Result<T> Decode(std::string_view text);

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
  virtual ScanStatus GetScanStatus() = 0;
  virtual Status GetStatus() = 0;
  virtual UpdateInfo GetUpdateInfo() = 0;
  // The error's text is shown to the user.
  virtual base::Error IgnoreDevice(const std::string& device_id) = 0;
  // No route calls it.
  virtual bool IsCollector() = 0;
  virtual SupportOutcome RequestSupport(const SupportRequestBody& body) = 0;
  // ctx is the request's (ended when its reply can no longer be written or
  // the server stops). ErrLocalActionsDisabled when local actions are off.
  virtual base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context& ctx,
                                                              const LocalActionRequest& req) = 0;
  virtual base::Error SetDeviceNickname(const std::string& device_id, const std::string& nickname) = 0;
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

class Server {
 public:
  // Nothing listens until Start.
  Server(std::shared_ptr<DataProvider> provider, base::Logger logger, std::string address);
  // Stops (when still running) and waits for a pending delayed Shutdown to be
  // dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "local API listening on <address>", then binds and serves on a
  // thread of its own; returns at once. A failure to bind is logged as
  // "local API error: …" and leaves the server idle. Only the first call
  // does anything.
  void Start();

  // Stops accepting, closes idle connections and waits up to 5 s for the
  // requests in progress; then ends their contexts, closes every connection
  // and waits for their handlers to return. Idempotent.
  void Stop();

  // The bound port once listening (waits up to `timeout` for Start's thread
  // to bind); nullopt when binding failed, Start was not called, or time ran
  // out.
  std::optional<uint16_t> Port(base::Duration timeout) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The server the agent runs: `address` defaults to 127.0.0.1:19847 (tests
// give another port; a host other than 127.0.0.1 is refused when binding).
std::unique_ptr<Server> NewServer(std::shared_ptr<DataProvider> provider, base::Logger logger,
                                  std::string address = std::string(kDefaultAddress));

}  // namespace corvane::api
