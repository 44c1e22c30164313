// DELETE of one deployment: the pipeline's deletion under the start lock,
// then the record's coding-agent file.
#include <cstdio>

#include "agentconfig/pi_config.h"
#include "api/deployment_api.h"
#include "base/paths.h"
#include "http/conventions.h"

namespace vz {

void DeploymentAPI::deleteDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  // A recovery of the record under way ends first: it holds the start lock
  // while it stops and checks the pair.
  if (Recovery* recovery = recovery_.load(std::memory_order_acquire); recovery != nullptr && store_.find(id, user)) {
    recovery->userActed(id);
  }
  MutexLock start(startMu_);
  if (auto deleted = pipeline_.deleteDeployment(req.ctx, user, id); !deleted) {
    return writeActionRefusal(res, deleted.error());
  }
  if (isPlainFileName(id)) std::remove(piAgentConfigFile(dataDir_, id).c_str());
  res.status = 204;
  res.body.clear();
}

}  // namespace vz
