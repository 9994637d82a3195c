// The local API's view of the agent. The operations the agent core already
// has pass straight through; the others answer empty (reads) or with
// errNotBuilt (changes) until the agent grows them.

#include "svc/svc.h"

namespace corvane::svc {

namespace {
const base::Error errNotBuilt = base::New("operação ainda não disponível neste agente");
}  // namespace

base::Result<api::AddPrinterResult> APIProvider::AddPrinter(const base::Context& ctx, const std::string& ip) {
  return agent_->AddPrinterByIP(ctx, ip);
}

bool APIProvider::ForgetPrinter(const std::string& ip) { return agent_->ForgetPrinterLocal(ip); }

api::MachineInfo APIProvider::GetMachineInfo() { return agent_->GetMachineInfo(); }

api::ScanStatus APIProvider::GetScanStatus() { return agent_->ScanStatus(); }

bool APIProvider::IsCollector() { return agent_->isCollector_.load(); }

void APIProvider::Shutdown() {
  agent_->logger_.Print("API: shutdown requested");
  agent_->closeStopCh();
  if (agent_->client_) agent_->client_->Stop();
}

base::Error APIProvider::ApplyUpdate() { return errNotBuilt; }
api::FleetInfo APIProvider::GetFleet() { return {}; }
std::vector<api::LogEntry> APIProvider::GetLogs(int64_t, const std::string&) { return {}; }
std::vector<api::Printer> APIProvider::GetPrinters() { return {}; }
api::Status APIProvider::GetStatus() { return {}; }
api::UpdateInfo APIProvider::GetUpdateInfo() { return {}; }
base::Error APIProvider::IgnoreDevice(const std::string&) { return errNotBuilt; }
api::SupportOutcome APIProvider::RequestSupport(const api::SupportRequestBody&) {
  return {api::SupportResult{.Message = errNotBuilt.Message()}, errNotBuilt};
}
base::Result<nlohmann::ordered_json> APIProvider::RunLocalAction(const base::Context&, const api::LocalActionRequest&) {
  return errNotBuilt;
}
base::Error APIProvider::SetDeviceNickname(const std::string&, const std::string&) { return errNotBuilt; }
base::Error APIProvider::TriggerScan() { return errNotBuilt; }

void APIProvider::SetUpdateInfo(const std::string&, const std::string&, const std::string&) {}
void APIProvider::SetUpdateState(const std::string&, const std::string&) {}

}  // namespace corvane::svc
