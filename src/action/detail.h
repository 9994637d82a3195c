#pragma once

// Internals of the action runner that tests reach: the three transports,
// their request records and the pure helpers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "action/action.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/httpclient.h"
#include "ippwire/ippwire.h"
#include "snmpx/snmpx.h"

namespace corvane::action::detail {

// What a transport answers: a status, an output object (null for none) and
// an error. log_text, when not empty, is what the log line shows instead of
// the error's text (it names SNMP rungs by version only).
struct Outcome {
  std::string status;
  nlohmann::json output;
  base::Error err;
  std::string logText;
};

// A failed outcome with this error and output.
inline Outcome Failed(base::Error err, nlohmann::json output = nullptr) {
  return {std::string(kStatusFailed), std::move(output), std::move(err), ""};
}

// The time limit of a command: its own timeoutMs when 1 or more, else the
// action's; when that is 1 or more, clamped to 1 s..110 s; otherwise 30 s.
base::Duration timeLimit(const Command& cmd);

// The error text as a result carries it: at most 2000 bytes, not cut inside
// a UTF-8 character.
std::string cutError(std::string_view text);

// Go's %v of a decoded JSON value: a text as it is, numbers, true/false,
// "<nil>" for null, "[a b]" for a list, "map[k:v]" for an object.
std::string plainText(const nlohmann::json& v);

// Decoding of request records: `obj` is an object; a missing key or a null
// value leaves *out as it is; a value of another type is an error whose text
// names the key ("json: cannot decode number into \"path\" of type string").
base::Error readString(const nlohmann::json& obj, const char* key, std::string* out);
base::Error readInt(const nlohmann::json& obj, const char* key, int64_t min, int64_t max, int64_t* out);
base::Error readBool(const nlohmann::json& obj, const char* key, bool* out);
// The error for a record that is not an object ("json: cannot decode array
// into an HTTP request").
base::Error notAnObject(const nlohmann::json& j, std::string_view what);
// JSON's word for the kind of a value: "string", "number", "bool", "null",
// "array", "object".
std::string kindOf(const nlohmann::json& v);

// True when s holds no control character (below 0x20, or 0x7f) and no space:
// what may go into a request line.
bool cleanRequestTarget(std::string_view s);

// --- HTTP ---------------------------------------------------------------

struct HTTPRequest {
  std::string method;
  std::string path;
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> headers;  // in name order
  std::string contentType;
  std::string body;
  std::vector<int64_t> expectStatus;
};
base::Result<HTTPRequest> decodeHTTPRequest(const nlohmann::json& j);

class httpTransport {
 public:
  httpTransport();
  Outcome run(const base::Context& ctx, const std::string& ip, const nlohmann::json& request) const;
  base::Result<httpclient::Response> Do(const base::Context& ctx, const std::string& ip, const std::string& scheme,
                                        const HTTPRequest& req) const;
  std::string hostPort(const std::string& ip, const std::string& scheme) const;

  httpclient::Client client;
  int httpPort = 80;
  int httpsPort = 443;
};

// A 3xx answer whose Location is https (any case) on exactly this IP.
bool redirectsToHTTPS(const httpclient::Response& resp, const std::string& ip);

// --- IPP ----------------------------------------------------------------

struct IPPRequest {
  uint16_t operation = 0;
  std::string path;
  nlohmann::json attributes;  // object or null
  std::string documentFormat;
  std::string documentBase64;
};
base::Result<IPPRequest> decodeIPPRequest(const nlohmann::json& j);

// Standard base64 with padding; CR and LF are skipped, as Go's decoder does.
base::Result<std::string> decodeBase64(std::string_view s);

struct IPPExchange {
  ippwire::Response resp;
  int httpStatus = 0;
  int port = 0;
  base::Error err;
};

struct PrinterStateInfo {
  std::string state;
  std::vector<std::string> reasons;
};

class ippTransport {
 public:
  ippTransport();
  Outcome run(const base::Context& ctx, const std::string& ip, const nlohmann::json& request) const;
  base::Result<PrinterStateInfo> printerState(const base::Context& ctx, const std::string& ip,
                                              const std::string& path) const;
  IPPExchange exchange(const base::Context& ctx,
                       const std::function<base::Result<std::string>(const std::string& printerUri)>& encode,
                       const std::string& ip, const std::string& path) const;

  httpclient::Client client;
  std::vector<int> ports{631, 80};
  std::string scheme = "http";
};

struct IPPGroups {
  std::vector<ippwire::Attr> op;
  std::vector<ippwire::Attr> job;
};
base::Result<IPPGroups> buildAttrs(uint16_t operation, const std::string& path, const nlohmann::json& attributes,
                                   const std::string& documentFormat, const std::string& document, bool hasDocument);
base::Result<ippwire::Attr> toAttr(const std::string& name, const nlohmann::json& value);

// --- SNMP SET -----------------------------------------------------------

struct SNMPSetRequest {
  std::string oid;
  std::string type;
  nlohmann::json value;
  std::string community;
  bool expectNoReply = false;
};
base::Result<SNMPSetRequest> decodeSNMPRequest(const nlohmann::json& j);

using SetFunc =
    std::function<snmpx::SetOutcome(const base::Context& ctx, const std::string& ip, const snmpx::Ladder& ladder,
                                    base::Duration perRung, const snmpx::VarBind& vb)>;

class snmpTransport {
 public:
  snmpTransport();  // bound to snmpx::Set, 3 s per rung
  Outcome run(const base::Context& ctx, const std::string& ip, const nlohmann::json& request) const;

  SetFunc set;
  base::Duration perRung = std::chrono::seconds(3);
};

base::Result<snmpx::VarBind> buildPDU(const std::string& oid, const std::string& type, const nlohmann::json& value,
                                      const std::string& community, bool expectNoReply);
std::optional<int64_t> asInt(const nlohmann::json& v);

// Each rung's version word joined by ", " ("v2c, v1"): a ladder as log
// lines may show it.
std::string ladderVersions(const snmpx::Ladder& ladder);

// --- test access ----------------------------------------------------------

struct RunnerAccess {
  static void allowLoopback(Runner& r, bool allow) { r.allowLoopback_ = allow; }
  // Replaces the transports (copies of the ones New built, changed by the test).
  static void setHTTP(Runner& r, std::shared_ptr<const httpTransport> t) { r.http_ = std::move(t); }
  static void setIPP(Runner& r, std::shared_ptr<const ippTransport> t) { r.ipp_ = std::move(t); }
  static void setSNMP(Runner& r, std::shared_ptr<const snmpTransport> t) { r.snmp_ = std::move(t); }
};

}  // namespace corvane::action::detail
