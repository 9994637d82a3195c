#pragma once

// The records of the agent's local HTTP API, which both ends exchange (the
// agent serves them, the tray decodes them), with their JSON forms.
//
// Wire rules shared by every record: times are RFC 3339 texts with the
// fraction only when not zero and are always written (a never-set time is
// "0001-01-01T00:00:00Z"); "omitted when empty" leaves a key out when its
// value is "", 0, false or an empty list. Decoders ignore unknown keys, read
// null as absent and fail on a value of another JSON type.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "fleet/fleet.h"

namespace corvane::api {

// GET /status.
struct Status {
  std::string Version{};       // "version"
  bool Connected = false;      // "connected"
  std::string AgentID{};       // "agentId", omitted when empty
  std::string Uptime{};        // "uptime": "%dh %dm %ds"
  base::Time LastHeartbeat{};  // "lastHeartbeat"
  bool Collector = false;      // "collector"
  std::string DisplayName{};   // "displayName", omitted when empty
  std::string CustomerName{};  // "customerName", omitted when empty
  std::string CompanyName{};   // "companyName", omitted when empty
  friend bool operator==(const Status&, const Status&) = default;
};

// One element of GET /printers.
struct Printer {
  std::string IP{};                 // "ip"
  std::string Model{};              // "model"
  std::string Serial{};             // "serial", omitted when empty
  std::string Status{};             // "status": "online", "offline" or "unknown"
  int64_t TotalPages = 0;           // "totalPages", omitted when 0
  int64_t ColorPages = 0;           // "colorPages", omitted when 0; -1 when unknown
  int64_t MonoPages = 0;            // "monoPages", omitted when 0; -1 when unknown
  base::Time LastSeen{};            // "lastSeen"
  base::Time LastCollect{};         // "lastCollect"
  int64_t ConsecutiveFailures = 0;  // "consecutiveFailures", omitted when 0
  base::Time LastSuccessAt{};       // "lastSuccessAt"
  base::Time KnownSince{};          // "knownSince"
  friend bool operator==(const Printer&, const Printer&) = default;
};

// GET /scan/status and the "scan" member of the POST /scan reply.
struct ScanStatus {
  bool Running = false;                // "running"
  base::Time StartedAt{};              // "startedAt"
  base::Time FinishedAt{};             // "finishedAt"
  std::vector<std::string> Subnets{};  // "subnets": always a list, never null
  int64_t SubnetsDone = 0;             // "subnetsDone"
  int64_t Hosts = 0;                   // "hosts"
  int64_t Printers = 0;                // "printers"
  int64_t NewPrinters = 0;             // "newPrinters"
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
  bool Available = false;         // "available"
  std::string Version{};          // "version", omitted when empty
  std::string URL{};              // "url", omitted when empty
  std::string SHA256{};           // "sha256", omitted when empty
  std::string State{};            // "state", omitted when empty
  bool ManagedByService = false;  // "managedByService", omitted when false
  std::string Error{};            // "error", omitted when empty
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
  bool Collector = false;                               // "collector"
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
  bool OK = false;                  // "ok"
  bool Added = false;               // "added"
  std::string IP{};                 // "ip"
  bool IsPrinter = false;           // "isPrinter"
  std::string Manufacturer{};       // "manufacturer", omitted when empty
  std::string Model{};              // "model", omitted when empty
  std::string Serial{};             // "serial", omitted when empty
  std::string Hostname{};           // "hostname", omitted when empty
  std::vector<std::string> MACs{};  // "macs", omitted when empty
  int64_t TotalPages = 0;           // "totalPages", omitted when 0
  bool Collected = false;           // "collected"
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
  std::string IP{};         // "ip"
  int64_t TimeoutMs = 0;    // "timeoutMs", omitted when 0
  nlohmann::json Action{};  // "action": a device-action Spec, kept raw; null when absent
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
  bool OK = false;         // "ok"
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
// line L, column C: …"; a value nested deeper than base::kMaxJSONDepth is
// refused with base::ErrJSONTooDeep.
template <typename T>
base::Result<T> Decode(std::string_view text);

}  // namespace corvane::api
