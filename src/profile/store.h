#pragma once

// The catalog store: the agent's one copy of the device-profile catalog,
// kept in the cache file catalog.json, refreshed from the management server
// (full catalogs, deltas, 304), and resolving a printer's profile.
//
// Readers work on an immutable snapshot (catalog, key index and entity
// tag) that a refresh or a load replaces whole under the write lock, so a
// resolution copies no catalog and never waits on the network or the disk.
// Overlapping refreshes each apply their own answer atomically; the one
// applied last wins, and cache writes are serialised.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "httpclient/httpclient.h"
#include "profile/profile.h"

namespace corvane::profile {

// "catalog refresh skipped: agent not registered yet": no base URL or token.
extern const base::Error ErrNotRegistered;
// "catalog empty": ResolveFor with no layers held.
extern const base::Error ErrCatalogEmpty;

// The schema the agent asks the server for.
inline constexpr const char* kCatalogSchemaVersion = "1.0.0";

// What ResolveFor found for one printer.
struct ProfileMatch {
  std::optional<profile::Model> Model{};  // the matched catalog model, also on error
  Resolved Profile{};                     // empty on error
  base::Error Err{};                      // "catalog empty", a cycle or a missing key
};

class Store {
 public:
  // No file or network access; trailing "/" are cut from the base URL.
  // Log lines go to `log` (the default sink when null) with "[catalog] ".
  Store(std::string cachePath, std::string baseUrl, std::string token, std::shared_ptr<base::LogSink> log);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The server URL and agent token for the next refreshes.
  void SetCredentials(std::string baseUrl, std::string token);

  // catalogVersion of the held catalog; 0 without one.
  int64_t Version() const;
  // True when the held catalog has no layers.
  bool Empty() const;

  // The profile for a printer: the matched model's profileKey, else the
  // best applying layer, else "base"; then its extends chain merged.
  ProfileMatch ResolveFor(std::string_view sysObjectId, std::string_view sysDescr, std::string_view modelText) const;

  // Replaces the held catalog with the cache file's. A missing or unreadable
  // file changes nothing; one that does not decode is logged and ignored.
  // Stale temporary files of interrupted saves are removed first.
  void LoadCache();

  // One fetch from the server, bounded by `ctx` and a 30 s overall time-out.
  // 304 keeps everything; 200 replaces the catalog or applies a delta and
  // rewrites the cache file. Errors: ErrNotRegistered (no request made),
  // the client's, "catalog HTTP %d: %s" (at most 512 bytes of the body) and
  // "catalog decode: %w", which also refuses an answer above 32 MiB (not
  // read further) and one whose records would take more than 128 MiB. The
  // answer is decoded into the records without a tree of the whole
  // document. The held catalog and the cache file are unchanged on error.
  base::Error Refresh(const base::Context& ctx);

 private:
  // The catalog with its key index, match index and entity tag.
  struct Snapshot;
  std::shared_ptr<const Snapshot> snapshot() const;
  // Freezes `c` into a snapshot: copies layers' extends into documents
  // that have none and builds the key index.
  static std::shared_ptr<const Snapshot> reindex(Catalog c, std::string etag);
  static Catalog applyDelta(const Catalog& held, Catalog&& delta);
  void saveCache();

  const std::string cachePath_;
  base::Logger logger_;
  httpclient::Client client_;

  // Lock order: applyMu_ or saveMu_, then mu_; never applyMu_ with saveMu_.
  std::mutex applyMu_;  // one refresh or load builds the next snapshot at a time
  std::mutex saveMu_;   // one writer of the cache file's temporary file
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snap_;  // guarded by mu_; never null
  std::string baseURL_;                   // guarded by mu_
  std::string token_;                     // guarded by mu_
};

// A store as Store's constructor builds it.
std::unique_ptr<Store> NewStore(std::string cachePath, std::string baseUrl, std::string token,
                                std::shared_ptr<base::LogSink> log);

}  // namespace corvane::profile
