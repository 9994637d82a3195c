// The page of one printer: what is known of it, its nickname, driver links
// and install scripts, its own web page, help about it, and forgetting or
// ignoring it.

#include <fmt/format.h>

#include "api/server.h"
#include "base/ipv4.h"
#include "base/text.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

namespace {

std::shared_ptr<gui::Label> wrapped(std::string text) {
  auto l = gui::NewLabel(std::move(text));
  l->SetWrap(true);
  return l;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// "dd/mm HH:MM" in local time.
std::string dayMonthTime(const base::Time& t) {
  const std::string stamp = t.Local().LogStamp();  // "YYYY/MM/DD HH:MM:SS"
  return stamp.substr(8, 2) + "/" + stamp.substr(5, 2) + " " + stamp.substr(11, 5);
}

// Runs fn with the window when it is still there.
template <typename F>
void withWindow(const std::weak_ptr<gui::Window>& weak, F fn) {
  if (auto w = weak.lock()) fn(w);
}

}  // namespace

gui::WindowPtr App::showPrinterPage(const traycore::Row& row) {
  std::string name = trimmed(row.Title);
  if (name.empty()) name = trimmed(row.IP);
  if (name.empty()) name = "Impressora";
  auto win = guiApp_->NewWindow("Impressora — " + name);
  win->SetContent(gui::NewPadded(gui::NewVScroll(printerPageContent(win, row))));
  win->Resize(560, 620);
  win->CenterOnScreen();
  win->Show();
  return win;
}

gui::WidgetPtr App::printerPageContent(const gui::WindowPtr& win, const traycore::Row& row) {
  return gui::NewVBox({printerHeaderSection(win, row), printerNicknameSection(win, row),
                       printerInstallSection(win, row), printerActionsSection(win, row),
                       printerRemoveSection(win, row)});
}

gui::WidgetPtr App::printerHeaderSection(const gui::WindowPtr&, const traycore::Row& row) {
  auto title = wrapped(row.Title);
  title->SetBold(true);
  std::vector<gui::WidgetPtr> items{title};
  for (auto& line : traycore::DeviceHeaderLines(row)) items.push_back(wrapped(std::move(line)));
  if (!row.Status.empty() && row.Status != "—")
    items.push_back(gui::NewLabel("Estado da última leitura: " + row.Status));
  if (row.Printer && !row.Printer->LastSuccessAt.IsZero()) {
    items.push_back(gui::NewLabel("Última leitura com resposta: " + dayMonthTime(row.Printer->LastSuccessAt)));
  }
  return gui::NewVBox(std::move(items));
}

gui::WidgetPtr App::printerNicknameSection(const gui::WindowPtr& win, const traycore::Row& row) {
  auto nick = gui::NewEntry();
  nick->SetPlaceholder("Ex.: Recepção, Financeiro, Sala 2");
  nick->SetText(row.Nickname());
  auto save = gui::NewButton("Salvar", nullptr);
  save->SetImportance(gui::Importance::High);
  std::vector<gui::WidgetPtr> items{nick, gui::NewHBox({save})};
  const std::string id = row.DeviceID();
  if (id.empty()) {
    nick->Disable();
    save->Disable();
    items.push_back(wrapped("Impressora ainda não registada no servidor"));
  } else {
    std::weak_ptr<gui::Window> weakWin = win;
    std::weak_ptr<gui::Button> weakSave = save;
    save->SetOnTapped([this, id, nick, weakWin, weakSave] {
      std::string text = trimmed(nick->Text());
      if (auto b = weakSave.lock()) b->Disable();
      Go([this, id, text, weakWin, weakSave](const base::Context& ctx) {
        // An empty nickname asks the agent to clear it.
        auto err = client_->SetDeviceNickname(ctx, id, text);
        if (err) {
          LogAt(logger_, fmt::format("apelido não salvo ({}): {}", id, err.Message()));
        } else {
          applyLocalNickname(id, text);
          refreshFleet(ctx, true);
          rebuildPrinterRows();
        }
        ui([err, weakWin, weakSave] {
          if (auto b = weakSave.lock()) b->Enable();
          withWindow(weakWin, [&](const gui::WindowPtr& w) {
            if (err) {
              gui::ShowError("não foi possível salvar o apelido:\n" + err.Message(), w);
            } else {
              gui::ShowInformation("Apelido salvo", "Apelido enviado — aparece no painel em instantes", w);
            }
          });
        });
      });
    });
  }
  return gui::NewCard("Apelido", "O nome que aparece no painel e nesta lista", gui::NewVBox(std::move(items)));
}

gui::WidgetPtr App::printerInstallSection(const gui::WindowPtr& win, const traycore::Row& row) {
  std::weak_ptr<gui::Window> weakWin = win;
  std::vector<gui::WidgetPtr> items;
  std::vector<traycore::LinkGroup> groups;
  if (row.Device && row.Device->DriverLinks) groups = traycore::GroupLinks(*row.Device->DriverLinks);
  for (const auto& g : groups) {
    auto label = gui::NewLabel(g.Label);
    label->SetBold(true);
    items.push_back(label);
    for (const auto& link : g.Links) {
      // openURL refuses anything but http and https: the server's list is
      // not trusted to name a local file or another scheme.
      items.push_back(
          gui::NewButtonWithIcon(traycore::LinkButtonLabel(link), gui::Icon::Download, [this, weakWin, url = link.URL] {
            if (auto err = openURL(url))
              withWindow(weakWin, [&](const gui::WindowPtr& w) { gui::ShowError(err.Message(), w); });
          }));
      if (std::string notes = trimmed(link.Notes); !notes.empty()) items.push_back(wrapped(notes));
    }
  }
  if (groups.empty()) {
    items.push_back(wrapped("Sem links publicados para este modelo. Fale com o suporte se precisar do driver."));
  }
  if (std::string driver = row.DriverName(); !driver.empty()) {
    items.push_back(gui::NewSeparator());
    items.push_back(wrapped("Driver do Windows: " + driver));
  }
  items.push_back(gui::NewButtonWithIcon("Gerar script de instalação", gui::Icon::DocumentCreate, [this, weakWin, row] {
    withWindow(weakWin, [&](const gui::WindowPtr& w) { generateInstallScript(w, row); });
  }));
  return gui::NewCard("Instalar nesta máquina", "Driver, digitalização e script pronto a correr",
                      gui::NewVBox(std::move(items)));
}

void App::generateInstallScript(const gui::WindowPtr& win, const traycore::Row& row) {
  traycore::ScriptInput in;
  in.IP = row.IP;
  in.PrinterName = row.Nickname();
  if (trimmed(in.PrinterName).empty()) in.PrinterName = row.Title;
  in.DriverName = row.DriverName();
  in.PortName = traycore::DefaultPortName(row.IP);

  const std::string folder = traycore::DesktopDir();
  auto failed = [&](const base::Error& err) {
    LogAt(logger_, fmt::format("script de instalação não gerado: {}", err.Message()));
    gui::ShowError("não foi possível criar o script:\n" + err.Message(), win);
  };
  auto pair = traycore::WriteInstallScripts(folder, in);
  if (!pair) return failed(pair.error());
  std::string text = pair->PowerShell + "\n" + pair->Batch;
  // The script for this machine needs an address CUPS can reach; without
  // one only the pair is written.
  base::Error shellErr;
  if (api::ParsePrinterIP(row.IP)) {
    auto shell = traycore::WriteInstallScriptShell(folder, in);
    if (shell) {
      text += "\n" + *shell;
    } else {
      shellErr = shell.error();
    }
  }
  LogAt(logger_, fmt::format("script de instalação gerado: {}", pair->PowerShell));
  if (shellErr) {
    // The pair is on the desktop all the same: the dialog names what is
    // there and what is not.
    LogAt(logger_, fmt::format("script de instalação não gerado: {}", shellErr.Message()));
    text += "\n\nnão foi possível criar o script:\n" + shellErr.Message();
  }
  if (trimmed(in.DriverName).empty()) {
    text +=
        "\n\nO driver desta impressora ainda não é conhecido: instale-o primeiro e edite a linha $DriverName no "
        "script.";
  }
  text += "\n\nAbrir a pasta agora?";
  std::weak_ptr<gui::Window> weakWin = win;
  gui::ShowConfirm(
      "Script criado", text,
      [this, weakWin, folder](bool confirmed) {
        if (!confirmed) return;
        if (auto err = openPath(folder)) {
          LogAt(logger_, fmt::format("pasta não aberta: {}", err.Message()));
          withWindow(weakWin, [&](const gui::WindowPtr& w) { gui::ShowError(err.Message(), w); });
        }
      },
      win);
}

gui::WidgetPtr App::printerActionsSection(const gui::WindowPtr& win, const traycore::Row& row) {
  std::weak_ptr<gui::Window> weakWin = win;
  std::vector<gui::WidgetPtr> items;
  // The address goes into a URL: only a plain IPv4 address does.
  if (std::string ip = trimmed(row.IP); base::ParseIPv4(ip)) {
    items.push_back(gui::NewButtonWithIcon("Painel da impressora", gui::Icon::Computer, [this, weakWin, ip] {
      if (auto err = openURL("http://" + ip))
        withWindow(weakWin, [&](const gui::WindowPtr& w) { gui::ShowError(err.Message(), w); });
    }));
  }
  items.push_back(gui::NewButtonWithIcon("Pedir ajuda para esta impressora", gui::Icon::Question,
                                         [this, id = row.DeviceID()] { showSupportPage(id); }));
  return gui::NewCard("Ações", "", gui::NewVBox(std::move(items)));
}

gui::WidgetPtr App::printerRemoveSection(const gui::WindowPtr& win, const traycore::Row& row) {
  std::weak_ptr<gui::Window> weakWin = win;
  std::vector<gui::WidgetPtr> items;
  const std::string ip = trimmed(row.IP);
  const std::string id = row.DeviceID();
  // A finished forget or ignore closes the page; a failed one says why on it.
  auto finish = [this, weakWin](base::Error err, std::string failurePrefix) {
    ui([weakWin, err, failurePrefix] {
      withWindow(weakWin, [&](const gui::WindowPtr& w) {
        if (err) {
          gui::ShowError(failurePrefix + err.Message(), w);
        } else {
          w->Close();
        }
      });
    });
  };
  if (!ip.empty() && row.Printer) {
    items.push_back(gui::NewButtonWithIcon("Esquecer nesta máquina", gui::Icon::Delete, [this, weakWin, ip, finish] {
      withWindow(weakWin, [&](const gui::WindowPtr& w) {
        gui::ShowConfirm(
            "Esquecer nesta máquina",
            "Este computador deixa de ler a impressora em " + ip +
                ".\nEla continua no painel e volta se uma varredura a encontrar.\n\nContinuar?",
            [this, ip, finish](bool confirmed) {
              if (!confirmed) return;
              Go([this, ip, finish](const base::Context& ctx) {
                // The address goes into the request's path.
                base::Error err =
                    base::ParseIPv4(ip) ? client_->ForgetPrinter(ctx, ip) : base::New("IP inválido: " + ip);
                if (!err) {
                  LogAt(logger_, fmt::format("impressora {} esquecida nesta máquina", ip));
                  refreshPrinters();
                }
                finish(err, "não foi possível esquecer:\n");
              });
            },
            w);
      });
    }));
  }
  if (!id.empty()) {
    items.push_back(
        gui::NewButtonWithIcon("Ignorar no servidor", gui::Icon::VisibilityOff, [this, weakWin, id, finish] {
          withWindow(weakWin, [&](const gui::WindowPtr& w) {
            gui::ShowConfirm(
                "Ignorar no servidor",
                "A impressora sai do painel e da lista de todos os computadores deste cliente.\nO operador pode voltar "
                "a "
                "mostrá-la no painel.\n\nContinuar?",
                [this, id, finish](bool confirmed) {
                  if (!confirmed) return;
                  Go([this, id, finish](const base::Context& ctx) {
                    base::Error err = client_->IgnoreDevice(ctx, id);
                    if (!err) {
                      LogAt(logger_, fmt::format("dispositivo {} ignorado no servidor", id));
                      refreshPrinters();
                    }
                    finish(err, "");
                  });
                },
                w);
          });
        }));
  }
  if (items.empty()) return gui::NewVBox();
  items.push_back(
      wrapped("Esquecer vale só para este computador. Ignorar vale para o painel e para todos os computadores deste "
              "cliente."));
  return gui::NewCard("Remover", "", gui::NewVBox(std::move(items)));
}

}  // namespace corvane::trayapp
