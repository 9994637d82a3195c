#include "agentupdate/agentupdate.h"
#include "platform/names.h"

namespace corvane::agentupdate {

base::Error checkCanReplaceService(bool agentNeedsReplace, const corvanewinsvc::ServiceController& ctl) {
  if (agentNeedsReplace && !ctl.CanControl()) {
    return base::Errorf(
        "sem privilégios para parar o serviço {} — a atualização tem de ser aplicada pelo serviço (2.3.2+) ou por um "
        "utilizador administrador",
        platform::kServiceName);
  }
  return {};
}

base::Error checkServiceStopped(const base::Error& stopErr, bool stillRunning) {
  if (!stillRunning) return {};
  if (stopErr) {
    return base::Wrapf(stopErr, "não foi possível parar o serviço {}: {}", platform::kServiceName, stopErr.Message());
  }
  return base::Errorf("o serviço {} continua a correr depois do pedido de paragem", platform::kServiceName);
}

base::Error checkServiceProcessGone(const base::Error& waitErr, bool notConfirmedGone) {
  if (!notConfirmedGone) return {};
  if (waitErr) return base::Wrapf(waitErr, "{} continua em execução: {}", platform::kAgentExeName, waitErr.Message());
  return base::Errorf("{} continua em execução", platform::kAgentExeName);
}

}  // namespace corvane::agentupdate
