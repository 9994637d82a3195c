// What the agent does with the server link's events: enrolment on every
// connection and the dispatcher of the received events.
//
// Until enrolment and the event table are built, the dispatcher logs every
// event as unhandled.

#include "svc/svc.h"

namespace corvane::svc {

using namespace std::chrono_literals;

void Agent::handleServerMessage(const std::string& event, const std::string& /*data*/) {
  logger_.Printf("unhandled event from server: {}", event);
}

void Agent::onConnected() {
  // A new connection counts as server activity for the schedule.
  lastServerCollectUnix_.store(now().UnixNano());
}

void Agent::refreshCatalog(const std::string& /*reason*/) {}

}  // namespace corvane::svc
