// Picking a profile for a printer: OID patterns, model aliases, layer
// selectors, and the process-wide cache of compiled patterns.

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "base/text.h"
#include "profile/detail.h"
#include "profile/profile.h"

namespace corvane::profile {
namespace detail {
namespace {

bool plainByte(char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; }

// TrimSpace, without its Unicode work for the usual OID or alias that has
// no blank at either end: matching walks every model of the catalog.
std::string_view trim(std::string_view s) {
  if (!s.empty() && plainByte(s.front()) && plainByte(s.back())) return s;
  return base::TrimSpace(s);
}

std::string_view cleanOID(std::string_view s) {
  s = trim(s);
  if (s.starts_with('.')) s.remove_prefix(1);
  return s;
}

// sysObjectIDMatches with the printer's OID already cleaned.
bool matchesClean(std::string_view pattern, std::string_view oid) {
  pattern = cleanOID(pattern);
  if (pattern.empty() || oid.empty()) return false;
  if (pattern.ends_with(".*")) {
    std::string_view stem = pattern.substr(0, pattern.size() - 2);
    if (oid == stem) return true;
    return oid.size() > stem.size() && oid.starts_with(stem) && oid[stem.size()] == '.';
  }
  return pattern == oid;
}

bool anyMatches(const std::vector<std::string>& patterns, std::string_view oid) {
  for (const auto& p : patterns) {
    if (matchesClean(p, oid)) return true;
  }
  return false;
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether `alias` occurs in the lower-cased `text`, without case.
bool containsFold(std::string_view text, std::string_view alias) {
  if (alias.size() > text.size()) return false;
  if (!isASCII(alias)) return text.find(base::ToLowerUnicode(alias)) != std::string_view::npos;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return std::search(text.begin(), text.end(), alias.begin(), alias.end(),
                     [&](char t, char a) { return t == lower(a); }) != text.end();
}

// Pattern cache: compiled once per distinct text for the life of the
// process; invalid patterns are cached as null. Never destroyed, so that
// a task still running at exit does not meet a freed cache.
struct PatternCache {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<const re2::RE2>> byText;  // guarded by mu
};
PatternCache& patternCache() {
  static auto* cache = new PatternCache;
  return *cache;
}

}  // namespace

bool sysObjectIDMatches(std::string_view pattern, std::string_view sysObjectId) {
  return matchesClean(pattern, cleanOID(sysObjectId));
}

std::vector<const Model*> sysObjectIDClaimants(const std::vector<Model>& models, std::string_view sysObjectId) {
  std::vector<const Model*> out;
  if (sysObjectId.empty()) return out;
  std::string_view oid = cleanOID(sysObjectId);
  if (oid.empty()) return out;
  for (const auto& m : models) {
    if (anyMatches(m.SysObjectIDs, oid)) out.push_back(&m);
  }
  return out;
}

std::string translateGroupNames(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool inClass = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      if (p[i + 1] == 'Q') {
        // Literal text up to \E (or the end) is copied as it is.
        size_t end = p.find("\\E", i + 2);
        size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      out += c;
      out += p[++i];
      continue;
    }
    if (inClass) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        // A POSIX class such as [:alpha:] inside a bracket expression.
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']') inClass = false;
      out += c;
      continue;
    }
    if (c == '[') {
      inClass = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '(' && p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

const re2::RE2* compile(const std::string& pattern) {
  if (pattern.empty()) return nullptr;
  auto& cache = patternCache();
  std::lock_guard lock(cache.mu);
  if (auto it = cache.byText.find(pattern); it != cache.byText.end()) return it->second.get();
  std::unique_ptr<const re2::RE2> re;
  try {
    re2::RE2::Options opts;
    opts.set_log_errors(false);  // server-sent: an invalid one is a quiet miss
    auto compiled = std::make_unique<re2::RE2>(translateGroupNames(pattern), opts);
    if (compiled->ok()) re = std::move(compiled);
  } catch (const std::bad_alloc&) {
    // Too large to build: as invalid, and not cached, so memory may recover.
    return nullptr;
  }
  return cache.byText.emplace(pattern, std::move(re)).first->second.get();
}

std::vector<std::string_view> match(const re2::RE2& re, std::string_view text) {
  int n = re.NumberOfCapturingGroups() + 1;
  if (n <= 0) return {};
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, pieces.data(), n)) {
    return {};
  }
  std::vector<std::string_view> groups;
  groups.reserve(pieces.size());
  for (const auto& p : pieces) groups.emplace_back(p.data(), p.size());
  return groups;
}

std::string namedGroup(const re2::RE2& re, const std::vector<std::string_view>& groups, std::string_view name) {
  // The names come in group order; a name may be given to several groups.
  for (const auto& [index, group_name] : re.CapturingGroupNames()) {
    if (group_name != name) continue;
    if (index < 0 || static_cast<size_t>(index) >= groups.size()) return {};
    return std::string(base::TrimSpace(groups[static_cast<size_t>(index)]));
  }
  return {};
}

void MatchIndex::OIDIndex::add(std::string_view pattern, uint32_t pos) {
  std::string_view p = cleanOID(pattern);
  if (p.empty()) return;
  auto& map = p.ends_with(".*") ? prefix : exact;
  if (p.ends_with(".*")) p.remove_suffix(2);
  auto it = map.find(p);
  if (it == map.end()) it = map.emplace(std::string(p), std::vector<uint32_t>{}).first;
  if (it->second.empty() || it->second.back() != pos) it->second.push_back(pos);
}

std::vector<uint32_t> MatchIndex::OIDIndex::lookup(std::string_view sysObjectId) const {
  std::vector<uint32_t> out;
  std::string_view oid = cleanOID(sysObjectId);
  if (oid.empty()) return out;
  auto take = [&](const std::map<std::string, std::vector<uint32_t>, std::less<>>& map, std::string_view key) {
    if (auto it = map.find(key); it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  take(exact, oid);
  // A stem matches the OID itself, or any of its leading parts that end
  // before a ".".
  take(prefix, oid);
  for (size_t i = 0; i < oid.size(); ++i) {
    if (oid[i] == '.') take(prefix, oid.substr(0, i));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

MatchIndex::MatchIndex(const Catalog& catalog) {
  aliases_.resize(catalog.Models.size());
  for (uint32_t i = 0; i < catalog.Models.size(); ++i) {
    const Model& m = catalog.Models[i];
    for (const auto& p : m.SysObjectIDs) models_.add(p, i);
    for (const auto& a : m.Aliases) {
      std::string_view t = trim(a);
      if (!t.empty()) aliases_[i].push_back(base::ToLowerUnicode(t));
    }
  }
  for (uint32_t i = 0; i < catalog.Profiles.size(); ++i) {
    const Layer& l = catalog.Profiles[i];
    if (!l.Document || !l.Document->Selector) continue;
    for (const auto& p : l.Document->Selector->SysObjectID) layers_.add(p, i);
    if (const re2::RE2* re = compile(l.Document->Selector->SysDescrRegex)) regexLayers_.push_back({i, re});
  }
}

const Model* MatchIndex::matchModel(const std::vector<Model>& models, std::string_view sysObjectId,
                                    std::string_view sysDescr, std::string_view modelText) const {
  std::vector<uint32_t> claimants;
  if (!sysObjectId.empty()) claimants = models_.lookup(sysObjectId);
  if (claimants.size() == 1) return &models[claimants[0]];

  std::string text = base::ToLowerUnicode(std::string(modelText) + " " + std::string(sysDescr));
  if (base::TrimSpace(text).empty()) return nullptr;
  const Model* best = nullptr;
  size_t bestLen = 0;
  auto consider = [&](uint32_t i) {
    for (const auto& alias : aliases_[i]) {
      if (alias.size() > bestLen && text.find(alias) != std::string::npos) {
        best = &models[i];
        bestLen = alias.size();
      }
    }
  };
  if (claimants.size() >= 2) {
    for (uint32_t i : claimants) consider(i);
  } else {
    for (uint32_t i = 0; i < models.size(); ++i) consider(i);
  }
  return best;
}

LayerMatch MatchIndex::matchLayer(const std::vector<Layer>& layers, std::string_view sysObjectId,
                                  std::string_view sysDescr) const {
  const std::vector<uint32_t> hits = layers_.lookup(sysObjectId);
  int64_t best = INT32_MIN;
  LayerMatch out;
  // Only layers with an OID hit or a usable regex can apply: walk both
  // lists together in catalog order.
  size_t h = 0, r = 0;
  while (h < hits.size() || r < regexLayers_.size()) {
    uint32_t pos =
        std::min(h < hits.size() ? hits[h] : UINT32_MAX, r < regexLayers_.size() ? regexLayers_[r].pos : UINT32_MAX);
    bool oidHit = h < hits.size() && hits[h] == pos;
    const re2::RE2* re = r < regexLayers_.size() && regexLayers_[r].pos == pos ? regexLayers_[r].re : nullptr;
    if (oidHit) ++h;
    if (re) ++r;
    const Selector& sel = *layers[pos].Document->Selector;
    if (sel.Priority < best) continue;
    std::string firmware;
    bool regexHit = false;
    if (re) {
      auto groups = match(*re, sysDescr);
      if (!groups.empty()) {
        regexHit = true;
        firmware = namedGroup(*re, groups, "firmware");
      }
    }
    if (oidHit || regexHit) {
      best = sel.Priority;
      out.Key = layers[pos].Key;
      out.Firmware = std::move(firmware);
    }
  }
  return out;
}

}  // namespace detail

const Model* MatchModel(const std::vector<Model>& models, std::string_view sysObjectId, std::string_view sysDescr,
                        std::string_view modelText) {
  auto claimants = detail::sysObjectIDClaimants(models, sysObjectId);
  if (claimants.size() == 1) return claimants.front();

  std::string text = base::ToLowerUnicode(std::string(modelText) + " " + std::string(sysDescr));
  if (base::TrimSpace(text).empty()) return nullptr;

  const Model* best = nullptr;
  size_t bestLen = 0;
  auto consider = [&](const Model& m) {
    for (const auto& alias : m.Aliases) {
      std::string_view a = detail::trim(alias);
      if (a.empty()) continue;
      // The length that counts is the lower-cased alias's, as found in the text.
      size_t len = detail::isASCII(a) ? a.size() : base::ToLowerUnicode(a).size();
      if (len > bestLen && detail::containsFold(text, a)) {
        best = &m;
        bestLen = len;
      }
    }
  };
  if (claimants.size() >= 2) {
    for (const Model* m : claimants) consider(*m);
  } else {
    for (const auto& m : models) consider(m);
  }
  return best;
}

LayerMatch MatchLayer(const std::vector<Layer>& layers, std::string_view sysObjectId, std::string_view sysDescr,
                      std::string_view /*model_text*/) {
  int64_t best = INT32_MIN;
  LayerMatch out;
  std::string_view oid = detail::cleanOID(sysObjectId);
  for (const auto& layer : layers) {
    if (!layer.Document || !layer.Document->Selector) continue;
    const Selector& sel = *layer.Document->Selector;
    if (sel.Priority < best) continue;  // cannot win, whatever hits
    bool oidHit = detail::anyMatches(sel.SysObjectID, oid);
    bool regexHit = false;
    std::string firmware;
    if (const re2::RE2* re = detail::compile(sel.SysDescrRegex)) {
      auto groups = detail::match(*re, sysDescr);
      if (!groups.empty()) {
        regexHit = true;
        firmware = detail::namedGroup(*re, groups, "firmware");
      }
    }
    if (oidHit || regexHit) {
      best = sel.Priority;
      out.Key = layer.Key;
      out.Firmware = std::move(firmware);
    }
  }
  return out;
}

std::string ExtractFirmware(const Selector& selector, const std::vector<std::string>& texts) {
  const re2::RE2* re = detail::compile(selector.SysDescrRegex);
  if (!re) return {};
  for (const auto& t : texts) {
    if (t.empty()) continue;
    auto groups = detail::match(*re, t);
    if (groups.empty()) continue;
    if (auto fw = detail::namedGroup(*re, groups, "firmware"); !fw.empty()) return fw;
  }
  return {};
}

}  // namespace corvane::profile
