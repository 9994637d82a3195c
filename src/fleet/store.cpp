#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/sort.h"
#include "base/text.h"
#include "fleet/fleet.h"

namespace corvane::fleet {
namespace {

using namespace std::chrono_literals;

constexpr size_t kErrorBodyBytes = 512;

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder and its missing parents, each 0755 (less the umask).
base::Error mkdirAll(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: {}", dir, base::ErrnoText(ENOTDIR));
  }
  std::string parent = dirOf(dir);
  if (parent != dir && parent != ".") {
    if (auto err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return base::Errorf("mkdir {}: {}", dir, base::ErrnoText(e));
  }
  return {};
}

// Writes data to path, mode 0600 (a stale file keeps no wider mode), and
// flushes it to disk.
base::Error writeFile(const std::string& path, std::string_view data) {
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::Errorf("{} {}: {}", op, path, base::ErrnoText(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::Errorf("close {}: {}", path, base::ErrnoText(e));
  }
  return {};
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
  if (!doc->is_object()) return base::New("json: cannot unmarshal " + std::string(doc->type_name()) +
                                          " into value of type cacheFile");
  if (auto it = doc->find("fleet"); it != doc->end()) {
    auto f = FleetFromJSON(*it);
    if (!f) return f.error();
    c.fleet = std::move(*f);
  }
  if (auto it = doc->find("etag"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return base::New("json: cannot unmarshal " + std::string(it->type_name()) +
                                           " into field cacheFile.etag of type string");
    c.etag = it->get<std::string>();
  }
  return c;
}

size_t deviceCount(const Fleet& f) { return f.Devices ? f.Devices->size() : 0; }

// The address as sortDevices compares it.
std::string_view sortKey(const Device& d) { return d.IP ? base::TrimSpace(*d.IP) : std::string_view(); }

// The four bytes of a dotted quad or an IPv4-mapped IPv6 text.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 4> out{};
  if (::inet_pton(AF_INET, s.c_str(), out.data()) == 1) return out;
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, s.c_str(), v6) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, sizeof kMapped) != 0) return std::nullopt;
  std::memcpy(out.data(), v6 + 12, 4);
  return out;
}

}  // namespace

int CompareIPs(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = parseIPv4(a);
  auto pb = parseIPv4(b);
  if (pa && pb) {
    for (size_t i = 0; i < 4; ++i) {
      if ((*pa)[i] != (*pb)[i]) return int((*pa)[i]) - int((*pb)[i]);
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

Store::Store(std::string cache_path, std::string_view base_url, std::string token,
             std::shared_ptr<base::LogSink> sink)
    : baseURL_(trimTrailingSlashes(base_url)),
      token_(std::move(token)),
      cachePath_(std::move(cache_path)),
      logger_("[fleet] ", std::move(sink)),
      client_(httpclient::Options{.Timeout = 30s}) {}

std::unique_ptr<Store> NewStore(std::string cache_path, std::string_view base_url, std::string token,
                                std::shared_ptr<base::LogSink> sink) {
  return std::make_unique<Store>(std::move(cache_path), base_url, std::move(token), std::move(sink));
}

void Store::SetCredentials(std::string_view base_url, std::string token) {
  std::unique_lock lk(mu_);
  baseURL_ = trimTrailingSlashes(base_url);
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
  std::string base_url, token, etag;
  {
    std::shared_lock lk(mu_);
    base_url = baseURL_;
    token = token_;
    etag = etag_;
  }
  if (base_url.empty() || token.empty()) return base::New("fleet refresh skipped: agent not registered yet");

  httpclient::Headers headers{{"Authorization", "Bearer " + token}};
  if (!etag.empty()) headers.push_back({"If-None-Match", etag});
  auto resp = client_.Get(ctx, base_url + "/print-fleet/agent/fleet", std::move(headers));
  if (!resp) return resp.error();
  if (resp->Status == 304) return {};
  if (resp->Status != 200) {
    // Cut on a character boundary, so that the text stays valid UTF-8.
    std::string_view snippet = base::TrimSpace(base::CutUTF8(resp->Body, kErrorBodyBytes));
    return base::Errorf("fleet HTTP {}: {}", resp->Status, snippet);
  }

  auto fleet = ParseFleet(resp->Body);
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

  if (auto err = mkdirAll(dirOf(cachePath_))) {
    logger_.Printf("cache dir not created: {}", err);
    return;
  }
  const std::string tmp = cachePath_ + ".tmp";
  if (auto err = writeFile(tmp, data)) {
    logger_.Printf("cache not written: {}", err);
    return;
  }
  if (::rename(tmp.c_str(), cachePath_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    logger_.Printf("cache not replaced: rename {} {}: {}", tmp, cachePath_, base::ErrnoText(e));
  }
}

}  // namespace corvane::fleet
