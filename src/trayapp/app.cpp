#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.h"

#include "base/text.h"
#include "platform/names.h"
#include "platform/process.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

using namespace std::chrono_literals;

gui::AppInfo TrayAppInfo() {
  return gui::AppInfo{"com.varnholt.corvane.tray", "CorvaneTray", "2.4.7", 1, gui::DefaultIconPNG()};
}

namespace {

base::Error xdgOpen(const std::string& target) {
  auto pid = platform::StartDetached(platform::Command{"xdg-open", {target}, ""});
  if (!pid) return pid.error();
  return {};
}

}  // namespace

std::unique_ptr<App> App::New(std::string trayVersion, std::string serverUrl, base::Logger logger, Options opts) {
  return std::unique_ptr<App>(
      new App(std::move(trayVersion), std::move(serverUrl), std::move(logger), std::move(opts)));
}

App::App(std::string trayVersion, std::string serverUrl, base::Logger logger, Options opts)
    : opts_(std::move(opts)), logger_(std::move(logger)), serverURL_(std::move(serverUrl)) {
  client_ = std::make_unique<api::Client>(
      opts_.APIBaseURL.empty() ? std::string(api::kDefaultBaseURL) : opts_.APIBaseURL, 5s);
  st_.trayVersion = std::move(trayVersion);
  if (opts_.ConfigDir.empty()) opts_.ConfigDir = base::DirOf(getConfigPath());
  if (!opts_.NewGUIApp) opts_.NewGUIApp = [](gui::AppInfo info) { return gui::NewApp(std::move(info)); };
  if (!opts_.Sleep) opts_.Sleep = [](const base::Context& ctx, base::Duration d) { return base::SleepCtx(ctx, d); };
  if (!opts_.Now) opts_.Now = [] { return base::Time::Now(); };
  if (!opts_.Clock) opts_.Clock = [] { return base::Clock::now(); };
  if (!opts_.FolderOpener) opts_.FolderOpener = xdgOpen;
  if (!opts_.BrowserOpener) opts_.BrowserOpener = xdgOpen;
  if (!opts_.LoadConfig) {
    opts_.LoadConfig = [](const std::string& dir) { return trayapp::LoadConfig(dir + "/config.json"); };
  }
  setPageHooks(opts_.hooks);
  control_ = opts_.Control;
  if (!control_) {
    base::Logger log = logger_;
    // The controller's own client: it may outlive this App in a task.
    auto probe = std::make_shared<api::Client>(
        opts_.APIBaseURL.empty() ? std::string(api::kDefaultBaseURL) : opts_.APIBaseURL, 2s);
    corvanewinsvc::Machine machine;
    machine.agentAnswers = [probe] { return static_cast<bool>(probe->GetStatus(base::Context::Background())); };
    std::shared_ptr<corvanewinsvc::ServiceController> ctrl =
        corvanewinsvc::NewServiceController([log](std::string_view line) { LogAt(log, line); }, std::move(machine));
    control_ = WrapController(std::move(ctrl), ctx_);
  }
  if (!opts_.UpdateEnv.agentVersion) {
    auto probe = std::make_shared<api::Client>(
        opts_.APIBaseURL.empty() ? std::string(api::kDefaultBaseURL) : opts_.APIBaseURL, 2s);
    opts_.UpdateEnv.agentVersion = [probe](const base::Context& ctx) -> base::Result<std::string> {
      auto s = probe->GetStatus(ctx);
      if (!s) return s.error();
      return s->Version;
    };
  }
  base::Logger log = logger_;
  updater_ = NewUpdater(
      serverURL_, "", control_, [log](std::string_view line) { LogAt(log, line); }, opts_.UpdateEnv);
  if (!opts_.hooks.CheckForUpdate) opts_.hooks.CheckForUpdate = [](App& a) { a.checkUpdate(); };
  if (!opts_.hooks.HandleUpdateInfo) {
    opts_.hooks.HandleUpdateInfo = [](App& a, const api::UpdateInfo& u) { a.handleUpdatePoll(u); };
  }
  if (!opts_.hooks.UpdateProgress) {
    opts_.hooks.UpdateProgress = [](App& a, const base::Context& ctx) { a.handleUpdateProgress(ctx); };
  }
}

App::~App() { StopTasks(); }

base::Error App::sleep(const base::Context& ctx, base::Duration d) const { return opts_.Sleep(ctx, d); }
base::Time App::now() const { return opts_.Now(); }

App::State App::state() const {
  std::shared_lock l(mu_);
  return st_;
}

void App::withState(const std::function<void(State&)>& fn) {
  std::unique_lock l(mu_);
  fn(st_);
}

// ---- tasks ----

void App::Go(std::function<void(const base::Context&)> fn) {
  if (ctx_.Done()) return;
  std::lock_guard l(tasksMu_);
  // Reap the ones that have ended; joining them is immediate.
  tasks_.remove_if([](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{std::thread([fn = std::move(fn), ctx = ctx_, done] {
                            fn(ctx);
                            done->store(true);
                          }),
                          done});
  } catch (const std::system_error& e) {
    LogAt(logger_, fmt::format("tarefa não iniciada: {}", e.what()));
  }
}

void App::WaitTasks() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard l(tasksMu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    // Tasks these start meanwhile come in the next batch.
    for (auto& t : batch) t.thread.join();
  }
}

void App::StopTasks() {
  ctx_.Cancel();
  for (auto& t : loops_) t.join();
  loops_.clear();
  WaitTasks();
}

// ---- UI thread ----

void App::ui(std::function<void()> fn) {
  if (!guiApp_) {
    fn();
    return;
  }
  guiApp_->ui(std::move(fn));
}

bool App::uiWait(std::function<void()> fn) {
  if (!guiApp_) {
    fn();
    return true;
  }
  return guiApp_->uiWait(std::move(fn));
}

void App::ensureDialogParent() {
  if (mainWindow_) mainWindow_->Show();
}

void App::showInfo(const std::string& title, const std::string& text) {
  ensureDialogParent();
  gui::ShowInformation(title, text, mainWindow_);
}

gui::WidgetPtr App::errorContent(const std::string& text) {
  auto l = gui::NewLabel(text);
  l->SetWrap(true);
  l->SetImportance(gui::Importance::Danger);
  return gui::NewPadded(l);
}

void App::showError(const std::string& title, const std::string& text) {
  ensureDialogParent();
  gui::NewCustom(title, "Fechar", errorContent(text), mainWindow_)->Show();
}

// ---- Run ----

void App::alignVersion() {
  std::string meta(base::TrimSpace(guiApp_->Info().Version));
  if (meta.empty()) return;
  std::string old;
  {
    std::unique_lock l(mu_);
    std::string cur(base::TrimSpace(st_.trayVersion));
    if (cur != "dev" && !cur.empty()) return;
    old = st_.trayVersion;
    st_.trayVersion = meta;
  }
  LogAt(logger_,
        fmt::format("versão da bandeja tirada dos metadados da aplicação: \"{}\" em vez de \"{}\"", meta, old));
}

void App::Build() {
  guiApp_ = opts_.NewGUIApp(TrayAppInfo());
  guiApp_->SetIcon(gui::DefaultIconPNG());
  alignVersion();

  mainWindow_ = guiApp_->NewWindow("Corvane");
  mainWindow_->SetContent(createMainContent());
  mainWindow_->Resize(700, 500);
  gui::Desktop* desk = guiApp_->GetDesktop();
  if (desk) {
    mainWindow_->SetCloseIntercept([w = std::weak_ptr<gui::Window>(mainWindow_)] {
      if (auto win = w.lock()) win->Hide();
    });
    setupSystemTray(desk);
  } else {
    // Without a notification area the window is the only way in: it shows
    // at start, and closing it quits.
    mainWindow_->SetCloseIntercept([a = std::weak_ptr<gui::App>(guiApp_)] {
      if (auto app = a.lock()) app->Quit();
    });
    mainWindow_->Show();
  }

  if (opts_.hooks.NeedsConfiguration && opts_.hooks.OpenWizard && opts_.hooks.NeedsConfiguration(*this)) {
    opts_.hooks.OpenWizard(*this, [this](std::optional<std::string> machine) {
      if (machine) {
        LogAt(logger_, fmt::format("Configuration saved: {}", *machine));
        restartService();
      } else {
        LogAt(logger_, "Configuration cancelled");
      }
    });
  }
}

void App::Run() {
  Build();
  base::Context ctx = ctx_;
  loops_.emplace_back([this, ctx] { pollService(ctx); });
  if (opts_.hooks.UpdateProgress) {
    loops_.emplace_back([this, ctx] { opts_.hooks.UpdateProgress(*this, ctx); });
  }
  guiApp_->Run();
  StopTasks();
}

// ---- poll ----

void App::pollService(const base::Context& ctx) {
  // A ticker from the start time, so that a slow cycle (a silent agent holds
  // one for the client's 5 s) does not stretch the period. A cycle that
  // overran is followed by the next one at once and the ticks it missed are
  // dropped, as Go's ticker does.
  const base::Duration period = opts_.PollInterval;
  auto next = monotonicNow();
  for (;;) {
    updateFromService(ctx);
    next += period;
    const auto at = monotonicNow();
    if (at < next) {
      if (sleep(ctx, next - at)) return;
    } else {
      if (ctx.Done()) return;
      if (period > base::Duration::zero()) next += (at - next) / period * period;
    }
  }
}

void App::updateFromService(const base::Context& ctx) {
  auto status = client_->GetStatus(ctx);
  if (!status) {
    std::unique_lock l(mu_);
    st_.serviceOnline = false;
  } else {
    bool identityChanged = false;
    {
      std::unique_lock l(mu_);
      st_.serviceOnline = true;
      const auto& old = st_.status;
      identityChanged = !old || old->CustomerName != status->CustomerName || old->CompanyName != status->CompanyName ||
                        old->DisplayName != status->DisplayName;
      st_.status = *status;
      if (!status->Version.empty()) st_.serviceVersion = status->Version;
    }
    updater_->SetCurrentVersion(status->Version);
    if (identityChanged) {
      ui([this, s = *status] { rebuildSettings(s); });
    }
    if (auto m = client_->GetMachineInfo(ctx)) {
      std::unique_lock l(mu_);
      st_.machineInfo = *m;
    }
    if (auto p = client_->GetPrinters(ctx)) {
      std::unique_lock l(mu_);
      st_.printers = std::move(*p);
    }
    refreshFleet(ctx, false);
    rebuildPrinterRows();
    if (auto u = client_->GetUpdateInfo(ctx)) {
      if (opts_.hooks.HandleUpdateInfo) {
        opts_.hooks.HandleUpdateInfo(*this, *u);
      } else {
        std::unique_lock l(mu_);
        st_.updateInfo = *u;
      }
    }
    if (auto s = client_->GetScanStatus(ctx)) {
      bool startWatcher = false;
      {
        std::unique_lock l(mu_);
        st_.scanStatus = *s;
        if (s->Running && !st_.scanWatching && opts_.hooks.WatchScan) {
          st_.scanWatching = true;
          startWatcher = true;
        }
      }
      if (startWatcher) Go([this](const base::Context& c) { opts_.hooks.WatchScan(*this, c); });
    }
  }
  updateUI();
}

void App::scanWatchEnded() {
  std::unique_lock l(mu_);
  st_.scanWatching = false;
}

void App::updateUI() {
  std::string statusLine, identity, footer, scanText, localIP;
  bool scanning = false, online = false;
  {
    std::shared_lock l(mu_);
    if (!st_.serviceOnline) {
      statusLine = "Serviço parado";
    } else if (st_.status && st_.status->Connected) {
      statusLine = "Ligado ao servidor";
    } else {
      statusLine = "Sem ligação ao servidor";
    }
    if (!st_.updateNotice.empty()) statusLine += " · " + st_.updateNotice;
    identity = traycore::IdentityText(st_.status, st_.machineInfo ? st_.machineInfo->Hostname : "");
    footer = fmt::format("Serviço v{} · bandeja v{}", st_.serviceVersion.empty() ? "…" : st_.serviceVersion,
                         st_.trayVersion);
    scanText = traycore::ScanStatusText(st_.scanStatus, now());
    scanning = st_.scanStatus && st_.scanStatus->Running;
    online = st_.serviceOnline;
    if (st_.machineInfo) localIP = st_.machineInfo->LocalIP;
  }
  int rows = printerRowCount();
  bool running = control_->IsRunning();
  ui([=, this] {
    if (!w_.statusLabel) return;
    w_.statusLabel->SetText(statusLine);
    if (online) {
      w_.ipLabel->SetText("IP: " + localIP);
      w_.printerCountLabel->SetText(fmt::format("Impressoras: {}", rows));
    } else {
      w_.ipLabel->SetText("IP: —");
      w_.printerCountLabel->SetText("Impressoras: —");
    }
    w_.identityLabel->SetText(identity);
    if (mainWindow_) mainWindow_->SetTitle(identity == "Corvane" ? "Corvane" : "Corvane — " + identity);
    if (w_.headerTitleLabel) w_.headerTitleLabel->SetText(footer);
    refreshAboutLabels();
    refreshPrinterList();
    applyScanStatus(scanText, scanning);
    syncTrayMenuActionsFor(running);
  });
}

void App::applyScanStatus(const std::string& text, bool running) {
  if (w_.scanStatusLabel) {
    w_.scanStatusLabel->SetText(text);
    if (text.empty()) {
      w_.scanStatusLabel->Hide();
    } else {
      w_.scanStatusLabel->Show();
    }
  }
  if (w_.scanBtn) {
    if (running) {
      w_.scanBtn->SetText("Varrendo…");
      w_.scanBtn->Disable();
    } else {
      w_.scanBtn->SetText("Varrer a rede");
      w_.scanBtn->Enable();
    }
  }
}

void App::syncVersionAfterUpdate(const std::string& version) {
  if (!version.empty()) {
    std::unique_lock l(mu_);
    st_.serviceVersion = version;
  }
  updater_->SetCurrentVersion(version);
  if (sleep(ctx_, 1500ms)) return;
  if (auto s = client_->GetStatus(ctx_); s && !s->Version.empty()) {
    {
      std::unique_lock l(mu_);
      st_.serviceVersion = s->Version;
    }
    updater_->SetCurrentVersion(s->Version);
  }
  std::string footer = formatHeaderTitle();
  ui([this, footer] {
    if (w_.headerTitleLabel) w_.headerTitleLabel->SetText(footer);
    refreshAboutLabels();
  });
}

std::string App::formatHeaderTitle() {
  std::shared_lock l(mu_);
  return fmt::format("Serviço v{} · bandeja v{}", st_.serviceVersion.empty() ? "…" : st_.serviceVersion,
                     st_.trayVersion);
}

// ---- the agent's controller ----

namespace {

class Wrapped : public AgentControl {
 public:
  Wrapped(std::shared_ptr<corvanewinsvc::ServiceController> c, base::Context cancel)
      : c_(std::move(c)), cancel_(std::move(cancel)) {}
  bool IsRunning() const override { return c_->IsRunning(); }
  base::Error Start() const override { return c_->Start(cancel_); }
  base::Error Stop() const override { return c_->Stop(cancel_); }
  base::Error Restart() const override { return c_->Restart(cancel_); }
  std::string ModeText() const override { return c_->ModeString(); }
  bool CanControl() const override { return c_->CanControl(); }
  std::string ServiceDir() const override { return c_->GetServiceDir(); }
  corvanewinsvc::ServiceMode Mode() const override { return c_->Mode(); }
  std::string TrayExecutablePath() const override { return c_->GetTrayExecutablePath(); }

 private:
  std::shared_ptr<corvanewinsvc::ServiceController> c_;
  base::Context cancel_;
};

}  // namespace

std::shared_ptr<AgentControl> WrapController(std::shared_ptr<corvanewinsvc::ServiceController> ctrl,
                                             base::Context cancel) {
  return std::make_shared<Wrapped>(std::move(ctrl), std::move(cancel));
}

}  // namespace corvane::trayapp
