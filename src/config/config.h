#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/netif.h"

namespace corvane::config {

// The most of config.json anyone reads; a real one is a few hundred bytes.
inline constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// When scheduled collection rounds fall due.
struct CollectSchedule {
  bool DebugMode = false;  // true: hours ignored, a round at most every 5 minutes
  std::vector<int> Hours;  // local hours (0-23); empty with DebugMode false: never

  bool ContainsHour(int hour) const;
  friend bool operator==(const CollectSchedule&, const CollectSchedule&) = default;
};

// The schedule used when config.json has no collectSchedule: hours 0, 4 and
// 8 to 18, DebugMode false.
CollectSchedule DefaultCollectSchedule();

// The agent's configuration record, stored as config.json. Fields are
// declared in the order their keys are written. The record has no lock of
// its own: the agent serialises changes to its single copy.
struct Config {
  std::string ServerURL;                                   // "serverUrl", always written; required
  std::string InstallCode;                                 // "installCode", written when not empty; a secret
  std::string AgentToken;                                  // "agentToken", written when not empty; a secret
  std::string InstanceID;                                  // "instanceId", written when not empty
  std::string DisplayName;                                 // "displayName", always written
  std::string CustomerName;                                // "customerName", written when not empty
  std::string CompanyName;                                 // "companyName", written when not empty
  std::string LogLevel;                                    // "logLevel", written when not empty
  std::string LogFile;                                     // "logFile", written when not empty
  bool Deactivated = false;                                // "deactivated", written when true
  std::optional<config::CollectSchedule> CollectSchedule;  // "collectSchedule", written when present
  std::vector<std::string> TrustedGatewayMACs;             // "trustedGatewayMACs", written when not empty
  std::optional<base::Time> GatewayResetAt;                // "gatewayResetAt", written when present
  int64_t WalkMaxOids = 0;                                 // "walkMaxOids", written when not zero
  bool LocalActions = false;                               // "localActions", written when true

  // The checks of Load; the first failure: "serverUrl is required in
  // config.json", then "either installCode (first install) or agentToken
  // (reinstall) is required" (not checked for a deactivated record). Values
  // are not trimmed.
  base::Error validate() const;

  // Empties AgentToken; true when an InstallCode is still held.
  bool ClearAgentToken();
  // WalkMaxOids, or 3000 when it is below 1.
  int64_t EffectiveWalkMaxOids() const;
  // Appends mac unless it is empty or already listed (exact comparison);
  // true when appended. The caller saves.
  bool AddTrustedGateway(const std::string& mac);
  // Empties TrustedGatewayMACs and stamps GatewayResetAt with now. The
  // caller saves.
  void ResetGateway();
  // True when the agent holds a token from the server.
  bool IsInstalled() const;
  // True when mac is listed (exact comparison); false for the empty MAC.
  bool IsTrustedGateway(const std::string& mac) const;
};

// config.json in the folder of the running executable; "config.json" when
// that folder cannot be found.
std::string DefaultConfigPath();

// Reads, decodes and validates the file. Fails on a read error, malformed
// JSON, a value of the wrong JSON type (null counts as absent) or a failed
// validation; keys it does not know are ignored. Error texts never quote the
// file's contents, so they are safe to log. Only a regular file of at most
// 1 MiB is read (a link to one is followed). Stale temporary files of
// interrupted saves, which may hold the token, are removed first.
base::Result<Config> Load(const std::string& path);

// Writes the whole record as JSON indented by two spaces, keys in field
// order with the omission rules above, no trailing newline. The file keeps
// its place (a symbolic link is followed), its mode and its owner; a new
// file gets mode 0600. The text goes through base::WriteFileAtomic, so a
// crash or two saves at once leave the old or the new record, never a cut
// one. Saves of one file in one process are serialised.
base::Error Save(const std::string& path, const Config& cfg);

// The machine id: the first 32 of the 64 hex digits of SHA-256(host name,
// then the primary MAC's text). The primary MAC is that of the first listed
// interface that is up, not loopback and has a hardware address; without one
// (or when the list fails) 8 secure random bytes stand in for it.
std::string MachineID(const platform::NetInterfaces& nics, std::string_view hostname);

// When cfg has no InstanceID: sets it to MachineID (of this machine's host
// name and interfaces) and saves cfg to path, giving that save's error.
// Otherwise does nothing.
base::Error EnsureInstanceID(Config& cfg, const std::string& path,
                             const platform::NetInterfaces& nics = platform::SystemNetInterfaces());

}  // namespace corvane::config
