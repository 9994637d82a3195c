// The probe chain: IPP, mDNS and the embedded web pages in turn, each only
// while model or serial is missing.

#include "base/text.h"
#include "probe/detail.h"

namespace corvane::probe {

using namespace detail;

namespace {

struct ProbeStep {
  const char* name;
  std::optional<Identity> (*run)(const base::Context& ctx, const std::string& ip, base::Duration timeout);
};

const ProbeStep kProbers[] = {
    {"ipp", IPP},
    {"mdns", MDNS},
    {"ews", EWS},
};

bool complete(const Identity& id) { return !id.Model.empty() && !id.Serial.empty(); }

}  // namespace

Prober::Prober(base::Logger logger) : logger_(std::move(logger)) {}

Prober New(base::Logger logger) { return Prober(std::move(logger)); }

Identity Prober::ResolveSkipping(const base::Context& ctx, const std::string& ip, base::Duration timeout,
                                 const std::optional<SkipSet>& skip, const Identity& seed) const {
  Identity id = seed;
  Normalize(id);
  if (complete(id)) return id;
  for (const auto& p : kProbers) {
    if (skip) {
      auto it = skip->find(p.name);
      if (it != skip->end() && it->second) continue;
    }
    if (ctx.Done()) break;
    auto found = p.run(ctx, ip, timeout);
    if (!found || !worthKeeping(*found)) continue;
    const Identity before = id;
    merge(id, &*found);
    Normalize(id);
    if (id != before) {
      logger_.Printf("{}: ip={} manufacturer={} model={} serial={} hostname={}", p.name, ip,
                     base::Quote(id.Manufacturer), base::Quote(id.Model), base::Quote(id.Serial),
                     base::Quote(id.Hostname));
    }
    if (complete(id)) break;
  }
  return id;
}

std::optional<Identity> IPPOrMDNS(const base::Context& ctx, const std::string& ip, base::Duration timeout) {
  auto id = IPP(ctx, ip, timeout);
  if (id && informative(*id)) return id;
  if (!id) return MDNS(ctx, ip, timeout);
  // Only a host name: mDNS may still name the printer.
  auto more = MDNS(ctx, ip, timeout);
  merge(*id, more ? &*more : nullptr);
  Normalize(*id);
  return id;
}

}  // namespace corvane::probe
