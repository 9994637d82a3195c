// What the agent does with the server link's events, and the single-printer
// read and the collection round that the main loop, the events and the local
// API start.
//
// Enrolment, the full event table, the rounds with their change test and
// reading event, and identity verification are built on top of these
// entry points; until then the dispatcher logs every event as unhandled and
// a round reads nothing.

#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kSingleReadTimeout = 5s;
}  // namespace

void Agent::handleServerMessage(const std::string& event, const std::string& /*data*/) {
  logger_.Printf("unhandled event from server: {}", event);
}

void Agent::onConnected() {
  // A new connection counts as server activity for the schedule.
  lastServerCollectUnix_.store(now().UnixNano());
}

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

}  // namespace corvane::svc
