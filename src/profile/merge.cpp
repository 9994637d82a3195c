// The extends chain of a profile key and its merge into one profile.

#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "profile/detail.h"
#include "profile/profile.h"

namespace corvane::profile {
namespace detail {

Consumable overlayConsumable(const Consumable& earlier, const Consumable& later) {
  Consumable c = earlier;
  if (!later.Name.empty()) c.Name = later.Name;
  if (!later.Type.empty()) c.Type = later.Type;
  if (!later.Resolve.empty()) c.Resolve = later.Resolve;
  if (!later.ColorantMatch.empty()) c.ColorantMatch = later.ColorantMatch;
  if (later.Index != 0) c.Index = later.Index;
  if (!later.LevelOID.empty()) c.LevelOID = later.LevelOID;
  if (!later.MaxOID.empty()) c.MaxOID = later.MaxOID;
  c.Disabled = c.Disabled || later.Disabled;
  return c;
}

}  // namespace detail

namespace {

base::Error missingKey(const std::string& key) {
  return base::Errorf("profile {} referenced but missing from catalog", base::Quote(key));
}

void overlayCounter(Counter& c, const Counter& later) {
  if (!later.Name.empty()) c.Name = later.Name;
  if (!later.Unit.empty()) c.Unit = later.Unit;
  if (!later.Sources.empty()) c.Sources = later.Sources;
  if (!later.Derived.empty()) c.Derived = later.Derived;
  c.Disabled = c.Disabled || later.Disabled;
}

// Entries merged by key, in the order their keys were first seen.
template <typename T>
struct ByKey {
  std::vector<T> items;
  std::unordered_map<std::string, size_t> where;

  template <typename Overlay>
  void add(const T& item, Overlay overlay) {
    if (item.Key.empty()) return;
    auto [it, fresh] = where.emplace(item.Key, items.size());
    if (fresh) {
      items.push_back(item);
    } else {
      overlay(items[it->second], item);
    }
  }
  std::vector<T> enabled() && {
    std::vector<T> out;
    out.reserve(items.size());
    for (auto& item : items) {
      if (!item.Disabled) out.push_back(std::move(item));
    }
    return out;
  }
};

void appendNewSources(std::vector<Source>& merged, std::unordered_set<std::string>& seen,
                      const std::vector<Source>& layer) {
  for (const auto& s : layer) {
    if (seen.insert(s.OID).second) merged.push_back(s);
  }
}

}  // namespace

base::Result<std::vector<Layer>> OrderLayers(const std::string& key, const KeyIndex& index) {
  // Depth-first with an explicit stack: a server-sent chain may be as long
  // as the catalog, too deep for recursion.
  struct Frame {
    std::string key;
    std::shared_ptr<const Document> doc;
    size_t next = 0;
  };
  std::vector<Frame> path;
  std::unordered_set<std::string> onPath;
  std::unordered_set<std::string> finished;
  std::vector<Layer> out;

  auto enter = [&](const std::string& k) -> base::Error {
    if (onPath.count(k)) {
      std::vector<std::string> keys;
      keys.reserve(path.size());
      for (const auto& f : path) keys.push_back(f.key);
      return base::Errorf("extends cycle: {} -> {}", base::FormatList(keys), k);
    }
    auto it = index.find(k);
    if (it == index.end() || !it->second) return missingKey(k);
    onPath.insert(k);
    path.push_back(Frame{k, it->second, 0});
    return {};
  };

  if (auto err = enter(key)) return err;
  while (!path.empty()) {
    Frame& top = path.back();
    if (top.next < top.doc->Extends.size()) {
      const std::string& parent = top.doc->Extends[top.next++];
      if (finished.count(parent)) continue;
      if (auto err = enter(parent)) return err;
      continue;
    }
    onPath.erase(top.key);
    finished.insert(top.key);
    Layer l;
    l.Key = std::move(top.key);
    l.Document = std::move(top.doc);
    out.push_back(std::move(l));
    path.pop_back();
  }
  return out;
}

Resolved Merge(const std::vector<Layer>& ordered) {
  Resolved r;
  ByKey<Counter> counters;
  ByKey<Consumable> consumables;
  r.Chain.reserve(ordered.size());
  for (const auto& layer : ordered) {
    r.Chain.push_back(layer.Key);
    if (!layer.Document) continue;
    const Document& d = *layer.Document;
    if (d.Selector) {
      if (!d.Selector->SysObjectID.empty()) r.Selector.SysObjectID = d.Selector->SysObjectID;
      if (!d.Selector->SysDescrRegex.empty()) r.Selector.SysDescrRegex = d.Selector->SysDescrRegex;
      if (d.Selector->Priority != 0) r.Selector.Priority = d.Selector->Priority;
    }
    if (d.Quirks) {
      const Quirks& q = *d.Quirks;
      if (!q.SNMPDialect.empty()) r.Quirks.SNMPDialect = q.SNMPDialect;
      if (q.MaxOIDsPerRequest != 0) r.Quirks.MaxOIDsPerRequest = q.MaxOIDsPerRequest;
      if (q.TimeoutMs != 0) r.Quirks.TimeoutMs = q.TimeoutMs;
      if (q.Retries != 0) r.Quirks.Retries = q.Retries;
      r.Quirks.SuppliesIndexUnreliable = r.Quirks.SuppliesIndexUnreliable || q.SuppliesIndexUnreliable;
      r.Quirks.SkipIPP = r.Quirks.SkipIPP || q.SkipIPP;
      r.Quirks.SkipMDNS = r.Quirks.SkipMDNS || q.SkipMDNS;
    }
    for (const auto& c : d.Counters) counters.add(c, overlayCounter);
    for (const auto& c : d.Consumables) {
      consumables.add(
          c, [](Consumable& merged, const Consumable& later) { merged = detail::overlayConsumable(merged, later); });
    }
  }

  // Identity: the requested layer's sources first, then each ancestor's
  // new OIDs, nearest first.
  std::unordered_set<std::string> seen[4];
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    if (!it->Document || !it->Document->Identity) continue;
    const Identity& id = *it->Document->Identity;
    appendNewSources(r.Identity.Serial, seen[0], id.Serial);
    appendNewSources(r.Identity.Model, seen[1], id.Model);
    appendNewSources(r.Identity.Firmware, seen[2], id.Firmware);
    appendNewSources(r.Identity.Manufacturer, seen[3], id.Manufacturer);
  }

  r.Counters = std::move(counters).enabled();
  r.Consumables = std::move(consumables).enabled();
  return r;
}

base::Result<Resolved> Resolve(const std::string& key, const KeyIndex& index) {
  auto ordered = OrderLayers(key, index);
  if (!ordered) return ordered.error();
  return Merge(*ordered);
}

}  // namespace corvane::profile
