#include <fmt/format.h>

#include "base/text.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

namespace {

enum TabIndex { kTabPrinters = 0, kTabLogs = 1, kTabSettings = 2, kTabAbout = 3 };

std::shared_ptr<gui::Label> keyValue(const std::string& key, std::string_view value) {
  std::string v(base::TrimSpace(value));
  auto l = gui::NewLabel(key + ": " + (v.empty() ? "—" : std::string(value)));
  l->SetWrap(true);
  return l;
}

std::shared_ptr<gui::Label> wrapped(std::string text) {
  auto l = gui::NewLabel(std::move(text));
  l->SetWrap(true);
  return l;
}

std::shared_ptr<gui::Label> bold(std::string text) {
  auto l = gui::NewLabel(std::move(text));
  l->SetBold(true);
  return l;
}

}  // namespace

// ---- notification area ----

void App::setupSystemTray(gui::Desktop* desk) {
  trayDesk_ = desk;
  desk->SetSystemTrayIcon(gui::DefaultIconPNG());
  syncTrayMenuActionsFor(control_->IsRunning());
}

gui::Menu App::buildTrayMenuFor(bool running) {
  // Without the right to control the agent none of the three can work.
  const bool canControl = control_->CanControl();
  gui::Menu m;
  m.Title = "Corvane";
  m.Items = {
      gui::NewMenuItem("Impressoras…", [this] { showTab(kTabPrinters); }),
      gui::NewMenuItem("Registros…", [this] { showTab(kTabLogs); }),
      gui::NewMenuItem("Pedir ajuda…",
                       [this] {
                         if (opts_.hooks.OpenSupportPage) opts_.hooks.OpenSupportPage(*this, "");
                       }),
      gui::NewMenuSeparator(),
      gui::NewMenuItem(
          "Iniciar serviço", [this] { startService(); }, running || !canControl),
      gui::NewMenuItem(
          "Parar serviço", [this] { stopService(); }, !running || !canControl),
      gui::NewMenuItem(
          "Reiniciar serviço", [this] { restartService(); }, !canControl),
      gui::NewMenuSeparator(),
      gui::NewMenuItem("Verificar atualização",
                       [this] {
                         if (opts_.hooks.CheckForUpdate) opts_.hooks.CheckForUpdate(*this);
                       }),
      gui::NewMenuSeparator(),
      gui::NewMenuItem("Configurações…", [this] { showTab(kTabSettings); }),
      gui::NewMenuItem("Sobre", [this] { showAbout(); }),
      gui::NewMenuSeparator(),
      gui::NewMenuItem("Sair",
                       [this] {
                         if (guiApp_) guiApp_->Quit();
                       }),
  };
  return m;
}

void App::syncTrayMenuActionsFor(bool running) {
  if (!trayDesk_) return;
  const bool canControl = control_->CanControl();
  if (trayMenuInited_ && trayMenuLastRunning_ == running && trayMenuLastCanControl_ == canControl) return;
  trayDesk_->SetSystemTrayMenu(buildTrayMenuFor(running));
  trayMenuInited_ = true;
  trayMenuLastRunning_ = running;
  trayMenuLastCanControl_ = canControl;
  ++trayMenuBuilds_;
}

// ---- main window ----

gui::WidgetPtr App::createMainContent() {
  w_.identityLabel = bold("Corvane");
  w_.identityLabel->SetEllipsis(true);
  w_.statusLabel = gui::NewLabel("Verificando…");
  w_.ipLabel = gui::NewLabel("IP: —");
  w_.printerCountLabel = gui::NewLabel("Impressoras: —");
  auto line =
      gui::NewHBox({w_.statusLabel, gui::NewSeparator(), w_.ipLabel, gui::NewSeparator(), w_.printerCountLabel});
  auto help = gui::NewButtonWithIcon("Pedir ajuda", gui::Icon::Help, [this] {
    if (opts_.hooks.OpenSupportPage) opts_.hooks.OpenSupportPage(*this, "");
  });
  auto header = gui::NewBorder(nullptr, nullptr, nullptr, help, gui::NewVBox({w_.identityLabel, line}));

  gui::WidgetPtr printers = opts_.hooks.CreatePrintersTab ? opts_.hooks.CreatePrintersTab(*this) : createPrintersTab();
  w_.tabs = gui::NewTabs({
      {"Impressoras", gui::Icon::List, printers},
      {"Registros", gui::Icon::Document, createLogsTab()},
      {"Configurações", gui::Icon::Settings, createSettingsTab()},
      {"Sobre", gui::Icon::Info, createAboutTab()},
  });
  w_.tabs->SetOnSelected([this](int i) {
    if (i == kTabLogs) filterLogs("");
  });

  w_.headerTitleLabel = gui::NewLabel(formatHeaderTitle());
  auto top = gui::NewVBox({header, gui::NewSeparator()});
  auto bottom = gui::NewVBox({gui::NewSeparator(), w_.headerTitleLabel});
  return gui::NewPadded(gui::NewBorder(top, bottom, nullptr, nullptr, w_.tabs));
}

void App::showTab(int index) {
  if (w_.tabs && index >= 0 && index < static_cast<int>(w_.tabs->Items().size())) w_.tabs->Select(index);
  if (mainWindow_) {
    mainWindow_->Show();
    mainWindow_->RequestFocus();
  }
}

// ---- settings ----

gui::WidgetPtr App::createSettingsTab() {
  w_.settingsBox = gui::NewVBox();
  rebuildSettings(std::nullopt);
  return gui::NewVScroll(gui::NewPadded(w_.settingsBox));
}

void App::rebuildSettings(const std::optional<api::Status>& status) {
  if (!w_.settingsBox) return;
  auto cfg = opts_.LoadConfig(opts_.ConfigDir);
  std::vector<gui::WidgetPtr> items;
  items.push_back(bold("Esta instalação"));
  if (status) {
    items.push_back(keyValue("Cliente", status->CustomerName));
    items.push_back(keyValue("Empresa", status->CompanyName));
    items.push_back(keyValue("Nome deste agente", status->DisplayName));
  } else if (cfg) {
    items.push_back(keyValue("Nome deste agente", cfg->DisplayName));
  }
  if (cfg) {
    items.push_back(keyValue("Servidor", cfg->ServerURL));
    items.push_back(keyValue("Nível de registo", cfg->LogLevel));
    if (!cfg->LogFile.empty()) items.push_back(keyValue("Ficheiro de registo", cfg->LogFile));
  } else if (base::Is(cfg.error(), ErrConfigUnreadable)) {
    items.push_back(
        keyValue("config.json", "sem permissão de leitura para esta conta (" + cfg.error().Message() + ")"));
  } else {
    items.push_back(keyValue("config.json", "não encontrado (" + cfg.error().Message() + ")"));
  }
  items.push_back(gui::NewSeparator());
  items.push_back(keyValue("Modo", modeText()));
  std::string dir = control_->ServiceDir();
  items.push_back(keyValue("Pasta", dir));
  if (!dir.empty()) {
    items.push_back(gui::NewButtonWithIcon("Abrir pasta de instalação", gui::Icon::FolderOpen, [this, dir] {
      if (auto err = openPath(dir)) showError("Pasta", err.Message());
    }));
  }
  items.push_back(gui::NewSeparator());
  items.push_back(
      wrapped("A chave de cliente e o servidor só mudam reinstalando o agente. A coleta é comandada pelo servidor "
              "(a cada 15 min) e a varredura de hora a hora; as atualizações chegam sozinhas."));
  w_.settingsBox->SetItems(std::move(items));
  w_.settingsBox->Refresh();
}

// ---- about ----

gui::WidgetPtr App::createAboutTab() {
  w_.aboutServiceLabel = gui::NewLabel("");
  w_.aboutTrayLabel = gui::NewLabel("");
  auto box = gui::NewVBox({
      bold("Sobre o Corvane"),
      gui::NewSeparator(),
      w_.aboutServiceLabel,
      w_.aboutTrayLabel,
      gui::NewSeparator(),
      wrapped("As atualizações chegam sozinhas. O registo delas fica em Corvane-update.log, na pasta de "
              "instalação."),
      gui::NewSeparator(),
      gui::NewLabel("Agente de bilhetagem de impressoras."),
      gui::NewLabel(fmt::format("Modo: {}", modeText())),
  });
  refreshAboutLabels();
  return gui::NewPadded(box);
}

void App::refreshAboutLabels() {
  if (!w_.aboutServiceLabel || !w_.aboutTrayLabel) return;
  State s = state();
  w_.aboutServiceLabel->SetText(
      "Versão do serviço (agente): " +
      (s.serviceVersion.empty() ? std::string("— (serviço parado ou ainda sem resposta)") : s.serviceVersion));
  w_.aboutTrayLabel->SetText("Versão da bandeja: " + s.trayVersion);
}

void App::showAbout() {
  ensureDialogParent();
  std::string service, tray;
  {
    std::shared_lock l(mu_);
    service = st_.serviceVersion.empty() ? "— (offline ou a obter)" : st_.serviceVersion;
    tray = st_.trayVersion;
  }
  showInfo("Sobre Corvane",
           fmt::format("Versão do serviço (agente): {}\nVersão da bandeja: {}\n\nAgente de bilhetagem de "
                       "impressoras.\n\nModo: {}",
                       service, tray, modeText()));
}

// ---- opening things ----

base::Error App::openURL(const std::string& address) {
  std::string url(base::TrimSpace(address));
  if (url.empty()) return base::New("endereço vazio");
  if (!gui::IsWebURL(url)) {
    auto cause = base::New("esquema não permitido");
    return base::Wrapf(cause, "endereço inválido: {}", cause.Message());
  }
  if (guiApp_) {
    auto err = guiApp_->OpenURL(url);
    if (!err) return {};
    LogAt(logger_, fmt::format("a aplicação não abriu o endereço ({}); a tentar o abridor do sistema", err.Message()));
  }
  if (auto err = opts_.BrowserOpener(url)) {
    return base::Wrapf(err, "não foi possível abrir o navegador: {}", err.Message());
  }
  return {};
}

base::Error App::openPath(const std::string& folder) {
  std::string dir(base::TrimSpace(folder));
  if (dir.empty()) return base::New("pasta vazia");
  if (auto err = opts_.FolderOpener(dir)) {
    return base::Wrapf(err, "não foi possível abrir a pasta: {}", err.Message());
  }
  return {};
}

}  // namespace corvane::trayapp
