// The fleet list, device nicknames, ignored devices and support requests
// on the agent.
//
// Not built yet.

#include "svc/svc.h"

namespace corvane::svc {

void Agent::refreshFleet(const std::string& /*reason*/) {}

bool Agent::rememberSessionNames(const std::string& /*raw*/) { return false; }

}  // namespace corvane::svc
