#include <fmt/format.h>

#include "base/text.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

// ---- logs tab ----

std::string App::formatLogRow(const api::LogEntry& e) {
  // The clock of the offset the agent stamped, not the tray's.
  int64_t secs = e.Timestamp.Unix() + e.Timestamp.OffsetSeconds();
  int64_t day = ((secs % 86400) + 86400) % 86400;
  return fmt::format("[{:02}:{:02}:{:02}] {} {}", day / 3600, day / 60 % 60, day % 60, e.Level, e.Message);
}

gui::WidgetPtr App::createLogsTab() {
  std::vector<gui::WidgetPtr> buttons;
  const std::pair<const char*, const char*> filters[] = {
      {"Todos", ""}, {"INFO", "INFO"}, {"WARN", "WARN"}, {"ERROR", "ERROR"}};
  for (const auto& [label, level] : filters) {
    buttons.push_back(gui::NewButton(label, [this, lv = std::string(level)] { filterLogs(lv); }));
  }
  w_.logList = gui::NewList(
      [this] {
        std::shared_lock l(mu_);
        return static_cast<int>(st_.logs.size());
      },
      [] {
        // A line longer than the window ends in "…" rather than at the edge.
        auto row = gui::NewLabel(std::string(62, ' '));
        row->SetEllipsis(true);
        return row;
      },
      [this](int i, const gui::WidgetPtr& w) {
        std::string text;
        {
          std::shared_lock l(mu_);
          if (i < 0 || i >= static_cast<int>(st_.logs.size())) return;
          text = formatLogRow(st_.logs[i]);
        }
        auto label = std::static_pointer_cast<gui::Label>(w);
        label->SetText(std::move(text));
        label->Refresh();
      });
  // A line cut at the window's edge is read whole by selecting it.
  w_.logLineLabel = gui::NewLabel("");
  w_.logLineLabel->SetWrap(true);
  w_.logLineBox = gui::NewVBox({gui::NewSeparator(), w_.logLineLabel});
  w_.logLineBox->Hide();
  w_.logList->SetOnSelected([this](int i) {
    std::string text;
    {
      std::shared_lock l(mu_);
      if (i < 0 || i >= static_cast<int>(st_.logs.size())) return;
      text = formatLogRow(st_.logs[i]);
    }
    w_.logLineLabel->SetText(std::move(text));
    w_.logLineBox->Show();
  });
  w_.logList->SetOnUnselected([this](int) { w_.logLineBox->Hide(); });
  return gui::NewBorder(gui::NewHBox(std::move(buttons)), w_.logLineBox, nullptr, nullptr, w_.logList);
}

void App::filterLogs(const std::string& level) {
  Go([this, level](const base::Context& ctx) {
    auto logs = client_->GetLogs(ctx, 200, level);
    if (!logs) {
      LogAt(logger_, fmt::format("registos indisponíveis: {}", logs.error().Message()));
      return;
    }
    {
      std::unique_lock l(mu_);
      st_.logs = std::move(*logs);
    }
    ui([this] {
      if (!w_.logList) return;
      // The rows now hold other lines: the one shown whole goes with its row.
      w_.logList->UnselectAll();
      if (w_.logLineBox) w_.logLineBox->Hide();
      w_.logList->Refresh();
    });
  });
}

// ---- start, stop, restart ----

namespace {

struct Outcome {
  const char* first;
  const char* failLog;
  const char* errTitle;
  const char* errText;
  const char* okLog;
  const char* okTitle;
  const char* okText;
};

constexpr Outcome kStart{"Starting service...",
                         "Failed to start service: {}",
                         "Erro ao Iniciar",
                         "Não foi possível iniciar o serviço:\n{}",
                         "Service started successfully",
                         "Serviço Iniciado",
                         "O serviço foi iniciado com sucesso."};
constexpr Outcome kStop{"Stopping service...",
                        "Failed to stop service: {}",
                        "Erro ao Parar",
                        "Não foi possível parar o serviço:\n{}",
                        "Service stopped successfully",
                        "Serviço Parado",
                        "O serviço foi parado com sucesso."};
constexpr Outcome kRestart{"Restarting service...",
                           "Failed to restart service: {}",
                           "Erro ao Reiniciar",
                           "Não foi possível reiniciar o serviço:\n{}",
                           "Service restarted successfully",
                           "Serviço Reiniciado",
                           "O serviço foi reiniciado com sucesso."};

}  // namespace

static void report(App& app, const Outcome& o, const base::Error& err) {
  if (err) {
    LogAt(app.logger(), fmt::format(fmt::runtime(o.failLog), err.Message()));
    std::string text = fmt::format(fmt::runtime(o.errText), err.Message());
    app.ui([&app, title = std::string(o.errTitle), text] { app.showError(title, text); });
    return;
  }
  LogAt(app.logger(), o.okLog);
  app.ui([&app, title = std::string(o.okTitle), text = std::string(o.okText)] { app.showInfo(title, text); });
}

void App::startService() {
  LogAt(logger_, kStart.first);
  Go([this](const base::Context& ctx) {
    auto err = control_->Start();
    if (ctx.Done()) return;  // the tray quit meanwhile
    report(*this, kStart, err);
  });
}

// Without the right to control the agent, a stop or a restart sends the
// agent nothing: a "/shutdown" that no stop follows would leave it running
// without its link or work. The controller refuses at once with its error.
void App::stopService() {
  LogAt(logger_, kStop.first);
  Go([this](const base::Context& ctx) {
    if (!control_->CanControl()) {
      report(*this, kStop, control_->Stop());
      return;
    }
    bool online = state().serviceOnline;
    if (online) {
      if (auto err = client_->Shutdown(ctx)) LogAt(logger_, fmt::format("API shutdown failed: {}", err.Message()));
      if (sleep(ctx, opts_.ShutdownWait)) return;
    }
    if (control_->IsRunning()) {
      auto err = control_->Stop();
      if (ctx.Done()) return;  // the tray quit meanwhile
      if (err) {
        report(*this, kStop, err);
        return;
      }
    }
    report(*this, kStop, {});
  });
}

void App::restartService() {
  LogAt(logger_, kRestart.first);
  Go([this](const base::Context& ctx) {
    if (!control_->CanControl()) {
      report(*this, kRestart, control_->Restart());
      return;
    }
    if (state().serviceOnline) {
      (void)client_->Shutdown(ctx);
      if (sleep(ctx, opts_.ShutdownWait)) return;
    }
    auto err = control_->Restart();
    if (ctx.Done()) return;
    report(*this, kRestart, err);
  });
}

// ---- fleet and rows ----

void App::refreshFleet(const base::Context& ctx, bool force) {
  base::Time fetched;
  {
    std::shared_lock l(mu_);
    fetched = st_.fleetFetchedAt;
  }
  if (!force && !fetched.IsZero() && Sub(now(), fetched) < opts_.FleetMaxAge) return;
  auto f = client_->GetFleet(ctx);
  if (!f) {
    LogAt(logger_, fmt::format("fleet: não foi possível obter a lista de dispositivos: {}", f.error().Message()));
    return;
  }
  std::unique_lock l(mu_);
  st_.fleet = std::move(*f);
  st_.fleetFetchedAt = now();
}

App::FleetSnapshot App::fleetSnapshot() {
  std::shared_lock l(mu_);
  FleetSnapshot s;
  s.printers = st_.printers;
  if (st_.fleet) {
    if (st_.fleet->Devices) s.devices = *st_.fleet->Devices;
    s.collector = st_.fleet->Collector;
  }
  if (st_.status && st_.status->Collector) s.collector = true;
  return s;
}

void App::rebuildPrinterRows() {
  FleetSnapshot s = fleetSnapshot();
  auto rows = traycore::MergePrinters(s.printers, fleetDevices(s));
  std::string statusText = traycore::CollectorStatusText(s.collector);
  {
    std::unique_lock l(rowsMu_);
    // Most polls bring the same list: then the list on screen stays as it is.
    if (rows == printerRows_ && statusText == printerStatusText_) return;
    printerRows_ = std::move(rows);
    printerStatusText_ = std::move(statusText);
  }
  ui([this] { refreshPrinterList(); });
}

int App::printerRowCount() {
  std::shared_lock l(rowsMu_);
  return static_cast<int>(printerRows_.size());
}

std::pair<traycore::Row, bool> App::printerRowAt(int index) {
  std::shared_lock l(rowsMu_);
  if (index < 0 || index >= static_cast<int>(printerRows_.size())) return {traycore::Row{}, false};
  return {printerRows_[index], true};
}

std::string App::printerStatusText() {
  std::shared_lock l(rowsMu_);
  return printerStatusText_;
}

void App::applyLocalNickname(const std::string& deviceId, const std::string& nickname) {
  std::string id(base::TrimSpace(deviceId));
  if (id.empty()) return;
  std::string nick(base::TrimSpace(nickname));
  {
    std::unique_lock l(mu_);
    if (st_.fleet && st_.fleet->Devices) {
      for (auto& d : *st_.fleet->Devices) {
        if (d.DeviceID != id) continue;
        if (nick.empty()) {
          d.Nickname.reset();
        } else {
          d.Nickname = nick;
        }
        break;
      }
    }
  }
  rebuildPrinterRows();
}

}  // namespace corvane::trayapp
