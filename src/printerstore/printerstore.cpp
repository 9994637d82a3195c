#include "printerstore/printerstore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "arp/arp.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace corvane::printerstore {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

const base::Logger& Log() {
  static const base::Logger* l = new base::Logger("[printerstore] ");
  return *l;
}

// Trimmed and lower-cased; empty when blank.
std::string cleanMAC(const std::string& mac) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mac));
  if (m.empty() || arp::IsBlankMAC(m)) return "";
  return m;
}

void appendClean(std::vector<std::string>& out, const std::vector<std::string>& macs) {
  for (const std::string& raw : macs) {
    std::string m = cleanMAC(raw);
    if (m.empty()) continue;
    bool seen = false;
    for (const std::string& have : out) seen = seen || have == m;
    if (!seen) out.push_back(std::move(m));
  }
}

PrinterIdentity fresh(const std::string& ip, const std::vector<std::string>& macs, const std::string& serial,
                      const std::string& sysDescr, const std::string& gatewayMac, const base::Time& now) {
  PrinterIdentity p;
  p.IP = ip;
  p.MACAddresses = detail::dedupLower(macs);
  p.SerialNumber = serial;
  p.SysDescr = sysDescr;
  p.FirstSeenAt = now;
  p.LastSeenAt = now;
  p.LastGatewayMAC = gatewayMac;
  p.ConsecutiveFailures = 0;
  p.LastSuccessAt = now;
  return p;
}

// --- printers.json ------------------------------------------------------

OrderedJson encodeEntry(const PrinterIdentity& p) {
  OrderedJson o = OrderedJson::object();
  o["ip"] = p.IP;
  o["macAddresses"] = p.MACAddresses;
  if (!p.SerialNumber.empty()) o["serialNumber"] = p.SerialNumber;
  if (!p.SysDescr.empty()) o["sysDescr"] = p.SysDescr;
  o["firstSeenAt"] = p.FirstSeenAt.RFC3339Nano();
  o["lastSeenAt"] = p.LastSeenAt.RFC3339Nano();
  if (!p.LastGatewayMAC.empty()) o["lastGatewayMAC"] = p.LastGatewayMAC;
  if (p.ConsecutiveFailures != 0) o["consecutiveFailures"] = p.ConsecutiveFailures;
  o["lastSuccessAt"] = p.LastSuccessAt.RFC3339Nano();
  return o;
}

// A field of one entry; a JSON null leaves the field as it is.
base::Error decodeString(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::New("not a string");
  out = v.get<std::string>();
  return {};
}

base::Error decodeTime(const Json& v, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::New("not a time text");
  auto t = base::Time::Parse(v.get<std::string>());
  if (!t) return t.error();
  out = *t;
  return {};
}

base::Error decodeEntry(const Json& v, PrinterIdentity& p) {
  if (!v.is_object()) return base::New("not an object");
  for (const auto& [key, val] : v.items()) {
    base::Error err;
    if (key == "ip") {
      err = decodeString(val, p.IP);
    } else if (key == "macAddresses") {
      if (val.is_null()) continue;
      if (!val.is_array()) {
        err = base::New("not a list");
      } else {
        for (const Json& m : val) {
          if (!m.is_string()) {
            err = base::New("holds a value that is not a string");
            break;
          }
          p.MACAddresses.push_back(m.get<std::string>());
        }
      }
    } else if (key == "serialNumber") {
      err = decodeString(val, p.SerialNumber);
    } else if (key == "sysDescr") {
      err = decodeString(val, p.SysDescr);
    } else if (key == "firstSeenAt") {
      err = decodeTime(val, p.FirstSeenAt);
    } else if (key == "lastSeenAt") {
      err = decodeTime(val, p.LastSeenAt);
    } else if (key == "lastGatewayMAC") {
      err = decodeString(val, p.LastGatewayMAC);
    } else if (key == "consecutiveFailures") {
      if (val.is_null()) continue;
      if (!val.is_number_integer() ||
          (val.is_number_unsigned() ? val.get<uint64_t>() > uint64_t(std::numeric_limits<int>::max())
                                    : (val.get<int64_t>() > std::numeric_limits<int>::max() ||
                                       val.get<int64_t>() < std::numeric_limits<int>::min()))) {
        err = base::New("not an integer in range");
      } else {
        p.ConsecutiveFailures = static_cast<int>(val.get<int64_t>());
      }
    } else if (key == "lastSuccessAt") {
      err = decodeTime(val, p.LastSuccessAt);
    }
    if (err) return base::Wrap(err, key);
  }
  return {};
}

base::Result<std::map<std::string, std::optional<PrinterIdentity>>> decodeFile(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return doc.error();
  std::map<std::string, std::optional<PrinterIdentity>> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return base::New("the document is not a JSON object");
  auto it = doc->find("printers");
  if (it == doc->end() || it->is_null()) return out;
  if (!it->is_object()) return base::New("\"printers\" is not a JSON object");
  for (const auto& [ip, val] : it->items()) {
    if (val.is_null()) {
      out[ip] = std::nullopt;
      continue;
    }
    PrinterIdentity p;
    if (base::Error err = decodeEntry(val, p)) return base::Wrapf(err, "printers[{}].{}", base::Quote(ip), err);
    out[ip] = std::move(p);
  }
  return out;
}

// Moves an unusable file out of the way of the next save, under a name no
// earlier kept file has; the new name, or an error.
base::Result<std::string> keepAside(const std::string& path) {
  const std::string stamp = base::Time::Now().UTC().RFC3339();  // "2024-05-01T10:20:30Z"
  std::string compact;
  for (char c : stamp) {
    if (c != '-' && c != ':') compact += c;
  }
  for (int n = 0; n < 100; ++n) {
    std::string aside = path + ".corrupt-" + compact + (n == 0 ? "" : "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without RENAME_NOREPLACE: look first, then rename.
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
    }
    return base::Errorf("rename {}: {}", path, base::ErrnoText(errno));
  }
  return base::Errorf("rename {}: too many kept copies", path);
}

}  // namespace

namespace detail {

std::vector<std::string> dedupLower(const std::vector<std::string>& macs) {
  std::vector<std::string> out;
  appendClean(out, macs);
  return out;
}

std::vector<std::string> mergeLower(const std::vector<std::string>& existing, const std::vector<std::string>& added) {
  std::vector<std::string> out;
  appendClean(out, existing);
  appendClean(out, added);
  return out;
}

}  // namespace detail

base::Time PrinterIdentity::lastSuccess() const { return LastSuccessAt.IsZero() ? LastSeenAt : LastSuccessAt; }

std::string DefaultStorePath(std::string_view configPath) {
  auto slash = configPath.rfind('/');
  if (slash == std::string_view::npos) return "printers.json";
  return std::string(configPath.substr(0, slash + 1)) + "printers.json";
}

Store::Store(std::string path) : path_(std::move(path)) {}

std::unique_ptr<Store> Store::New(std::string path) { return std::make_unique<Store>(std::move(path)); }

base::Result<std::unique_ptr<Store>> Store::Load(const std::string& path) {
  auto store = New(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return store;

  base::RemoveStaleTempFiles(path);
  // A read error (too many open files, a full cache) says nothing about the
  // content: the file stays where it is for the next start.
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  auto printers = decodeFile(*text);
  if (printers) {
    store->printers_ = std::move(*printers);
    return store;
  }
  base::Error err = base::Wrapf(printers.error(), "decode {}: {}", path, printers.error());
  auto aside = keepAside(path);
  if (!aside) {
    Log().Printf("could not keep unusable {} aside: {}", path, aside.error());
    return base::Wrapf(err, "{} (could not keep the file aside: {})", err, aside.error());
  }
  Log().Printf("kept unusable {} aside as {}: {}", path, *aside, err);
  return base::Wrapf(err, "{} (file kept as {})", err, *aside);
}

SanitizeResult Store::Sanitize() {
  std::unique_lock lk(mu_);
  SanitizeResult r;
  for (auto& [ip, entry] : printers_) {
    if (!entry) continue;
    auto cleaned = detail::dedupLower(entry->MACAddresses);
    if (cleaned.size() >= entry->MACAddresses.size()) continue;
    entry->MACAddresses = std::move(cleaned);
    ++r.changed;
    if (entry->MACAddresses.empty() && base::TrimSpace(entry->SerialNumber).empty()) ++r.withoutIdentity;
  }
  return r;
}

base::Error Store::Save() const {
  std::lock_guard save(saveMu_);
  std::string data;
  {
    std::shared_lock lk(mu_);
    OrderedJson printers = OrderedJson::object();
    for (const auto& [ip, entry] : printers_) {
      printers[ip] = entry ? encodeEntry(*entry) : OrderedJson(nullptr);
    }
    OrderedJson doc = OrderedJson::object();
    doc["printers"] = std::move(printers);
    data = base::DumpJSON(doc, 2);
  }
  return base::WriteFileAtomic(path_, data, 0600);
}

std::optional<PrinterIdentity> Store::GetIdentity(const std::string& ip) const {
  std::shared_lock lk(mu_);
  auto it = printers_.find(ip);
  if (it == printers_.end()) return std::nullopt;
  return it->second;
}

void Store::UpsertIdentity(const std::string& ip, const std::vector<std::string>& macs, const std::string& serial,
                           const std::string& sysDescr, const std::string& gatewayMac) {
  const base::Time now = base::Time::Now();
  std::unique_lock lk(mu_);
  auto& entry = printers_[ip];
  if (!entry) {
    entry = fresh(ip, macs, serial, sysDescr, gatewayMac, now);
    return;
  }
  entry->MACAddresses = detail::mergeLower(entry->MACAddresses, macs);
  if (!serial.empty()) entry->SerialNumber = serial;
  if (!sysDescr.empty()) entry->SysDescr = sysDescr;
  entry->LastSeenAt = now;
  entry->LastSuccessAt = now;
  entry->ConsecutiveFailures = 0;
  entry->LastGatewayMAC = gatewayMac;
}

std::optional<PrinterIdentity> Store::ReplaceIdentity(const std::string& ip, const std::vector<std::string>& macs,
                                                      const std::string& serial, const std::string& sysDescr,
                                                      const std::string& gatewayMac) {
  const base::Time now = base::Time::Now();
  std::unique_lock lk(mu_);
  auto& entry = printers_[ip];
  std::optional<PrinterIdentity> previous = std::move(entry);
  entry = fresh(ip, macs, serial, sysDescr, gatewayMac, now);
  return previous;
}

FailureRecord Store::RecordCollectFailure(const std::string& ip) {
  std::unique_lock lk(mu_);
  auto it = printers_.find(ip);
  if (it == printers_.end() || !it->second) return {};
  PrinterIdentity& p = *it->second;
  ++p.ConsecutiveFailures;
  return {p.ConsecutiveFailures, p.lastSuccess(), true};
}

void Store::ClearCollectFailures(const std::string& ip) {
  std::unique_lock lk(mu_);
  auto it = printers_.find(ip);
  if (it != printers_.end() && it->second) it->second->ConsecutiveFailures = 0;
}

std::vector<PrinterIdentity> Store::Identified() const {
  std::shared_lock lk(mu_);
  std::vector<PrinterIdentity> out;
  for (const auto& [ip, entry] : printers_) {
    if (!entry) continue;
    if (entry->MACAddresses.empty() && base::TrimSpace(entry->SerialNumber).empty()) continue;
    PrinterIdentity p = *entry;
    if (p.IP.empty()) p.IP = ip;
    p.LastSuccessAt = p.lastSuccess();
    out.push_back(std::move(p));
  }
  return out;
}

void Store::Reset() {
  std::unique_lock lk(mu_);
  printers_.clear();
}

size_t Store::Count() const {
  std::shared_lock lk(mu_);
  return printers_.size();
}

void Store::Delete(const std::string& ip) {
  std::unique_lock lk(mu_);
  printers_.erase(ip);
}

int Store::PruneUnconfirmed(base::Duration maxAge) {
  const base::Time cutoff = base::Time::Now().Add(-maxAge);
  std::unique_lock lk(mu_);
  int removed = 0;
  for (auto it = printers_.begin(); it != printers_.end();) {
    const auto& e = it->second;
    if (e && e->SysDescr.empty() && e->SerialNumber.empty() && e->LastSeenAt.Before(cutoff)) {
      it = printers_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace corvane::printerstore
