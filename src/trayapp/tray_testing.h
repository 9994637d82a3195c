#pragma once

// What the tray's tests share: the agent's controller as a test scripts it
// and a built tray against the agent's local API server. Header-only.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "gui/driver.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp::testbed {

// The agent's controller as a test scripts it: Start, Stop and Restart are
// recorded and answer with their scripted errors. The agent runs as a user
// process from /opt/Corvane unless the test says otherwise.
class ScriptedControl : public AgentControl {
 public:
  mutable std::mutex mu;
  bool running = true;                        // guarded by mu
  bool stopWorks = false;                     // guarded by mu: a Stop without error also ends the agent
  bool canControl = true;                     // guarded by mu
  base::Error startErr, stopErr, restartErr;  // guarded by mu
  mutable std::vector<std::string> calls;     // guarded by mu
  // Set before the tray or the updater starts.
  corvanewinsvc::ServiceMode mode = corvanewinsvc::ServiceMode::Process;
  std::string dir = "/opt/Corvane";
  std::string trayExe;

  void Set(bool r) {
    std::lock_guard l(mu);
    running = r;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu);
    return calls;
  }
  bool IsRunning() const override {
    std::lock_guard l(mu);
    return running;
  }
  base::Error Start() const override {
    std::lock_guard l(mu);
    calls.push_back("Start");
    return startErr;
  }
  base::Error Stop() const override {
    std::lock_guard l(mu);
    calls.push_back("Stop");
    if (stopErr) return stopErr;
    if (stopWorks) const_cast<ScriptedControl*>(this)->running = false;
    return {};
  }
  base::Error Restart() const override {
    std::lock_guard l(mu);
    calls.push_back("Restart");
    return restartErr;
  }
  std::string ModeText() const override { return "User (Processo)"; }
  bool CanControl() const override {
    std::lock_guard l(mu);
    return canControl;
  }
  std::string ServiceDir() const override { return dir; }
  corvanewinsvc::ServiceMode Mode() const override { return mode; }
  std::string TrayExecutablePath() const override { return trayExe; }
};

// A built tray and its driver against the agent's local API server. A bed
// that derives from it calls End() first in its own destructor, so that the
// tray's tasks stop before the state its hooks use goes.
struct TrayBed {
  std::unique_ptr<api::Server> server;
  std::unique_ptr<App> app;
  std::unique_ptr<gui::Driver> d;

  ~TrayBed() { End(); }
  void End() {
    if (app) app->StopTasks();
    app.reset();
    if (server) server->Stop();
    d.reset();
  }
  // One poll of the agent, drawn.
  void Cycle() {
    app->updateFromService(base::Context::Background());
    d->Pump();
  }
  // Waits for the tray's tasks and draws what they left.
  void Settle() {
    app->WaitTasks();
    d->Pump();
  }
};

}  // namespace corvane::trayapp::testbed
