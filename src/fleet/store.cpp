#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/sort.h"
#include "base/ipv4.h"
#include "base/text.h"
#include "fleet/fleet.h"

namespace corvane::fleet {
namespace {

using namespace std::chrono_literals;

constexpr size_t kErrorBodyBytes = 512;
// A bound on a fleet answer, so that a broken server cannot fill the
// memory; far above any real list (a device takes well under 1 KiB).
constexpr size_t kMaxFleetBody = 16u << 20;

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The whole file; nullopt (no error) when it does not exist.
base::Result<std::optional<std::string>> readIfExists(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<std::string>();
    return text.error();
  }
  return std::optional<std::string>(std::move(*text));
}

struct CacheFile {
  Fleet fleet;
  std::string etag;
};

base::Result<CacheFile> decodeCache(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return doc.error();
  CacheFile c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return base::JSONValueTypeError("cacheFile", *doc);
  if (auto it = doc->find("fleet"); it != doc->end()) {
    auto f = FleetFromJSON(*it);
    if (!f) return f.error();
    c.fleet = std::move(*f);
  }
  if (auto err = base::JSONFields(*doc, "cacheFile").Text("etag", c.etag).Err()) return err;
  return c;
}

size_t deviceCount(const Fleet& f) { return f.Devices ? f.Devices->size() : 0; }

// Frees an answer's text and, when it was large, gives the memory back to
// the system at once: freed in a refresh task's allocator pool, glibc would
// keep it, and a flood of refused answers would leave the agent holding
// hundreds of MB.
void release(std::string& body) {
  const bool large = body.capacity() >= (size_t{1} << 20);
  body = std::string();
  if (large) malloc_trim(0);
}

// The address as sortDevices compares it.
std::string_view sortKey(const Device& d) { return d.IP ? base::TrimSpace(*d.IP) : std::string_view(); }

}  // namespace

int CompareIPs(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = base::ParseIPv4OrMapped(a);
  auto pb = base::ParseIPv4OrMapped(b);
  if (pa && pb) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const int da = static_cast<int>(*pa >> shift & 0xff), db = static_cast<int>(*pb >> shift & 0xff);
      if (da != db) return da - db;
    }
    return 0;
  }
  return a < b ? -1 : 1;
}

void SortDevices(std::vector<Device>& devices) {
  auto less = [&](const Device& x, const Device& y) {
    int c = CompareIPs(sortKey(x), sortKey(y));
    if (c != 0) return c < 0;
    return x.DeviceID < y.DeviceID;
  };
  // CompareIPs is not transitive when IPv4 addresses and other texts mix,
  // so std::stable_sort's behaviour would be undefined.
  base::StableSortAnyOrder(devices, less);
}

Store::Store(std::string cachePath, std::string_view baseUrl, std::string token, std::shared_ptr<base::LogSink> sink)
    : baseURL_(trimTrailingSlashes(baseUrl)),
      token_(std::move(token)),
      cachePath_(std::move(cachePath)),
      logger_("[fleet] ", std::move(sink)),
      client_(httpclient::Options{.Timeout = 30s, .MaxRedirects = kMaxRedirects}) {}

std::unique_ptr<Store> NewStore(std::string cachePath, std::string_view baseUrl, std::string token,
                                std::shared_ptr<base::LogSink> sink) {
  return std::make_unique<Store>(std::move(cachePath), baseUrl, std::move(token), std::move(sink));
}

void Store::SetCredentials(std::string_view baseUrl, std::string token) {
  std::unique_lock lk(mu_);
  baseURL_ = trimTrailingSlashes(baseUrl);
  token_ = std::move(token);
}

std::string Store::Version() const {
  std::shared_lock lk(mu_);
  return fleet_.Version;
}

std::vector<Device> Store::Devices() const {
  std::vector<Device> out;
  {
    std::shared_lock lk(mu_);
    if (fleet_.Devices) out = *fleet_.Devices;
  }
  SortDevices(out);
  return out;
}

std::optional<Device> Store::DeviceByID(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  std::shared_lock lk(mu_);
  if (!fleet_.Devices) return std::nullopt;
  for (const auto& d : *fleet_.Devices) {
    if (d.DeviceID == id) return d;
  }
  return std::nullopt;
}

void Store::SetNickname(std::string_view id, std::optional<std::string> nickname) {
  if (id.empty()) return;
  bool found = false;
  {
    std::unique_lock lk(mu_);
    if (fleet_.Devices) {
      for (auto& d : *fleet_.Devices) {
        if (d.DeviceID == id) {
          d.Nickname = std::move(nickname);
          found = true;
          break;
        }
      }
    }
  }
  if (found) saveCache();
}

bool Store::RemoveDevice(std::string_view id) {
  if (id.empty()) return false;
  size_t dropped = 0;
  {
    std::unique_lock lk(mu_);
    if (fleet_.Devices) dropped = std::erase_if(*fleet_.Devices, [&](const Device& d) { return d.DeviceID == id; });
  }
  if (dropped > 0) saveCache();
  return dropped > 0;
}

base::Error Store::LoadCache() {
  if (cachePath_.empty()) return {};
  base::RemoveStaleTempFiles(cachePath_);
  auto text = readIfExists(cachePath_);
  if (!text) return text.error();
  if (!*text) return {};
  auto cache = decodeCache(**text);
  if (!cache) {
    logger_.Printf("cache ignored (unreadable): {}", cache.error());
    return base::Wrapf(cache.error(), "fleet cache decode: {}", cache.error());
  }
  std::string version = cache->fleet.Version;
  size_t count = deviceCount(cache->fleet);
  {
    std::unique_lock lk(mu_);
    fleet_ = std::move(cache->fleet);
    etag_ = std::move(cache->etag);
  }
  logger_.Printf("cache loaded: v{}, {} dispositivo(s)", version, count);
  return {};
}

base::Error Store::Refresh(const base::Context& ctx) {
  std::string baseUrl, token, etag;
  {
    std::shared_lock lk(mu_);
    baseUrl = baseURL_;
    token = token_;
    etag = etag_;
  }
  if (baseUrl.empty() || token.empty()) return base::New("fleet refresh skipped: agent not registered yet");

  httpclient::Headers headers{{"Authorization", "Bearer " + token}};
  if (!etag.empty()) headers.push_back({"If-None-Match", etag});
  auto resp = client_.Get(ctx, baseUrl + "/print-fleet/agent/fleet", std::move(headers), kMaxFleetBody);
  if (!resp) return resp.error();
  if (resp->Status == 304) return {};
  if (resp->Status != 200) {
    // Cut on a character boundary, so that the text stays valid UTF-8.
    std::string snippet(base::TrimSpace(base::CutUTF8(resp->Body, kErrorBodyBytes)));
    release(resp->Body);
    return base::Errorf("fleet HTTP {}: {}", resp->Status, snippet);
  }
  if (resp->Truncated) {
    release(resp->Body);
    return base::Errorf("fleet decode: answer larger than {} bytes", kMaxFleetBody);
  }

  auto fleet = ParseFleet(resp->Body);
  release(resp->Body);
  if (!fleet) return base::Wrapf(fleet.error(), "fleet decode: {}", fleet.error());
  if (fleet->Devices) SortDevices(*fleet->Devices);
  std::string version = fleet->Version;
  size_t count = deviceCount(*fleet);
  std::string tag = resp->Header("ETag");
  {
    std::unique_lock lk(mu_);
    fleet_ = std::move(*fleet);
    if (!tag.empty()) {
      etag_ = std::move(tag);
    } else if (!version.empty()) {
      etag_ = "\"" + version + "\"";
    }
  }
  saveCache();
  logger_.Printf("fleet updated: v{}, {} dispositivo(s)", version, count);
  return {};
}

void Store::saveCache() {
  if (cachePath_.empty()) return;
  std::lock_guard save(saveMu_);
  CacheFile snap;
  {
    std::shared_lock lk(mu_);
    snap.fleet = fleet_;
    snap.etag = etag_;
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["fleet"] = ToJSON(snap.fleet);
  doc["etag"] = snap.etag;
  // Invalid UTF-8 is replaced, so encoding cannot fail.
  const std::string data = base::DumpJSON(doc, 2);

  if (auto err = base::MkdirAll(base::DirOf(cachePath_))) {
    logger_.Printf("cache dir not created: {}", err);
    return;
  }
  if (auto err = base::WriteFileAtomic(cachePath_, data, 0600)) {
    // A failed rename leaves the old file in place: it says so.
    if (base::Is(err, base::ErrNotReplaced)) {
      logger_.Printf("cache not replaced: {}", err);
    } else {
      logger_.Printf("cache not written: {}", err);
    }
  }
}

}  // namespace corvane::fleet
