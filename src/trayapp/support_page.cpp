// The "Pedir ajuda" window: who asks, which printer, what goes wrong; the
// agent opens a support chat whose address the browser gets.

#include <fmt/format.h>

#include "base/text.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

gui::WindowPtr App::showSupportPage(const std::string& deviceId) {
  auto options = traycore::DeviceOptions(fleetDevices(fleetSnapshot()));

  auto name = gui::NewEntry();
  name->SetPlaceholder("Como o técnico o deve chamar");
  name->SetText(traycore::CurrentUserName());
  auto ident = gui::NewEntry();
  ident->SetPlaceholder("ramal, e-mail ou setor");
  auto printer = gui::NewSelect(traycore::DeviceOptionLabels(options), nullptr);
  printer->SetSelected(traycore::LabelForDeviceID(options, deviceId));
  auto problem = gui::NewSelect(traycore::SupportCategoryLabels(), nullptr);
  problem->SetPlaceholder("Escolha o tipo de problema");
  auto description = gui::NewMultiLineEntry(5, true);
  description->SetPlaceholder("Conte o que está a acontecer");

  auto status = gui::NewLabel("");
  status->SetWrap(true);
  auto win = guiApp_->NewWindow("Pedir ajuda");
  std::weak_ptr<gui::Window> weakWin = win;
  auto send = gui::NewButton("Enviar", nullptr);
  send->SetImportance(gui::Importance::High);
  std::weak_ptr<gui::Button> weakSend = send;
  send->SetOnTapped([this, options, name, ident, printer, problem, description, status, weakWin, weakSend] {
    traycore::SupportFormInput in;
    in.UserName = name->Text();
    in.UserIdentifier = ident->Text();
    in.CategoryCode = traycore::SupportCategoryCode(problem->Selected());
    in.Description = description->Text();
    in.DeviceID = traycore::DeviceIDForLabel(options, printer->Selected());
    if (auto err = traycore::ValidateSupportForm(in)) {
      status->SetText(err.Message());
      status->SetImportance(gui::Importance::Danger);
      return;
    }
    if (auto b = weakSend.lock()) b->Disable();
    status->SetText("A abrir o chamado…");
    status->SetImportance(gui::Importance::Medium);
    std::weak_ptr<gui::Label> weakStatus = status;
    Go([this, weakWin, weakSend, weakStatus, in](const base::Context& ctx) {
      submitSupportRequest(ctx, weakWin, weakSend, weakStatus, in);
    });
  });
  auto close = gui::NewButton("Fechar", [weakWin] {
    if (auto w = weakWin.lock()) w->Close();
  });

  auto form = gui::NewForm({
      {"Nome", name},
      {"Identificação", ident},
      {"Impressora", printer},
      {"Problema", problem},
      {"Descrição", description},
  });
  auto intro = gui::NewLabel("O suporte responde no chat da empresa. Diga quem é e o que está a acontecer.");
  intro->SetWrap(true);
  win->SetContent(gui::NewPadded(
      gui::NewVScroll(gui::NewVBox({intro, gui::NewSeparator(), form, gui::NewHBox({send, close}), status}))));
  win->Resize(520, 560);
  win->CenterOnScreen();
  win->Show();
  return win;
}

void App::submitSupportRequest(const base::Context& ctx, const std::weak_ptr<gui::Window>& win,
                               const std::weak_ptr<gui::Button>& send, const std::weak_ptr<gui::Label>& status,
                               const traycore::SupportFormInput& in) {
  auto out = client_->RequestSupport(ctx, in.SupportRequestBody(""));
  const api::SupportResult& res = out.Result;
  std::string message = res.Message;
  if (out.Err && base::TrimSpace(message).empty()) message = out.Err.Message();

  std::string text;
  bool ok = !out.Err && res.OK;
  if (ok) {
    LogAt(logger_, fmt::format("suporte: chamado aberto (protocolo={} ticket={})", base::Quote(res.Protocol),
                               base::Quote(res.TicketID)));
    // The chat address comes from the server: openURL takes only http and
    // https.
    if (std::string url(base::TrimSpace(res.URL)); !url.empty()) {
      if (auto err = openURL(url)) LogAt(logger_, fmt::format("suporte: navegador não abriu: {}", err.Message()));
    }
    text = traycore::SupportSuccessMessage(res.Protocol, res.TicketID);
  } else {
    text = traycore::SupportFailureMessage(res.Code, message);
    LogAt(logger_, fmt::format("suporte: chamado não aberto (code={}): {}", base::Quote(res.Code),
                               out.Err ? out.Err.Message() : std::string("<nil>")));
  }
  ui([win, send, status, text, ok] {
    if (auto b = send.lock()) b->Enable();
    if (auto l = status.lock()) {
      l->SetText(text);
      l->SetImportance(ok ? gui::Importance::Success : gui::Importance::Danger);
    }
    if (auto w = win.lock()) {
      if (ok) {
        gui::ShowInformation("Chamado aberto", text, w);
      } else {
        gui::ShowError(text, w);
      }
    }
  });
}

}  // namespace corvane::trayapp
