#pragma once

// The agent's side of the local API for the tray's tests: a DataProvider
// whose answers the test scripts, behind the real api::Server. Header-only.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"

namespace corvane::testing {

// The agent's side of the local API, answering what the test scripts.
class ScriptedProvider : public api::DataProvider {
 public:
  std::mutex mu;
  api::Status status;
  std::vector<api::Printer> printers;
  api::MachineInfo machine;
  api::UpdateInfo update;
  api::ScanStatus scan;
  api::FleetInfo fleet;
  std::vector<api::LogEntry> logs;
  std::vector<std::string> calls;
  // While set, GET /status waits for it to end (at most 20 s).
  std::optional<base::Context> holdStatus;

  void note(std::string c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
  int Count(const std::string& c) {
    auto all = Calls();
    return static_cast<int>(std::count(all.begin(), all.end(), c));
  }

  base::Result<api::AddPrinterResult> AddPrinter(const base::Context&, const std::string&) override {
    return api::AddPrinterResult{};
  }
  base::Error ApplyUpdate() override { return {}; }
  bool ForgetPrinter(const std::string&) override { return true; }
  api::FleetInfo GetFleet() override {
    note("GetFleet");
    std::lock_guard l(mu);
    return fleet;
  }
  std::vector<api::LogEntry> GetLogs(int64_t lines, const std::string& level) override {
    note("GetLogs " + std::to_string(lines) + " " + level);
    std::lock_guard l(mu);
    return logs;
  }
  api::MachineInfo GetMachineInfo() override {
    std::lock_guard l(mu);
    return machine;
  }
  std::vector<api::Printer> GetPrinters() override {
    std::lock_guard l(mu);
    return printers;
  }
  api::ScanStatus GetScanStatus() override {
    std::lock_guard l(mu);
    return scan;
  }
  api::Status GetStatus() override {
    note("GetStatus");
    std::optional<base::Context> hold;
    {
      std::lock_guard l(mu);
      hold = holdStatus;
    }
    if (hold) hold->WaitFor(std::chrono::seconds(20));
    std::lock_guard l(mu);
    return status;
  }
  api::UpdateInfo GetUpdateInfo() override {
    std::lock_guard l(mu);
    return update;
  }
  base::Error IgnoreDevice(const std::string&) override { return {}; }
  bool IsCollector() override { return false; }
  api::SupportOutcome RequestSupport(const api::SupportRequestBody&) override { return {}; }
  base::Result<nlohmann::ordered_json> RunLocalAction(const base::Context&, const api::LocalActionRequest&) override {
    return nlohmann::ordered_json();
  }
  base::Error SetDeviceNickname(const std::string&, const std::string&) override { return {}; }
  void Shutdown() override { note("Shutdown"); }
  base::Error TriggerScan() override { return {}; }
};

}  // namespace corvane::testing
