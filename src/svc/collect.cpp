// Collection rounds over the roster and single-printer reads.
//
// Until rounds are built, a round only claims and releases its flag, and a
// single read stores its reading without verifying identity or sending it.

#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kSingleReadTimeout = 5s;
}  // namespace

void Agent::runCollect() {
  bool idle = false;
  if (!collectRunning_.compare_exchange_strong(idle, true)) {
    logger_.Print("collect: já há uma coleta em curso, pedido ignorado");
    return;
  }
  collectRunning_.store(false);
}

std::optional<collector::PrinterReading> Agent::collectIP(const base::Context& ctx, const std::string& ip,
                                                          const std::string& sysDescr) {
  auto list = templates();
  const tmpl::Template* tpl = list ? tmpl::Match(*list, sysDescr) : nullptr;
  auto reading = collector_->CollectWithProfile(ctx, ip, kSingleReadTimeout, nullptr, tpl, false);
  if (!reading) {
    logger_.Printf("collect-ip: no response from {}", ip);
    return std::nullopt;
  }
  const base::Time t = now();
  addKnownPrinter(ip, sysDescr, t);
  noteCollectSuccess(ip, t);
  if (!reading->RawSnmpFull.empty()) markWalked(ip);
  storeReading(*reading);
  return std::move(*reading);
}

void Agent::runCollectIP(const std::string& /*raw*/) {}

}  // namespace corvane::svc
