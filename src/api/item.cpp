// One deployment of the caller and its actions.
#include <fmt/format.h>

#include <tuple>

#include "agentconfig/pi_config.h"
#include "api/deployment_api.h"
#include "product/product.h"
#include "base/lists.h"
#include "base/strings.h"
#include "catalog/deploy_request.h"
#include "catalog/settings.h"
#include "http/conventions.h"

namespace vz {

namespace {

struct RenameRequest {
  std::string deviceName;
};

// The answer to a config read. Generated tells whether the record counts as having a written
// config; Path and Config are filled either way.
struct PiAgentConfigResponse {
  std::string Path;
  PiConfig Config;
  bool Generated = false;
};

}  // namespace

// Stands outside the unnamed namespaces because a specialization of json::Fields cannot be
// declared inside one. It has to come before the first use of the type with JSON.
template <>
struct json::Fields<RenameRequest> {
  static constexpr std::string_view typeName = "renameRequest";
  static constexpr auto list = std::tuple{json::member("deviceName", &RenameRequest::deviceName)};
};

template <>
struct json::Fields<PiAgentConfigResponse> {
  static constexpr std::string_view typeName = "PiAgentConfigResponse";
  static constexpr auto list = std::tuple{json::member("path", &PiAgentConfigResponse::Path),
                                          json::member("config", &PiAgentConfigResponse::Config),
                                          json::member("generated", &PiAgentConfigResponse::Generated)};
};

namespace {

// No place for another event stream: one frees when a stream ends, so the
// client may ask again shortly.
void refuseStream(Response& res, std::string_view text) {
  writeError(res, 503, text);
  // Retry-After is in seconds.
  res.headers.set("Retry-After", "5");
}

// Answers in plain text, unlike the refusals that go through writeError. item() uses it for a
// second path part that names no action.
void plainNotFound(Response& res) {
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

}  // namespace

// Routes by path and method once the user id is accepted. "/api/v1/deployments/abc/stop/" loses
// its prefix and outer slashes, becomes "abc" and "stop", and a POST reaches stopDeployment; "abc"
// alone is read, renamed or deleted by method.
void DeploymentAPI::item(Request& req, Response& res) {
  const std::string user = requestUserID(req, userID_);
  if (refuseUserID(user, res)) return;
  std::string_view rest = req.path;
  for (std::string_view prefix : {"/api/v1/deployments/", "/api/deployments/"}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
  // An empty rest still yields one empty part, so parts[0] exists and a missing id is answered
  // with 400.
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string& id = parts[0];
  if (id.empty()) return writeError(res, 400, "deployment id is required");

  if (parts.size() == 2) {
    const std::string& action = parts[1];
    // The handlers passed here share one signature, so a member pointer is enough. The method is
    // checked first, and a GET on "cancel" never reaches the action.
    auto post = [&](void (DeploymentAPI::*op)(Request&, Response&, const std::string&, const std::string&)) {
      if (req.method != "POST") return writeMethodNotAllowed(res);
      (this->*op)(req, res, user, id);
    };
    if (action == "cancel") return post(&DeploymentAPI::cancelDeployment);
    if (action == "stop") return post(&DeploymentAPI::stopDeployment);
    if (action == "start") return post(&DeploymentAPI::startDeployment);
    if (action == "retry") return post(&DeploymentAPI::retryDeployment);
    if (action == "events") {
      if (req.method != "GET") return writeMethodNotAllowed(res);
      return eventStream(req, res, user, id);
    }
    if (action == "pi-agent-config") {
      if (req.method != "GET") return writeMethodNotAllowed(res);
      return piAgentConfig(req, res, user, id);
    }
    return plainNotFound(res);
  }
  if (req.method == "GET") return readDeployment(req, res, user, id);
  if (req.method == "PATCH") return renameDeployment(req, res, user, id);
  if (req.method == "DELETE") return deleteDeployment(req, res, user, id);
  writeMethodNotAllowed(res);
}

void DeploymentAPI::readDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  auto found = store_.find(id, user);
  if (!found) return writeActionRefusal(res, ActionRefusal{ActionRefusal::Kind::missing});
  // Enrichment works on a list, so the one record is wrapped in a vector. The live figures go into
  // the answer and are not written back to the store here.
  std::vector<DeploymentRecord> one{std::move(*found)};
  enrichDeploymentRecords(req.ctx, one, user);
  writeJSON(res, 200, one.front());
}

// An empty id means every record of the user. The checks run in order: unknown record, no hub, no
// place. A request for a record that does not exist therefore takes no place.
void DeploymentAPI::eventStream(Request& req, Response& res, const std::string& user, const std::string& id) {
  std::vector<DeploymentRecord> records;
  if (!id.empty()) {
    auto found = store_.find(id, user);
    if (!found) return writeActionRefusal(res, ActionRefusal{ActionRefusal::Kind::missing});
  }
  if (events_ == nullptr) return writeError(res, 503, "event streams are not available");
  switch (events_->reserve(user)) {
    case EventHub::Admission::held:
      break;
    case EventHub::Admission::full:
      return refuseStream(res, "too many event streams");
    case EventHub::Admission::userFull:
      return refuseStream(res, "too many event streams for this user");
  }
  // The place is given back unless the stream opens.
  struct Place {
    Place(EventHub* h, std::string u) : hub(h), user(std::move(u)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Covers each way out after the reservation, among them a record that has gone, an exception,
    // and a response dropped before its stream callback runs.
    ~Place() {
      if (!used) hub->release(user);
    }
    // A plain pointer that the destructor uses, so the hub must outlive the place and the callback
    // that holds it.
    EventHub* const hub;
    const std::string user;
    bool used = false;
  };
  // Shared because Place cannot be copied while the callback below has to keep it alive after this
  // function returns.
  auto place = std::make_shared<Place>(events_, user);
  // The live figures the stream starts from; the opening events carry the
  // records as the store holds them when they are sent.
  if (!id.empty()) {
    // Looked up again because the record may have been erased since the first check; returning
    // here gives the place back.
    auto found = store_.find(id, user);
    if (!found) return writeActionRefusal(res, ActionRefusal{ActionRefusal::Kind::missing});
    records.push_back(std::move(*found));
  } else {
    records = store_.list(user);
  }
  // Uses the request's context and finishes before the answer starts. The callback takes copies of
  // the user, the id and the records, since it can run after these locals are gone.
  enrichDeploymentRecords(req.ctx, records, user);
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  // Asks a proxy that knows this header not to buffer, so events arrive as they are written.
  res.headers.set("X-Accel-Buffering", "no");
  res.stream = [place, user, id, records = std::move(records)](std::shared_ptr<BodyStream> out) {
    // Set before open(), which takes the reservation off itself, even when the hub is stopping.
    // Releasing again would give up another place held for the same user.
    place->used = true;
    place->hub->open(std::move(out), user, id, records);
  };
}

// Follows all records of the user by passing an empty id, which skips both lookups in eventStream.
void DeploymentAPI::allEvents(Request& req, Response& res) {
  const std::string user = requestUserID(req, userID_);
  if (refuseUserID(user, res)) return;
  if (req.method != "GET") return writeMethodNotAllowed(res);
  eventStream(req, res, user, "");
}

void DeploymentAPI::renameDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  RenameRequest body;
  // A body that cannot be read names nothing: the action refuses a blank
  // name.
  if (auto st = decodeJSON(req, body); !st) body.deviceName.clear();
  auto renamed = actions_.rename(user, id, body.deviceName);
  if (!renamed) return writeActionRefusal(res, renamed.error());
  writeJSON(res, 200, *renamed);
}

// Like retry, cancel passes no request context to the action, while stop, start and remove do.
void DeploymentAPI::cancelDeployment(Request&, Response& res, const std::string& user, const std::string& id) {
  auto canceled = actions_.cancel(user, id);
  if (!canceled) return writeActionRefusal(res, canceled.error());
  writeJSON(res, 200, *canceled);
}

void DeploymentAPI::stopDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  auto stopped = actions_.stop(req.ctx, user, id);
  if (!stopped) return writeActionRefusal(res, stopped.error());
  writeJSON(res, 200, *stopped);
}

void DeploymentAPI::startDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  deployRequest body;
  // A body that fails to decode is refused here with 400, before the action runs; rename instead
  // goes on with a blank name.
  if (auto st = decodeOptionalJSON(req, body); !st) return writeError(res, 400, st.error());
  auto started = actions_.start(req.ctx, user, id, body);
  if (!started) return writeActionRefusal(res, started.error());
  // 202 tells the client that a launch has begun and goes on after the answer; 200 means the
  // action succeeded without launching.
  writeJSON(res, started->launched ? 202 : 200, started->record);
}

void DeploymentAPI::retryDeployment(Request&, Response& res, const std::string& user, const std::string& id) {
  auto retried = actions_.retry(user, id);
  if (!retried) return writeActionRefusal(res, retried.error());
  // An accepted retry is answered with 202, as its work need not be finished yet.
  writeJSON(res, 202, *retried);
}

void DeploymentAPI::deleteDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  if (auto removed = actions_.remove(req.ctx, user, id); !removed) return writeActionRefusal(res, removed.error());
  res.status = 204;
  // A 204 answer carries no body, so anything set before is cleared.
  res.body.clear();
}

void DeploymentAPI::piAgentConfig(Request&, Response& res, const std::string& user, const std::string& id) {
  auto found = store_.find(id, user);
  if (!found) return writeActionRefusal(res, ActionRefusal{ActionRefusal::Kind::missing});
  DeploymentRecord& r = *found;
  // Without an API address the config is refused with 409, a conflict with the record's present
  // state, and nothing is written.
  if (r.APIURL.empty()) return writeError(res, 409, "部署完成后才能生成 Pi Agent 配置");
  // Each accepted read tries to write the config. If that fails, the config is still answered, and
  // generated keeps the record's earlier value: true stays true, false stays false. Both fields
  // are set on the local copy alone.
  if (persistPiAgentConfig(dataDir_, r)) {
    r.PiAgentConfigReady = true;
    r.PiAgentConfigPath = std::string(kPiAgentConfigPath);
  }
  writeJSON(res, 200, PiAgentConfigResponse{std::string(kPiAgentConfigPath), piConfigData(r), r.PiAgentConfigReady});
}

}  // namespace vz
