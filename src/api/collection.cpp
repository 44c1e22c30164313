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

// Each handler is registered under a versioned and an unversioned path, so both behave alike. The
// lambdas capture this, so the object must outlive the serving of these routes.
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

// Each case returns once its answer is written; only writeFailed leaves the switch, for the 500 at
// the end. The missing kind answers with a fixed text and ignores refusal.text.
void writeActionRefusal(Response& res, const ActionRefusal& refusal) {
  using Kind = ActionRefusal::Kind;
  switch (refusal.kind) {
    case Kind::badRequest:
      return writeError(res, 400, refusal.text);
    case Kind::missing:
      return writeError(res, 404, kDeploymentNotFound);
    case Kind::unknownDevice:
      return writeError(res, 404, refusal.text);
    case Kind::conflict:
      return writeError(res, 409, refusal.text);
    case Kind::needsConfirmation:
      // The stored answer goes out unchanged when there is one; the plain error text is the
      // fallback, with the same status.
      if (refusal.answer) return writeJSON(res, 409, *refusal.answer);
      return writeError(res, 409, refusal.text);
    case Kind::running:
      return AnswerObject()
          .set("error", "该双机部署任务正在进行")
          .set("deploymentId", refusal.runningID)
          .write(res, 409);
    case Kind::hostFailed:
      return writeError(res, 502, refusal.text);
    case Kind::writeFailed:
      break;
  }
  writeError(res, 500, refusal.text);
}

namespace {

// About the most a record's text takes besides its log: the members of a
// record with all of them set, with room for long names and errors.
constexpr std::size_t kRecordTextBesidesLogs = 4096;

}  // namespace

// The user is settled before the method is looked at, so a refused user ID gets that refusal even
// on an unsupported method. refuseUserID has then already filled the response.
void DeploymentAPI::collection(Request& req, Response& res) {
  const std::string user = requestUserID(req, userID_);
  if (refuseUserID(user, res)) return;
  if (req.method == "GET") return listDeployments(req, res, user);
  if (req.method == "POST") return createDeployment(req, res, user);
  writeMethodNotAllowed(res);
}

void DeploymentAPI::listDeployments(Request& req, Response& res, const std::string& user) {
  std::vector<DeploymentRecord> mine = store_.list(user);
  // The live figures go into this request's own list; nothing here writes them back to the store.
  enrichDeploymentRecords(req.ctx, mine, user);
  // Latest start first; records with equal StartedAt keep the order the store gave them.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const DeploymentRecord& a, const DeploymentRecord& b) { return a.StartedAt > b.StartedAt; });
  // The logs are most of the answer, and their text is at hand.
  std::size_t size = 2;
  // Estimates the answer's length for writeJSON, starting from the two array brackets. Logs of
  // 1000 and 500 bytes give 2 + 5096 + 4596 = 9694; an empty list gives 2.
  for (const auto& r : mine) size += r.Logs.textSize() + kRecordTextBesidesLogs;
  writeJSON(res, 200, mine, size);
}

// A body that fails to decode ends in 400 before any action runs. Admission is left to
// actions_.create, and 202 says that the deployment was accepted, not that it is finished.
void DeploymentAPI::createDeployment(Request& req, Response& res, const std::string& user) {
  deployRequest body;
  if (auto st = decodeJSON(req, body); !st) return writeError(res, 400, st.error());
  auto accepted = actions_.create(req.ctx, user, body);
  if (!accepted) return writeActionRefusal(res, accepted.error());
  writeJSON(res, 202, *accepted);
}

}  // namespace vz
