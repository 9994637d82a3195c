// The App's side of updates: what the poll does with the agent's update
// record, handing an update to the agent, the check and its dialogs, the
// apply with its progress window.

#include <fmt/format.h>

#include "platform/dirs.h"
#include "trayapp/trayapp.h"

namespace corvane::trayapp {

namespace {

std::string orDash(const std::string& v) { return v.empty() ? "—" : v; }

}  // namespace

// ---- the agent's update record ----

void App::handleUpdatePoll(const api::UpdateInfo& info) {
  traycore::UpdateAction action = traycore::kUpdateNothing;
  {
    std::unique_lock l(mu_);
    st_.updateInfo = info;
    auto d = traycore::DecideUpdateAction(info, st_.updateFlow);
    st_.updateFlow = d.State;
    action = d.Action;
    st_.updateNotice = traycore::UpdateStatusText(info);
  }
  switch (action) {
    case traycore::kUpdateRunOwnCheck:
      checkUpdate();
      break;
    case traycore::kUpdateAnnounced:
      updater_->writeUpdateLog(
          fmt::format("UI: serviço vai aplicar a atualização {} sozinho (sem diálogo)", info.Version));
      break;
    case traycore::kUpdateQuit:
      quitForServiceUpdate(info);
      break;
    case traycore::kUpdateFailed:
      LogAt(logger_, fmt::format("update: o serviço não conseguiu atualizar para {}: {}", info.Version, info.Error));
      updater_->writeUpdateLog(fmt::format("UI: atualização {} falhou no serviço: {}", info.Version, info.Error));
      break;
    case traycore::kUpdateNothing:
      break;
  }
}

void App::quitForServiceUpdate(const api::UpdateInfo& info) {
  updater_->writeUpdateLog(fmt::format("UI: serviço a aplicar {} — bandeja encerra; o serviço reabre-a", info.Version));
  LogAt(logger_, "update: a encerrar a bandeja para o serviço trocar os binários");
  // The installer waits for the tray to exit and starts it again.
  if (guiApp_) guiApp_->Quit();
}

bool App::serviceManagesUpdates(const base::Context& ctx) {
  {
    std::shared_lock l(mu_);
    if (st_.updateInfo && st_.updateInfo->ManagedByService) return true;
  }
  auto u = client_->GetUpdateInfo(ctx);
  if (!u) return false;
  std::unique_lock l(mu_);
  st_.updateInfo = *u;
  return u->ManagedByService;
}

bool App::tryServiceManagedUpdate(const base::Context& ctx, const UpdateManifest& m) {
  if (!serviceManagesUpdates(ctx)) return false;
  auto r = client_->ApplyUpdate(ctx);
  base::Error err = r ? base::Error{} : r.error();
  switch (traycore::ClassifyApplyError(err)) {
    case traycore::kApplyAccepted: {
      {
        std::unique_lock l(mu_);
        st_.updateInfo = *r;
        st_.updateNotice = traycore::UpdateStatusText(*r);
      }
      updater_->writeUpdateLog(fmt::format("UI: serviço aceitou aplicar a atualização {}", m.Version));
      std::string text = fmt::format(
          "A atualização para {} vai ser aplicada pelo serviço.\n\nA bandeja fecha e reabre sozinha em instantes.",
          m.Version);
      ui([this, text] { showInfo("Atualização", text); });
      return true;
    }
    case traycore::kApplyInProgress:
      updater_->writeUpdateLog("UI: serviço já estava a aplicar uma atualização (409)");
      ui([this] {
        showInfo(
            "Atualização",
            "A atualização já está a ser aplicada pelo serviço.\n\nA bandeja fecha e reabre sozinha em instantes.");
      });
      return true;
    case traycore::kApplyNoRoute:
      updater_->writeUpdateLog("UI: serviço sem /update/apply — a usar o fluxo antigo");
      return false;
    case traycore::kApplyFailed:
      break;
  }
  updater_->writeUpdateLog(fmt::format("UI: /update/apply falhou ({}) — a usar o fluxo antigo", err.Message()));
  return false;
}

// ---- check and dialogs ----

void App::checkUpdate() {
  LogAt(logger_, "Checking for updates...");
  updater_->writeUpdateLog("UI: pedido Verificar atualização");
  Go([this](const base::Context& ctx) {
    auto r = updater_->CheckForUpdate(ctx);
    if (!r) {
      const std::string& why = r.error().Message();
      LogAt(logger_, fmt::format("Update check failed: {}", why));
      updater_->writeUpdateLog(fmt::format("UI: verificação falhou: {}", why));
      ui([this, text = fmt::format("Não foi possível verificar atualizações:\n{}", why)] { showError("Erro", text); });
      return;
    }
    if (r->needed) {
      if (tryServiceManagedUpdate(ctx, r->manifest)) return;
      updater_->writeUpdateLog(
          fmt::format("UI: há atualização — a mostrar confirmação manifest={}", r->manifest.Version));
      ui([this, m = r->manifest] { showUpdateConfirmation(m); });
      return;
    }
    State s = state();
    std::string service = orDash(s.serviceVersion);
    updater_->writeUpdateLog(fmt::format("UI: sem atualizações (serviço={} bandeja={})", service, s.trayVersion));
    std::string text = fmt::format("Já está atualizado para o manifesto publicado.\n\nServiço: {}\nBandeja: {}",
                                   service, s.trayVersion);
    ui([this, text] { showInfo("Atualização", text); });
  });
}

void App::showUpdateConfirmation(const UpdateManifest& m) {
  ensureDialogParent();
  std::string service, tray;
  {
    std::shared_lock l(mu_);
    service = orDash(st_.serviceVersion);
    tray = st_.trayVersion;
  }
  std::string text =
      fmt::format("Nova versão no servidor: {}\n\nVersão atual — serviço: {} | bandeja: {}\n\nDeseja atualizar agora?",
                  m.Version, service, tray);
  gui::ShowConfirm(
      "Atualização Disponível", text,
      [this, m](bool yes) {
        if (yes) {
          updater_->writeUpdateLog(fmt::format("UI: utilizador confirmou atualização para {}", m.Version));
          doUpdate(m);
        } else {
          updater_->writeUpdateLog(fmt::format("UI: utilizador cancelou atualização (manifest {})", m.Version));
        }
      },
      mainWindow_);
}

// ---- apply and progress ----

void App::doUpdate(const UpdateManifest& m) {
  LogAt(logger_, fmt::format("Starting update to {}", m.Version));
  updater_->writeUpdateLog(fmt::format("UI: doUpdate arranque apply {}", m.Version));
  Go([this, m](const base::Context& ctx) {
    showUpdateProgress();
    auto r = updater_->DownloadAndApply(ctx, m);
    if (!r) {
      const std::string& why = r.error().Message();
      LogAt(logger_, fmt::format("Update failed: {}", why));
      updater_->writeUpdateLog(fmt::format("UI: doUpdate erro: {}", why));
      uiWait([this] { closeUpdateProgress(); });
      ui([this, text = fmt::format("Não foi possível atualizar:\n{}", why)] { showError("Atualização Falhou", text); });
      return;
    }
    uiWait([this] { closeUpdateProgress(); });
    if (*r && updater_->RestartsItself()) {
      updater_->writeUpdateLog(
          fmt::format("UI: atualização {} concluída; a bandeja reinicia-se com o novo executável", m.Version));
      restartRequested_.store(true);
      if (guiApp_) guiApp_->Quit();
      return;
    }
    if (*r) {
      LogAt(logger_, "tray self-update: exiting UI now so swap script can replace the binary");
      updater_->writeUpdateLog("UI: encerrando bandeja para concluir swap de ficheiros");
      auto tmp = platform::PrivateTempDir();
      updater_->writeUpdateLog(fmt::format("UI: se o ícone não voltar, consulte {}/{}",
                                           tmp ? *tmp : std::string("$XDG_RUNTIME_DIR"), kTraySwapLogName));
      if (guiApp_) guiApp_->Quit();
      return;
    }
    updater_->writeUpdateLog(fmt::format("UI: atualização concluída (serviço); manifest {}", m.Version));
    // The heading and the about lines show the new version before the dialog does.
    syncVersionAfterUpdate(m.Version);
    std::string text = fmt::format("Atualizado para {} com sucesso.\n\nO serviço foi reiniciado.", m.Version);
    ui([this, text] { showInfo("Atualização Concluída", text); });
  });
}

void App::showUpdateProgress() {
  uiWait([this] { showUpdateProgressUI(); });
}

void App::showUpdateProgressUI() {
  if (!guiApp_) return;
  uw_.progressBar = gui::NewProgressBar();
  uw_.statusLabel = gui::NewLabel("Iniciando atualização...");
  auto heading = gui::NewLabel("Atualizando Corvane...");
  heading->SetBold(true);
  uw_.window = guiApp_->NewWindow("Atualizando");
  uw_.window->SetContent(
      gui::NewPadded(gui::NewVBox({heading, gui::NewSeparator(), uw_.progressBar, uw_.statusLabel})));
  uw_.window->Resize(400, 150);
  uw_.window->CenterOnScreen();
  uw_.window->Show();
}

void App::closeUpdateProgress() {
  if (!uw_.window) return;
  uw_.window->Close();
  uw_.window.reset();
}

void App::handleUpdateProgress(const base::Context& ctx) {
  while (auto p = updater_->ProgressChannel().Receive(ctx)) {
    ui([this, value = p->Percent / 100, status = p->Status] {
      if (uw_.progressBar) {
        uw_.progressBar->SetValue(value);
        uw_.progressBar->Refresh();
      }
      if (uw_.statusLabel) {
        uw_.statusLabel->SetText(status);
        uw_.statusLabel->Refresh();
      }
    });
  }
}

}  // namespace corvane::trayapp
