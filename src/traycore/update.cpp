// How the tray reacts to the agent's update record and to POST /update/apply.

#include "base/text.h"
#include "traycore/traycore.h"

namespace corvane::traycore {

UpdateDecision DecideUpdateAction(const std::optional<api::UpdateInfo>& info, const UpdatePollState& state) {
  UpdateDecision d{kUpdateNothing, state};
  if (!info) return d;
  if (!info->ManagedByService) {
    if (info->Available && !info->Version.empty() && info->Version != state.LegacyVersion) {
      d.Action = kUpdateRunOwnCheck;
      d.State.LegacyVersion = info->Version;
    }
    return d;
  }
  auto announce = [&] {
    if (info->Version == state.AnnouncedVersion) return;
    d.Action = kUpdateAnnounced;
    d.State.AnnouncedVersion = info->Version;
  };
  if (info->State == "failed") {
    std::string key = info->Version + "|" + info->Error;
    if (key == state.ReportedFailure) return d;
    d.Action = kUpdateFailed;
    d.State.ReportedFailure = std::move(key);
    // A later "applying" must quit again.
    d.State.QuitScheduled = false;
  } else if (info->State == "applying") {
    if (state.QuitScheduled) return d;
    d.Action = kUpdateQuit;
    d.State.QuitScheduled = true;
  } else if (info->State == "available") {
    announce();
  } else if (!info->Available || info->Version.empty()) {
    // Nothing pending any more: a later announcement is made again.
    d.State.AnnouncedVersion.clear();
    d.State.QuitScheduled = false;
    d.State.ReportedFailure.clear();
  } else {
    announce();
  }
  return d;
}

std::string UpdateStatusText(const std::optional<api::UpdateInfo>& info) {
  if (!info || !info->ManagedByService) return "";
  std::string v(base::TrimSpace(info->Version));
  const bool hasVersion = !v.empty();
  if (!hasVersion) v = "nova versão";
  if (info->State == "applying") return "A atualizar para " + v + " — a bandeja reabre sozinha";
  if (info->State == "available") return "Atualização " + v + " a ser aplicada pelo serviço…";
  if (info->State == "failed") {
    std::string why(base::TrimSpace(info->Error));
    if (why.empty()) why = "motivo desconhecido";
    return "Falha ao atualizar para " + v + ": " + why;
  }
  if (info->Available && hasVersion) return "Atualização " + v + " a ser aplicada pelo serviço…";
  return "";
}

ApplyOutcome ClassifyApplyError(const base::Error& err) {
  if (!err) return kApplyAccepted;
  if (base::Is(err, api::ErrUpdateInProgress)) return kApplyInProgress;
  const std::string& text = err.Message();
  if (text.find("HTTP 409") != std::string::npos) return kApplyInProgress;
  if (text.find("HTTP 404") != std::string::npos || text.find("HTTP 405") != std::string::npos) return kApplyNoRoute;
  return kApplyFailed;
}

}  // namespace corvane::traycore
