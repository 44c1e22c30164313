// The caller's deployments: the list, and the creation of a deployment on an
// ordered pair with every admission rule.
#include <algorithm>

#include "api/answer_object.h"
#include "api/deployment_api.h"
#include "base/ids.h"
#include "catalog/deploy_request.h"
#include "catalog/settings.h"
#include "http/conventions.h"

namespace vz {

void DeploymentAPI::registerRoutes(Router& routes) {
  auto requirements = [this](Request& q, Response& r) { this->requirements(q, r); };
  routes.handle("/api/v1/deployments/requirements", requirements);
  routes.handle("/api/deployments/requirements", requirements);
  auto collection = [this](Request& q, Response& r) { this->collection(q, r); };
  routes.handle("/api/v1/deployments", collection);
  routes.handle("/api/deployments", collection);
  auto events = [this](Request& q, Response& r) { this->allEvents(q, r); };
  routes.handle("/api/v1/deployments/events", events);
  routes.handle("/api/deployments/events", events);
  auto item = [this](Request& q, Response& r) { this->item(q, r); };
  routes.handle("/api/v1/deployments/", item);
  routes.handle("/api/deployments/", item);
}

void DeploymentAPI::launchDeployment(const std::string& id, SignalPtr done) {
  workers_.start([this, id, done = std::move(done)] { pipeline_.runDeploymentWithDone(id, done); });
}

void DeploymentAPI::launchRestart(const std::string& id, SignalPtr done) {
  workers_.start([this, id, done = std::move(done)] { pipeline_.runStartDeploymentWithDone(id, done); });
}

WorkerCheck DeploymentAPI::workerEnding() const {
  return [this](const std::string& id) { return workers_.ending(id); };
}

void writeRefusal(Response& res, const Refusal& refusal) { writeActionRefusal(res, refusalOf(refusal)); }

void writeActionRefusal(Response& res, const ActionRefusal& refusal) {
  if (refusal.preflight) return writeJSON(res, refusal.status, *refusal.preflight);
  writeError(res, refusal.status, refusal.text);
}

void DeploymentAPI::collection(Request& req, Response& res) {
  const std::string user = requestUserID(req, userID_);
  if (refuseUserID(user, res)) return;
  if (req.method == "GET") return listDeployments(req, res, user);
  if (req.method == "POST") return createDeployment(req, res, user);
  writeMethodNotAllowed(res);
}

void DeploymentAPI::listDeployments(Request& req, Response& res, const std::string& user) {
  std::vector<DeploymentRecord> mine = store_.list(user);
  enrichDeploymentRecords(req.ctx, mine, user);
  std::stable_sort(mine.begin(), mine.end(),
                   [](const DeploymentRecord& a, const DeploymentRecord& b) { return a.StartedAt > b.StartedAt; });
  writeJSON(res, 200, mine);
}

void DeploymentAPI::createDeployment(Request& req, Response& res, const std::string& user) {
  deployRequest body;
  if (auto st = decodeJSON(req, body); !st) return writeError(res, 400, st.error());
  auto settings = normalizeSettings(body);
  if (!settings) return writeError(res, 400, settings.error());
  auto serials = deploymentSerialNumbers(body.SerialNumber, body.SerialNumbers);
  if (!serials) return writeError(res, 400, serials.error());
  auto resolved = devices_.resolveDevices(req.ctx, user, *serials);
  if (!resolved) return writeError(res, resolved.error().status, resolved.error().error);
  const std::vector<Device>& devices = *resolved;

  // What runs on the pair now, and whether the request confirmed it.
  auto conflicts = pipeline_.readConflicts(req.ctx, user, devices, kCreateAdmission);
  if (!conflicts) return writeError(res, 502, conflicts.error());
  ConflictDecision decision = admitConflicts(*conflicts, confirmationOf(body), kCreateAdmission);
  if (decision.answer) {
    decision.answer->SerialNumbers = *serials;
    return writeJSON(res, 409, *decision.answer);
  }
  if (decision.selectiveStop) {
    if (auto st = host_.requireSelectiveStop(req.ctx, user); !st) return writeError(res, 409, st.error());
  }

  MutexLock start(startMu_);
  auto accepted = store_.create(user, devices, *serials, settings->Concurrency, settings->ContextLength, body,
                                workerEnding());
  if (!accepted) {
    const Refusal& refusal = accepted.error();
    if (!refusal.runningID.empty()) {
      return AnswerObject()
          .set("error", "该双机部署任务正在进行")
          .set("deploymentId", refusal.runningID)
          .write(res, 409);
    }
    return writeRefusal(res, refusal);
  }
  launchDeployment(accepted->ID, workers_.expect(accepted->ID));
  writeJSON(res, 202, *accepted);
}

}  // namespace vz
