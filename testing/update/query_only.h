#pragma once

// A service manager seen by an account that may only ask about services:
// every call goes to the wrapped one, but Rights() is Query. Lets a test
// play the installer started without administrator rights beside an
// installed service, on the emulated registry.

#include <memory>
#include <string>

#include "platform/service.h"

namespace corvane::testing {

class QueryOnlyServices : public platform::ServiceManager {
 public:
  explicit QueryOnlyServices(std::shared_ptr<platform::ServiceManager> m) : m_(std::move(m)) {}
  base::Error Install(const platform::ServiceConfig& c) override { return m_->Install(c); }
  base::Error Uninstall(const std::string& n) override { return m_->Uninstall(n); }
  base::Error Start(const std::string& n) override { return m_->Start(n); }
  base::Error Stop(const std::string& n, base::Duration w, const base::Context& ctx = {}) override {
    return m_->Stop(n, w, ctx);
  }
  base::Result<platform::ServiceState> State(const std::string& n) const override { return m_->State(n); }
  platform::ServiceRights Rights() const override { return platform::ServiceRights::Query; }
  bool RunningAsService(const std::string& n) const override { return m_->RunningAsService(n); }
  std::string StopScript(const std::string& n) const override { return m_->StopScript(n); }
  std::string StartScript(const std::string& n) const override { return m_->StartScript(n); }

 private:
  std::shared_ptr<platform::ServiceManager> m_;
};

}  // namespace corvane::testing
