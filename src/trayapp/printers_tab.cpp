// The "Impressoras" tab: refreshing, scanning and adding by address, the
// list of rows, and the hooks that lead the App to its pages.

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

using namespace std::chrono_literals;

void setPageHooks(Hooks& hooks) {
  if (!hooks.NeedsConfiguration)
    hooks.NeedsConfiguration = [](App& app) { return NeedsConfiguration(app.configPath()); };
  if (!hooks.OpenWizard) {
    hooks.OpenWizard = [](App& app, std::function<void(std::optional<std::string>)> done) {
      ShowSetupWizard(
          *app.guiApp(), app.configPath(),
          [done](std::optional<WizardResult> r) {
            done(r ? std::optional<std::string>(r->DisplayName) : std::nullopt);
          },
          [&app](std::string_view line) { LogAt(app.logger(), line); });
    };
  }
  if (!hooks.OpenSupportPage) {
    hooks.OpenSupportPage = [](App& app, const std::string& deviceId) { app.showSupportPage(deviceId); };
  }
  if (!hooks.WatchScan) hooks.WatchScan = [](App& app, const base::Context& ctx) { app.watchScan(ctx); };
}

namespace {

gui::Importance statusImportance(const std::string& status) {
  if (status == "OK") return gui::Importance::Success;
  if (status == "Off") return gui::Importance::Danger;
  if (status == "Nova") return gui::Importance::High;
  return gui::Importance::Medium;
}

}  // namespace

gui::WidgetPtr App::createPrintersTab() {
  w_.scanBtn = gui::NewButtonWithIcon("Varrer a rede", gui::Icon::Search, [this] { triggerScan(); });
  auto buttons = gui::NewHBox({
      gui::NewButtonWithIcon("Atualizar", gui::Icon::Refresh, [this] { refreshPrinters(); }),
      w_.scanBtn,
      gui::NewButtonWithIcon("Adicionar por IP", gui::Icon::Add, [this] { addPrinterByIP(); }),
  });
  std::string collector = printerStatusText();
  w_.printerStatusLabel = gui::NewLabel(collector.empty() ? traycore::CollectorStatusText(false) : collector);
  w_.scanStatusLabel = gui::NewLabel("");
  w_.scanStatusLabel->SetWrap(true);
  w_.scanStatusLabel->Hide();

  w_.printerList = gui::NewList([this] { return printerRowCount(); }, newPrinterRowTemplate,
                                [this](int i, const gui::WidgetPtr& t) { updatePrinterRow(i, t); });
  // No row stays selected: a tap opens the page.
  w_.printerList->SetOnSelected([this](int i) {
    w_.printerList->Unselect(i);
    openPrinterRow(i);
  });
  w_.printerEmptyLabel = gui::NewLabel("Nenhuma impressora ainda. Use \"Varrer a rede\" ou \"Adicionar por IP\".");
  w_.printerEmptyLabel->SetWrap(true);
  if (printerRowCount() > 0) w_.printerEmptyLabel->Hide();

  auto top = gui::NewVBox({buttons, w_.printerStatusLabel, w_.scanStatusLabel, gui::NewSeparator()});
  return gui::NewBorder(top, nullptr, nullptr, nullptr, gui::NewStack({w_.printerEmptyLabel, w_.printerList}));
}

void App::refreshPrinterList() {
  if (opts_.hooks.RefreshPrinterList) {
    opts_.hooks.RefreshPrinterList(*this);
    return;
  }
  std::string text;
  int rows = 0;
  {
    std::shared_lock l(rowsMu_);
    text = printerStatusText_;
    rows = static_cast<int>(printerRows_.size());
  }
  if (w_.printerStatusLabel && !text.empty()) w_.printerStatusLabel->SetText(text);
  if (w_.printerEmptyLabel) {
    if (rows > 0) {
      w_.printerEmptyLabel->Hide();
    } else {
      w_.printerEmptyLabel->Show();
    }
  }
  if (w_.printerList) w_.printerList->Refresh();
}

gui::WidgetPtr App::newPrinterRowTemplate() {
  auto status = gui::NewLabel("—");
  // Every row's title starts at the same x, whatever its status says.
  status->SetWidthOf({"OK", "Off", "?", "Nova", "—"});
  auto title = gui::NewLabel("Impressora");
  title->SetBold(true);
  title->SetEllipsis(true);
  auto subtitle = gui::NewLabel("ip · modelo · série");
  subtitle->SetEllipsis(true);
  auto open = gui::NewButtonWithIcon("Abrir", gui::Icon::Forward, nullptr);
  open->SetImportance(gui::Importance::Low);
  open->SetIconPlacement(gui::IconPlacement::Trailing);
  return gui::NewBorder(nullptr, nullptr, status, open, gui::NewVBox({title, subtitle}));
}

std::optional<App::PrinterRowParts> App::printerRowParts(const gui::WidgetPtr& tmpl) {
  auto border = std::dynamic_pointer_cast<gui::Border>(tmpl);
  if (!border) return std::nullopt;
  auto centre = std::dynamic_pointer_cast<gui::Box>(border->Centre());
  if (!centre) return std::nullopt;
  auto kids = centre->Children();
  if (kids.size() < 2) return std::nullopt;
  PrinterRowParts p{std::dynamic_pointer_cast<gui::Label>(border->Left()),
                    std::dynamic_pointer_cast<gui::Label>(kids[0]), std::dynamic_pointer_cast<gui::Label>(kids[1]),
                    std::dynamic_pointer_cast<gui::Button>(border->Right())};
  if (!p.status || !p.title || !p.subtitle || !p.open) return std::nullopt;
  return p;
}

void App::updatePrinterRow(int index, const gui::WidgetPtr& tmpl) {
  auto parts = printerRowParts(tmpl);
  if (!parts) return;
  auto [row, ok] = printerRowAt(index);
  if (!ok) {
    parts->status->SetText("");
    parts->title->SetText("");
    parts->subtitle->SetText("");
    parts->open->SetOnTapped(nullptr);
    return;
  }
  parts->status->SetImportance(statusImportance(row.Status));
  parts->status->SetText(row.Status);
  parts->title->SetText(row.Title);
  parts->subtitle->SetText(row.Subtitle);
  parts->open->SetOnTapped([this, index] { openPrinterRow(index); });
}

void App::openPrinterRow(int index) {
  auto [row, ok] = printerRowAt(index);
  if (ok) showPrinterPage(row);
}

namespace {

// GET /printers into the state (a failure keeps the last list), the fleet
// forced, the rows rebuilt.
void reloadPrinters(App& app, const base::Context& ctx) {
  if (auto p = app.client().GetPrinters(ctx)) app.withState([&](App::State& s) { s.printers = std::move(*p); });
  app.refreshFleet(ctx, true);
  app.rebuildPrinterRows();
}

}  // namespace

void App::refreshPrinters() {
  Go([this](const base::Context& ctx) {
    reloadPrinters(*this, ctx);
    updateUI();
  });
}

void App::triggerScan() {
  applyScanStatus("A pedir a varredura…", true);
  Go([this](const base::Context& ctx) { requestScan(ctx); });
}

void App::requestScan(const base::Context& ctx) {
  if (auto err = client_->TriggerScan(ctx); err && err.Message().find("em curso") == std::string::npos) {
    LogAt(logger_, fmt::format("varredura não iniciada: {}", err.Message()));
    ui([this, text = err.Message()] { showError("Varredura", "Não foi possível iniciar a varredura:\n" + text); });
    updateUI();
    return;
  }
  bool mine = false;
  {
    std::unique_lock l(mu_);
    if (!st_.scanWatching) st_.scanWatching = mine = true;
  }
  if (mine) watchScan(ctx);
}

void App::watchScan(const base::Context& ctx) {
  struct Ended {
    App& app;
    ~Ended() { app.scanWatchEnded(); }
  } ended{*this};
  for (;;) {
    auto s = client_->GetScanStatus(ctx);
    if (!s) {
      LogAt(logger_, fmt::format("estado da varredura indisponível: {}", s.error().Message()));
      updateUI();
      return;
    }
    bool running = s->Running;
    {
      std::unique_lock l(mu_);
      st_.scanStatus = std::move(*s);
    }
    if (!running) {
      reloadPrinters(*this, ctx);
      updateUI();
      return;
    }
    updateUI();
    if (sleep(ctx, 1s)) return;
  }
}

void App::addPrinterByIP() {
  auto ip = gui::NewEntry();
  ip->SetPlaceholder("Ex.: 192.168.1.50");
  ensureDialogParent();
  auto dlg = gui::NewForm(
      "Adicionar impressora por IP", "Adicionar", "Cancelar", {{"IP", ip}},
      [this, ip](bool confirmed) {
        std::string addr(base::TrimSpace(ip->Text()));
        if (!confirmed || addr.empty()) return;
        // The agent checks the address; the tray only says what it probes.
        applyScanStatus("A sondar " + addr + "…", false);
        Go([this, addr](const base::Context& ctx) { runAddPrinter(ctx, addr); });
      },
      mainWindow_);
  dlg->Resize(360, 140);
  dlg->Show();
  if (mainWindow_) mainWindow_->Focus(ip);
}

void App::runAddPrinter(const base::Context& ctx, const std::string& ip) {
  auto res = client_->AddPrinter(ctx, ip);
  if (!res) {
    LogAt(logger_, fmt::format("adicionar por IP {}: {}", ip, res.error().Message()));
    ui([this, text = res.error().Message()] { showError("Adicionar impressora", text); });
    updateUI();
    return;
  }
  if (res->OK && res->Added) {
    LogAt(logger_, fmt::format("adicionar por IP {}: {} ({}, série {})", ip, res->Message, res->Model, res->Serial));
    std::string text = "Impressora adicionada em " + ip;
    if (!res->Model.empty()) text += "\nModelo: " + res->Model;
    if (!res->Serial.empty()) text += "\nSérie: " + res->Serial;
    if (!res->Collected) text += "\n\n" + res->Message;
    ui([this, text] { showInfo("Adicionar impressora", text); });
  } else if (res->OK) {
    ui([this, text = res->Message] { showInfo("Adicionar impressora", text); });
  } else {
    ui([this, text = res->Message] { showError("Adicionar impressora", text); });
  }
  reloadPrinters(*this, ctx);
  updateUI();
}

}  // namespace corvane::trayapp
