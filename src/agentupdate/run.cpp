#include "agentupdate/agentupdate.h"

namespace corvane::agentupdate {

base::Error RunWithOptions(const std::string& manifestURL, const std::string& installDir, bool launchedByService,
                           const LogFunc& log) {
  return base::New("a execução da atualização ainda não está disponível (not built)");
}

}  // namespace corvane::agentupdate
