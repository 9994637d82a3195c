#pragma once

// The tray's side of the agent's local HTTP API: one method per route,
// named like the DataProvider operation behind it, returning the API's
// records or an error. The client keeps no state between calls and neither
// logs nor retries; one Client can be shared by every tray task.
//
// Error texts, which the tray shows or matches:
// - "request failed: …": nothing answered (agent stopped, connection
//   refused) or the exchange ran out of time;
// - "decode failed: …", "read failed: …", "encode failed: …";
// - "HTTP <code>: <body>" for a GET or a plain POST that did not answer 200,
//   with the body exactly as it arrived (not trimmed);
// - for the JSON POSTs the answer's own "message" when it has one, else
//   "HTTP <code>".
//
// Every exchange is bounded by the client's time-out (5 s for the tray),
// except three JSON POSTs that may take longer: "/support" 40 s,
// "/printers" 30 s, "/fleet/ignore" 25 s. The caller's context can end any
// call sooner.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"

namespace corvane::api {

// Where the tray finds the agent.
inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:19847";

// The reply of POST /scan, /fleet/nickname and /fleet/ignore as the client
// reads it.
struct Ack {
  bool OK = false;        // "ok"
  std::string Message{};  // "message"
  friend bool operator==(const Ack&, const Ack&) = default;
};

// A refusal body that only carries a text (DELETE /printers/<ip>).
struct FailureBody {
  std::string Message{};  // "message"
  friend bool operator==(const FailureBody&, const FailureBody&) = default;
};

class Client {
 public:
  // `base_url` is the API's address ("http://127.0.0.1:19847"; a trailing
  // "/" is dropped); `timeout` bounds every exchange but the three long JSON
  // POSTs above.
  Client(std::string baseUrl, base::Duration timeout);

  // GET /status.
  base::Result<Status> GetStatus(const base::Context& ctx) const;
  // GET /printers.
  base::Result<std::vector<Printer>> GetPrinters(const base::Context& ctx) const;
  // GET /machine.
  base::Result<MachineInfo> GetMachineInfo(const base::Context& ctx) const;
  // GET /update.
  base::Result<UpdateInfo> GetUpdateInfo(const base::Context& ctx) const;
  // POST /update/apply; the record the agent answers with once it took the
  // update. An agent already applying one answers "HTTP 409: update already
  // in progress\n".
  base::Result<UpdateInfo> ApplyUpdate(const base::Context& ctx) const;
  // GET /logs?lines=<lines>[&level=<level>]; the level goes into the address
  // as given (the tray passes "INFO", "WARN", "ERROR" or ""). An agent that
  // answers null gives an empty list.
  base::Result<std::vector<LogEntry>> GetLogs(const base::Context& ctx, int64_t lines, std::string_view level) const;
  // POST /scan with the body null. A refusal gives the agent's message
  // ("varredura já em curso").
  base::Error TriggerScan(const base::Context& ctx) const;
  // GET /scan/status.
  base::Result<ScanStatus> GetScanStatus(const base::Context& ctx) const;
  // POST /printers {"ip"}. Both 200 and 404 (nothing answered at the
  // address; "ok" false) give the result; read its fields. Any other answer
  // is an error with the result's message, else "HTTP <code>".
  base::Result<AddPrinterResult> AddPrinter(const base::Context& ctx, std::string_view ip) const;
  // POST /fleet/ignore {"deviceId"}.
  base::Error IgnoreDevice(const base::Context& ctx, std::string_view deviceId) const;
  // DELETE /printers/<ip>; the address goes into the path as given.
  base::Error ForgetPrinter(const base::Context& ctx, std::string_view ip) const;
  // GET /fleet.
  base::Result<FleetInfo> GetFleet(const base::Context& ctx) const;
  // POST /fleet/nickname {"deviceId", "nickname"}.
  base::Error SetDeviceNickname(const base::Context& ctx, std::string_view deviceId, std::string_view nickname) const;
  // POST /support with the body as given. 200 and 201 give the result with
  // no error; any other answer gives the decoded result too (its "code"
  // tells SUPPORT_NOT_CONFIGURED and SUPPORT_RATE_LIMIT apart) with an error
  // made of its message, else "HTTP <code>". Without an answer the result
  // is empty.
  SupportOutcome RequestSupport(const base::Context& ctx, const SupportRequestBody& body) const;
  // POST /shutdown: the agent stops its work (not its process nor the API).
  base::Error Shutdown(const base::Context& ctx) const;

 private:
  struct Posted;
  base::Result<std::string> plain(const base::Context& ctx, const char* method, const std::string& route) const;
  template <typename T>
  Posted postJSON(const base::Context& ctx, const std::string& route, const std::string& body, T* reply) const;
  base::Error ackCall(const base::Context& ctx, const std::string& route, const std::string& body) const;

  std::string baseURL_;
  httpclient::Client shared_;
  httpclient::Client support_;
  httpclient::Client printers_;
  httpclient::Client ignore_;
  // The last GET /printers answer and its list: the tray asks every few
  // seconds and the list seldom changes, so the same text is not decoded again.
  mutable std::mutex listMu_;
  mutable std::string listBody_;           // guarded by listMu_
  mutable std::vector<Printer> listLast_;  // guarded by listMu_
};

// The tray's client: the API at `base_url` with a 5 s time-out.
std::unique_ptr<Client> NewClient(std::string baseUrl = std::string(kDefaultBaseURL));

namespace detail {

// The bound of a JSON POST to `route` (the exact route text): "/support"
// 40 s, "/printers" 30 s, "/fleet/ignore" 25 s, anything else `shared`.
base::Duration RouteTimeout(std::string_view route, base::Duration shared);

// The decoders the client runs on what the agent answers. A JSON POST's
// reply is decoded only when it is not blank (a blank one gives the empty
// record); a GET's must hold one JSON value.
base::Result<Ack> DecodeAck(std::string_view body);
base::Result<FailureBody> DecodeFailureBody(std::string_view body);
template <typename T>
base::Result<T> DecodePostReply(std::string_view body);

}  // namespace detail

}  // namespace corvane::api
