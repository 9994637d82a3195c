#include "config/config.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/host.h"

namespace corvane::config {
namespace {

using nlohmann::json;

constexpr int64_t kDefaultWalkMaxOids = 3000;

// ---- decoding ----

// Names the key and the types only: values may be secrets.
base::Error TypeError(std::string_view key, std::string_view want, const json& got) {
  return base::Errorf("json: cannot unmarshal {} into config field {} of type {}", base::JSONTypeName(got), key, want);
}

// Line and column of a byte offset, for parse errors that must not quote the text.
std::string Where(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {}, column {}", line, col);
}

// Each getter leaves `out` alone for an absent key or null, as the record's
// defaults then stand.
base::Error GetString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

base::Error GetBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(key, "bool", *it);
  out = it->get<bool>();
  return {};
}

template <typename Int>
base::Error ToInt(const json& v, std::string_view key, std::string_view want, Int& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
      return base::Errorf("json: number out of range for config field {} of type {}", key, want);
    }
    out = static_cast<Int>(n);
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return base::Errorf("json: number out of range for config field {} of type {}", key, want);
    }
    out = static_cast<Int>(n);
    return {};
  }
  // Fractions, and integers too large for any integer type, arrive as floats.
  return TypeError(key, want, v);
}

base::Error DecodeSchedule(const json& v, CollectSchedule& out) {
  if (!v.is_object()) return TypeError("collectSchedule", "object", v);
  if (auto err = GetBool(v, "debugMode", out.DebugMode)) return err;
  auto it = v.find("hours");
  if (it == v.end() || it->is_null()) return {};
  if (!it->is_array()) return TypeError("collectSchedule.hours", "array", *it);
  for (const auto& h : *it) {
    int hour = 0;
    if (auto err = ToInt(h, "collectSchedule.hours", "int", hour)) return err;
    out.Hours.push_back(hour);
  }
  return {};
}

base::Error Decode(const json& doc, Config& c) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return TypeError("(top level)", "object", doc);
  struct StringKey {
    const char* key;
    std::string Config::*field;
  };
  static const StringKey strings[] = {
      {"serverUrl", &Config::ServerURL},     {"installCode", &Config::InstallCode},
      {"agentToken", &Config::AgentToken},   {"instanceId", &Config::InstanceID},
      {"displayName", &Config::DisplayName}, {"customerName", &Config::CustomerName},
      {"companyName", &Config::CompanyName}, {"logLevel", &Config::LogLevel},
      {"logFile", &Config::LogFile},
  };
  for (const auto& s : strings) {
    if (auto err = GetString(doc, s.key, c.*s.field)) return err;
  }
  if (auto err = GetBool(doc, "deactivated", c.Deactivated)) return err;
  if (auto it = doc.find("collectSchedule"); it != doc.end() && !it->is_null()) {
    CollectSchedule sched;
    if (auto err = DecodeSchedule(*it, sched)) return err;
    c.CollectSchedule = std::move(sched);
  }
  if (auto it = doc.find("trustedGatewayMACs"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return TypeError("trustedGatewayMACs", "array", *it);
    for (const auto& m : *it) {
      if (!m.is_string()) return TypeError("trustedGatewayMACs", "string", m);
      c.TrustedGatewayMACs.push_back(m.get<std::string>());
    }
  }
  if (auto it = doc.find("gatewayResetAt"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return TypeError("gatewayResetAt", "time", *it);
    auto t = base::Time::Parse(it->get<std::string>());
    if (!t) return base::New("json: config field gatewayResetAt is not an RFC 3339 time");
    c.GatewayResetAt = *t;
  }
  if (auto it = doc.find("walkMaxOids"); it != doc.end() && !it->is_null()) {
    if (auto err = ToInt(*it, "walkMaxOids", "int", c.WalkMaxOids)) return err;
  }
  if (auto err = GetBool(doc, "localActions", c.LocalActions)) return err;
  return {};
}

// ---- encoding ----

std::string EncodeConfig(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["serverUrl"] = c.ServerURL;
  if (!c.InstallCode.empty()) j["installCode"] = c.InstallCode;
  if (!c.AgentToken.empty()) j["agentToken"] = c.AgentToken;
  if (!c.InstanceID.empty()) j["instanceId"] = c.InstanceID;
  j["displayName"] = c.DisplayName;
  if (!c.CustomerName.empty()) j["customerName"] = c.CustomerName;
  if (!c.CompanyName.empty()) j["companyName"] = c.CompanyName;
  if (!c.LogLevel.empty()) j["logLevel"] = c.LogLevel;
  if (!c.LogFile.empty()) j["logFile"] = c.LogFile;
  if (c.Deactivated) j["deactivated"] = true;
  if (c.CollectSchedule) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["debugMode"] = c.CollectSchedule->DebugMode;
    s["hours"] = nlohmann::ordered_json::array();
    for (int h : c.CollectSchedule->Hours) s["hours"].push_back(h);
    j["collectSchedule"] = std::move(s);
  }
  if (!c.TrustedGatewayMACs.empty()) j["trustedGatewayMACs"] = c.TrustedGatewayMACs;
  if (c.GatewayResetAt) j["gatewayResetAt"] = c.GatewayResetAt->RFC3339Nano();
  if (c.WalkMaxOids != 0) j["walkMaxOids"] = c.WalkMaxOids;
  if (c.LocalActions) j["localActions"] = true;
  return base::DumpJSON(j, 2);
}

// ---- machine id ----

std::string Sha256Hex(std::string_view a, std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", md[k]);
  return hex;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got < n) RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

}  // namespace

bool CollectSchedule::ContainsHour(int hour) const {
  return std::find(Hours.begin(), Hours.end(), hour) != Hours.end();
}

CollectSchedule DefaultCollectSchedule() {
  return CollectSchedule{false, {0, 4, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}};
}

base::Error Config::validate() const {
  if (ServerURL.empty()) return base::New("serverUrl is required in config.json");
  if (!Deactivated && InstallCode.empty() && AgentToken.empty()) {
    return base::New("either installCode (first install) or agentToken (reinstall) is required");
  }
  return {};
}

bool Config::ClearAgentToken() {
  AgentToken.clear();
  return !InstallCode.empty();
}

int64_t Config::EffectiveWalkMaxOids() const { return WalkMaxOids < 1 ? kDefaultWalkMaxOids : WalkMaxOids; }

bool Config::AddTrustedGateway(const std::string& mac) {
  if (mac.empty() || IsTrustedGateway(mac)) return false;
  TrustedGatewayMACs.push_back(mac);
  return true;
}

void Config::ResetGateway() {
  TrustedGatewayMACs.clear();
  GatewayResetAt = base::Time::Now();
}

bool Config::IsInstalled() const { return !AgentToken.empty(); }

bool Config::IsTrustedGateway(const std::string& mac) const {
  if (mac.empty()) return false;
  return std::find(TrustedGatewayMACs.begin(), TrustedGatewayMACs.end(), mac) != TrustedGatewayMACs.end();
}

std::string DefaultConfigPath() {
  auto dir = platform::ExecutableDir();
  if (!dir) return "config.json";
  return *dir == "/" ? "/config.json" : *dir + "/config.json";
}

base::Result<Config> Load(const std::string& path) {
  // A save killed before its rename leaves a copy of the token behind.
  base::RemoveStaleTempFiles(path);
  auto text = base::ReadFile(path, kMaxConfigBytes);
  if (!text) return text.error();
  size_t fault = 0;
  auto doc = base::ParseJSON(*text, &fault);
  if (!doc) {
    if (base::Is(doc.error(), base::ErrJSONTooDeep))
      return base::Wrapf(doc.error(), "invalid JSON in {}: {}", path, doc.error());
    // The parser's own message quotes the text around the fault, which may
    // be the token: give only the place.
    return base::Errorf("invalid JSON in {} at {}", path, Where(*text, fault > 0 ? fault - 1 : 0));
  }
  Config cfg;
  if (auto err = Decode(*doc, cfg)) return err;
  if (auto err = cfg.validate()) return err;
  return cfg;
}

base::Error Save(const std::string& path, const Config& cfg) {
  std::string data;
  try {
    data = EncodeConfig(cfg);
  } catch (const std::exception& e) {
    return base::Errorf("encode config: {}", e.what());
  }
  // An administrator's owner and mode, and a link to the real file, survive
  // the save.
  return base::WriteFileAtomic(path, data,
                               base::WriteOptions{.Mode = 0600, .KeepOwnerAndMode = true, .FollowSymlink = true});
}

std::string MachineID(const platform::NetInterfaces& nics, std::string_view hostname) {
  std::string mac;
  if (auto list = nics.List()) {
    for (const auto& i : *list) {
      if (i.up && !i.loopback && !i.hardwareAddr.empty()) {
        mac = i.MAC();
        break;
      }
    }
  }
  std::string second = mac.empty() ? RandomBytes(8) : mac;
  return Sha256Hex(hostname, second).substr(0, 32);
}

base::Error EnsureInstanceID(Config& cfg, const std::string& path, const platform::NetInterfaces& nics) {
  if (!cfg.InstanceID.empty()) return {};
  cfg.InstanceID = MachineID(nics, platform::HostName().value_or(""));
  return Save(path, cfg);
}

}  // namespace corvane::config
