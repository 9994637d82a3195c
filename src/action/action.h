#pragma once

// Device actions: what the management server (or the local API's bench
// route) asks the agent to do on one printer, and the runner that does it.
//
// A Command names the target, a time limit and a Spec, which names one
// transport ("HTTP", "IPP" or "SNMP_SET") and carries that transport's
// request as raw JSON, decoded only by the transport. Runner::Run validates
// the command, bounds its time, runs the transport and always answers with a
// Result; nothing here fails the caller.
//
// Statuses: "DONE" (the printer did what was asked, by the transport's own
// test), "FAILED" (invalid request, unreachable or refusing printer) and
// "UNSUPPORTED" (the agent or the printer does not offer the transport or
// operation). Result::OK is true exactly for "DONE".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace corvane::action {

inline constexpr std::string_view kStatusDone = "DONE";
inline constexpr std::string_view kStatusFailed = "FAILED";
inline constexpr std::string_view kStatusUnsupported = "UNSUPPORTED";

// What to do: one transport and its request.
struct Spec {
  std::string Key;        // "key": the action's key in the server's catalogue (logs)
  std::string Name;       // "name": human name of the action (logs)
  std::string Transport;  // "transport": "HTTP", "IPP" or "SNMP_SET", compared exactly
  // "request": the transport's request record, undecoded; null when absent.
  nlohmann::json Request;
  int64_t TimeoutMs = 0;  // "timeoutMs": default time limit; omitted when 0
};

// The data of a "device_action" command.
struct Command {
  std::string ActionID;  // "actionId": required
  std::string DeviceID;  // "deviceId": echoed in the result; omitted when empty
  std::string IP;        // "ip": the target address
  // "timeoutMs": the time limit; 0 or less means the action's own applies.
  int64_t TimeoutMs = 0;
  Spec Action;  // "action"
};

// The outcome of one command: the payload of "agent:action:result" before
// the agent adds its instance id, and the reply of POST /action.
struct Result {
  std::string ActionID;
  std::string DeviceID;
  bool OK = false;  // Status == "DONE"
  std::string Status;
  // What the transport observed: an object, or null for none. Texts taken
  // from the printer are kept as they came (not always UTF-8): encode with
  // base::DumpJSON, which replaces invalid sequences.
  nlohmann::json Output;
  std::string Error;  // at most 2000 bytes, never cut inside a UTF-8 character
  int64_t DurationMs = 0;

  // Keys in the order actionId, deviceId, ok, status, output, error,
  // durationMs; deviceId, output and error are omitted when empty.
  nlohmann::ordered_json ToJSON() const;
};

// The JSON forms of the records (keys as the comments above say).
nlohmann::ordered_json ToJSON(const Spec& spec);
nlohmann::ordered_json ToJSON(const Command& cmd);
// Decodes a command. Unknown keys are ignored, a null value reads as absent,
// a value of the wrong type is an error (the JSON null document gives an
// empty command).
base::Result<Command> CommandFromJSON(const nlohmann::json& j);
base::Result<Command> ParseCommand(std::string_view raw);

namespace detail {
class ippTransport;
class httpTransport;
class snmpTransport;
struct RunnerAccess;
}  // namespace detail

// Runs device actions. Built once per process by New; its fields are fixed
// afterwards, so any number of actions may run at once, each on its caller's
// thread.
class Runner {
 public:
  // Decodes raw JSON as a Command and runs it. A command that does not
  // decode gives "FAILED" with "malformed device_action: <reason>" and
  // nothing else set (no action id, duration 0).
  Result Handle(const base::Context& ctx, std::string_view raw) const;

  // Runs one command within its time limit (the command's timeoutMs when 1
  // or more, else the action's, clamped to 1 s..110 s; 30 s when neither is
  // set), derived from ctx. Logs the start and the outcome; a community that
  // the command names never reaches the log.
  Result Run(const base::Context& ctx, const Command& cmd) const;

 private:
  friend Runner New(std::shared_ptr<base::LogSink> sink);
  friend struct detail::RunnerAccess;
  Runner();

  base::Logger logger_;  // "[action] "
  std::shared_ptr<const detail::ippTransport> ipp_;
  std::shared_ptr<const detail::httpTransport> http_;
  std::shared_ptr<const detail::snmpTransport> snmp_;
  bool allowLoopback_ = false;  // nothing in the system sets it; tests do
};

// The runner with the transports' settings: HTTP on ports 80 and 443 and IPP
// on 631 then 80 with clients that follow no redirect and keep no
// connection, SNMP SET through snmpx::Set with 3 s per rung. Lines go to
// `sink` (the default sink when null).
Runner New(std::shared_ptr<base::LogSink> sink = nullptr);

// True for an IPv4 or IPv6 address that may be the target of an action:
// not unspecified, multicast, broadcast or link-local; loopback only when
// allow_loopback. Private IPv4 addresses pass.
bool validIP(std::string_view ip, bool allowLoopback);

}  // namespace corvane::action
