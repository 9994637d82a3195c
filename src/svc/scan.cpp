// Network scans and the server's commands.
//
// Not built yet: a scan claimed here ends at once.

#include "svc/svc.h"

namespace corvane::svc {

void Agent::runScanFrom(const std::string& source, bool collectAfter) {
  if (tryStartScan(source, now())) return;
  runScanWith(collectAfter);
}

void Agent::runScanWith(bool /*collectAfter*/) { finishScan(now(), ""); }

void Agent::handleCommand(const std::string& /*raw*/) {}

}  // namespace corvane::svc
