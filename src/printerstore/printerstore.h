#pragma once

// The printer identity store: per printer IPv4 address, the physical
// identity the agent confirmed for it (MACs, serial number, system
// description), when it was first and last seen, the gateway MAC of the
// network it was seen on, and its run of failed collections. Lives in
// memory; Save writes it whole to printers.json beside config.json.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::printerstore {

// One printer, fields in the order of their keys in printers.json.
struct PrinterIdentity {
  std::string IP;                         // "ip"; also the entry's key
  std::vector<std::string> MACAddresses;  // "macAddresses": lower-case, trimmed, no duplicates or blank MACs
  std::string SerialNumber;               // "serialNumber", left out when empty
  std::string SysDescr;                   // "sysDescr", left out when empty
  base::Time FirstSeenAt;                 // "firstSeenAt": when the entry was created
  base::Time LastSeenAt;                  // "lastSeenAt": last confirmed read
  std::string LastGatewayMAC;             // "lastGatewayMAC", left out when empty
  int ConsecutiveFailures = 0;            // "consecutiveFailures", left out when 0
  base::Time LastSuccessAt;               // "lastSuccessAt": last successful collection

  // LastSuccessAt, or LastSeenAt when LastSuccessAt was never set.
  base::Time lastSuccess() const;

  friend bool operator==(const PrinterIdentity&, const PrinterIdentity&) = default;
};

// "printers.json" in the folder of the configuration file.
std::string DefaultStorePath(std::string_view configPath);

struct SanitizeResult {
  int changed = 0;          // entries whose MAC list was cleaned
  int withoutIdentity = 0;  // of those, left with no MAC and no serial
};

struct FailureRecord {
  int failures = 0;        // the count after this failure
  base::Time lastSuccess;  // the entry's lastSuccess()
  bool found = false;
};

// Every operation locks the store itself; records handed out are copies.
// A null entry of a loaded file counts as no entry, except that Count
// counts it, Delete removes it and Save writes it back as null.
class Store {
 public:
  // An empty store bound to path (nothing is read or written).
  explicit Store(std::string path);
  static std::unique_ptr<Store> New(std::string path);

  // The store in path. A missing file gives an empty store. A file whose
  // content does not decode is renamed aside (path + ".corrupt-<UTC time>")
  // before the error returns, so that the next Save cannot destroy the
  // identities it may still hold; the error names where it went, and the
  // caller starts with New. A file that cannot be read (too many open
  // files, not a regular file) is left where it is and the read error
  // returns. Stale temporary files of interrupted saves are removed.
  // Accepts any key order and a missing or null "printers"; unknown keys
  // are ignored.
  static base::Result<std::unique_ptr<Store>> Load(const std::string& path);

  const std::string& Path() const { return path_; }

  // Cleans every entry's MAC list (dedupLower). Only a list that got shorter
  // is stored and counted; the caller saves when something changed.
  SanitizeResult Sanitize();

  // Writes the whole store to Path() through base::WriteFileAtomic (mode
  // 0600). Saves are serialised and write in the
  // order they encoded, so the file always ends up with the newest of them;
  // the store is only read-locked while encoding. The store is unchanged on
  // failure.
  base::Error Save() const;

  std::optional<PrinterIdentity> GetIdentity(const std::string& ip) const;

  // Confirms a read: merges the MACs into a known entry (new serial and
  // sysDescr only when not empty, gateway MAC always, failures cleared,
  // last seen and last success now) or creates the entry.
  void UpsertIdentity(const std::string& ip, const std::vector<std::string>& macs, const std::string& serial,
                      const std::string& sysDescr, const std::string& gatewayMac);

  // Stores a fresh entry for ip, as UpsertIdentity creates one, and returns
  // the entry it replaced.
  std::optional<PrinterIdentity> ReplaceIdentity(const std::string& ip, const std::vector<std::string>& macs,
                                                 const std::string& serial, const std::string& sysDescr,
                                                 const std::string& gatewayMac);

  // Counts one more failed collection. Not saved here.
  FailureRecord RecordCollectFailure(const std::string& ip);
  void ClearCollectFailures(const std::string& ip);

  // Copies of the entries with at least one MAC or a serial that is not
  // blank, each with IP filled from its key when empty and LastSuccessAt
  // set to lastSuccess(). In key order.
  std::vector<PrinterIdentity> Identified() const;

  void Reset();
  size_t Count() const;
  void Delete(const std::string& ip);

  // Removes entries with neither sysDescr nor serial last seen more than
  // max_age ago; returns how many.
  int PruneUnconfirmed(base::Duration maxAge);

 private:
  std::string path_;
  // Lock order: save_mu_, then mu_.
  mutable std::mutex saveMu_;  // held across a whole Save
  mutable std::shared_mutex mu_;
  std::map<std::string, std::optional<PrinterIdentity>> printers_;  // guarded by mu_; null entries kept
};

namespace detail {
// The MACs trimmed and lower-cased, empty and blank ones dropped, each once.
std::vector<std::string> dedupLower(const std::vector<std::string>& macs);
// dedupLower of existing, then each cleaned new MAC not already there.
std::vector<std::string> mergeLower(const std::vector<std::string>& existing, const std::vector<std::string>& added);
}  // namespace detail

}  // namespace corvane::printerstore
