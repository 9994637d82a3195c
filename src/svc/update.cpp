// Published updates: handing them to CorvaneUpdate.exe.
//
// Not built yet: every update reports the installer as missing.

#include "svc/svc.h"

namespace corvane::svc {

const base::Error errUpdaterMissing = base::New("CorvaneUpdate.exe não encontrado na pasta de instalação");

base::Error Agent::ApplyPublishedUpdate(const std::string& /*reason*/) { return errUpdaterMissing; }

void Agent::RepairInstallPermissions() {}

}  // namespace corvane::svc
