#include "profile/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "profile/detail.h"

namespace corvane::profile {

struct Store::Snapshot {
  Catalog catalog;
  KeyIndex byKey;
  detail::MatchIndex index;  // over catalog
  std::string etag;
};

const base::Error ErrNotRegistered = base::New("catalog refresh skipped: agent not registered yet");
const base::Error ErrCatalogEmpty = base::New("catalog empty");

namespace {

using namespace std::chrono_literals;

// At most this much of an error answer goes into the error text.
constexpr size_t kErrorBodyBytes = 512;
// A bound on a catalog answer, so that a broken server cannot fill the
// memory; far above any real catalog (a few thousand models and hundreds of
// layers take a few MiB).
constexpr size_t kMaxCatalogBody = size_t{32} << 20;
// A bound on the memory of the records decoded from one answer or cache
// file: a text of tiny objects ("{},") takes a hundred times its size as
// records, so the body's cap alone does not bound them.
constexpr size_t kMaxCatalogRecordBytes = size_t{128} << 20;

std::string trimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Store::Store(std::string cachePath, std::string baseUrl, std::string token, std::shared_ptr<base::LogSink> log)
    : cachePath_(std::move(cachePath)),
      logger_("[catalog] ", std::move(log)),
      client_(httpclient::Options{.Timeout = 30s}),
      snap_(std::make_shared<const Snapshot>()),
      baseURL_(trimSlashes(std::move(baseUrl))),
      token_(std::move(token)) {}

std::unique_ptr<Store> NewStore(std::string cachePath, std::string baseUrl, std::string token,
                                std::shared_ptr<base::LogSink> log) {
  return std::make_unique<Store>(std::move(cachePath), std::move(baseUrl), std::move(token), std::move(log));
}

void Store::SetCredentials(std::string baseUrl, std::string token) {
  std::unique_lock lock(mu_);
  baseURL_ = trimSlashes(std::move(baseUrl));
  token_ = std::move(token);
}

std::shared_ptr<const Store::Snapshot> Store::snapshot() const {
  std::shared_lock lock(mu_);
  return snap_;
}

int64_t Store::Version() const { return snapshot()->catalog.CatalogVersion; }

bool Store::Empty() const { return snapshot()->catalog.Profiles.empty(); }

ProfileMatch Store::ResolveFor(std::string_view sysObjectId, std::string_view sysDescr,
                               std::string_view modelText) const {
  auto snap = snapshot();
  const Catalog& cat = snap->catalog;
  ProfileMatch out;
  if (cat.Profiles.empty()) {
    out.Err = ErrCatalogEmpty;
    return out;
  }
  std::string key;
  // The snapshot's index answers as MatchModel and MatchLayer would.
  if (const Model* m = snap->index.matchModel(cat.Models, sysObjectId, sysDescr, modelText)) {
    out.Model = *m;
    key = m->ProfileKey;
  }
  if (key.empty()) key = snap->index.matchLayer(cat.Profiles, sysObjectId, sysDescr).Key;
  if (key.empty() || !snap->byKey.count(key)) key = "base";

  auto resolved = Resolve(key, snap->byKey);
  if (!resolved) {
    out.Err = resolved.error();
    return out;
  }
  out.Profile = std::move(*resolved);
  out.Profile.CatalogVersion = cat.CatalogVersion;
  out.Profile.ModelID = out.Model ? out.Model->ID : std::string();
  return out;
}

std::shared_ptr<const Store::Snapshot> Store::reindex(Catalog c, std::string etag) {
  auto snap = std::make_shared<Snapshot>();
  for (auto& layer : c.Profiles) {
    if (!layer.Document) continue;
    if (layer.Document->Extends.empty() && !layer.Extends.empty()) {
      // Documents already indexed are shared and never changed: give this
      // layer its own copy.
      auto doc = std::make_shared<Document>(*layer.Document);
      doc->Extends = layer.Extends;
      layer.Document = std::move(doc);
    }
    snap->byKey[layer.Key] = layer.Document;
  }
  snap->catalog = std::move(c);
  snap->index = detail::MatchIndex(snap->catalog);
  snap->etag = std::move(etag);
  return snap;
}

Catalog Store::applyDelta(const Catalog& held, Catalog&& delta) {
  Catalog next;
  next.CatalogVersion = held.CatalogVersion;
  next.SchemaVersion = held.SchemaVersion;
  next.Checksum = held.Checksum;
  next.RemovedKeys = held.RemovedKeys;
  next.Partial = held.Partial;

  std::unordered_set<std::string> drop(delta.RemovedKeys.begin(), delta.RemovedKeys.end());
  for (const auto& l : delta.Profiles) drop.insert(l.Key);
  next.Profiles.reserve(held.Profiles.size() + delta.Profiles.size());
  for (const auto& l : held.Profiles) {
    if (!drop.count(l.Key)) next.Profiles.push_back(l);
  }
  for (auto& l : delta.Profiles) next.Profiles.push_back(std::move(l));

  std::unordered_set<std::string> replaced;
  for (const auto& m : delta.Models) replaced.insert(m.ID);
  next.Models.reserve(held.Models.size() + delta.Models.size());
  for (const auto& m : held.Models) {
    if (!replaced.count(m.ID)) next.Models.push_back(m);
  }
  for (auto& m : delta.Models) next.Models.push_back(std::move(m));
  return next;
}

void Store::LoadCache() {
  if (cachePath_.empty()) return;
  base::RemoveStaleTempFiles(cachePath_);
  auto text = base::ReadFile(cachePath_);
  if (!text) return;  // a missing file is normal on first start
  std::string etag;
  auto cat = detail::parseCacheFile(*text, etag, kMaxCatalogRecordBytes);
  if (!cat) {
    logger_.Printf("cache ignored (unreadable): {}", cat.error());
    return;
  }
  size_t layers = cat->Profiles.size(), models = cat->Models.size();
  int64_t version = cat->CatalogVersion;
  {
    std::lock_guard apply(applyMu_);
    auto next = reindex(std::move(*cat), std::move(etag));
    std::unique_lock lock(mu_);
    snap_ = std::move(next);
  }
  logger_.Printf("cache loaded: version {}, {} profile(s), {} model(s)", version, layers, models);
}

void Store::saveCache() {
  if (cachePath_.empty()) return;
  std::lock_guard save(saveMu_);
  // The snapshot current now, not the one this refresh made: with
  // overlapping refreshes the file ends with the catalog applied last.
  auto snap = snapshot();
  std::string text;
  try {
    text = detail::encodeCacheFile(snap->catalog, snap->etag);
  } catch (const std::exception& e) {
    logger_.Printf("cache not written: {}", e.what());
    return;
  }
  if (auto err = base::MkdirAll(base::DirOf(cachePath_))) {
    logger_.Printf("cache dir not created: {}", err);
    return;
  }
  if (auto err = base::WriteFileAtomic(cachePath_, text, 0600)) {
    // A failed rename leaves the old file in place: it says so.
    if (base::Is(err, base::ErrNotReplaced)) {
      logger_.Printf("cache not replaced: {}", err);
    } else {
      logger_.Printf("cache not written: {}", err);
    }
  }
}

base::Error Store::Refresh(const base::Context& ctx) {
  std::string baseUrl, token, etag;
  int64_t version = 0;
  {
    std::shared_lock lock(mu_);
    baseUrl = baseURL_;
    token = token_;
    etag = snap_->etag;
    version = snap_->catalog.CatalogVersion;
  }
  if (baseUrl.empty() || token.empty()) return ErrNotRegistered;

  httpclient::Request req;
  req.URL = baseUrl + "/print-fleet/catalog/profiles?schemaVersion=" + kCatalogSchemaVersion;
  if (version >= 1) req.URL += "&since=" + std::to_string(version);
  req.Headers.push_back({"Authorization", "Bearer " + token});
  if (!etag.empty()) req.Headers.push_back({"If-None-Match", etag});
  req.MaxBody = kMaxCatalogBody;
  auto resp = client_.Do(ctx, req);
  if (!resp) return resp.error();

  if (resp->Status == 304) return {};
  if (resp->Status != 200) {
    // Cut on a character boundary, so the error text stays valid UTF-8.
    std::string_view head = base::CutUTF8(resp->Body, kErrorBodyBytes);
    return base::Errorf("catalog HTTP {}: {}", resp->Status, base::TrimSpace(head));
  }
  if (resp->Truncated) {
    return base::Errorf("catalog decode: answer larger than {} bytes", kMaxCatalogBody);
  }
  auto got = detail::parseCatalog(resp->Body, kMaxCatalogRecordBytes);
  // The text is of no use once decoded.
  resp->Body = std::string();
  if (!got) return base::Wrapf(got.error(), "catalog decode: {}", got.error());

  int64_t newVersion = got->CatalogVersion;
  size_t layers = 0, models = 0;
  {
    std::lock_guard apply(applyMu_);
    auto held = snapshot();
    Catalog next = got->Partial ? applyDelta(held->catalog, std::move(*got)) : std::move(*got);
    next.CatalogVersion = newVersion;
    layers = next.Profiles.size();
    models = next.Models.size();
    // The next request sends no If-None-Match when this answer had no tag.
    auto snap = reindex(std::move(next), resp->Header("ETag"));
    std::unique_lock lock(mu_);
    snap_ = std::move(snap);
  }
  saveCache();
  logger_.Printf("catalog updated: version {}, {} profile(s), {} model(s)", newVersion, layers, models);
  return {};
}

}  // namespace corvane::profile
