// One deployment of the caller and its actions.
#include <fmt/format.h>

#include "agentconfig/pi_config.h"
#include "api/deployment_api.h"
#include "base/constants.h"
#include "base/lists.h"
#include "base/strings.h"
#include "catalog/deploy_request.h"
#include "catalog/settings.h"
#include "http/conventions.h"

namespace vz {

namespace {

constexpr std::string_view kNotFound = "deployment not found";

struct RenameRequest {
  std::string deviceName;
};
Status fromJSON(const json::Value& v, RenameRequest& r, json::Mode mode, const json::Path& path) {
  return json::ObjectReader(v, mode, path, "renameRequest").field("deviceName", r.deviceName).finish();
}

struct PiAgentConfigResponse {
  std::string Path;
  PiConfig Config;
  bool Generated = false;
};
void toJSON(json::Writer& w, const PiAgentConfigResponse& r) {
  w.beginObject().member("path", r.Path).member("config", r.Config).member("generated", r.Generated).endObject();
}

void plainNotFound(Response& res) {
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

}  // namespace

void DeploymentAPI::item(Request& req, Response& res) {
  const std::string user = requestUserID(req);
  if (refuseUserID(user, res)) return;
  std::string_view rest = req.path;
  for (std::string_view prefix : {"/api/v1/deployments/", "/api/deployments/"}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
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
  if (!found) return writeError(res, 404, kNotFound);
  std::vector<DeploymentRecord> one{std::move(*found)};
  enrichDeploymentRecords(req.ctx, one, user);
  writeJSON(res, 200, one.front());
}

void DeploymentAPI::eventStream(Request& req, Response& res, const std::string& user, const std::string& id) {
  std::vector<DeploymentRecord> records;
  if (!id.empty()) {
    auto found = store_.find(id, user);
    if (!found) return writeError(res, 404, kNotFound);
  }
  if (events_ == nullptr) return writeError(res, 503, "event streams are not available");
  auto asOf = events_->reserve();
  if (!asOf) return writeError(res, 503, "too many event streams");
  // The place is given back unless the stream opens.
  struct Place {
    explicit Place(EventHub* h) : hub(h) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (!used) hub->release();
    }
    EventHub* const hub;
    bool used = false;
  };
  auto place = std::make_shared<Place>(events_);
  // Read after the reservation: whatever changes later follows the opening
  // events.
  if (!id.empty()) {
    auto found = store_.find(id, user);
    if (!found) return writeError(res, 404, kNotFound);
    records.push_back(std::move(*found));
  } else {
    records = store_.list(user);
  }
  enrichDeploymentRecords(req.ctx, records, user);
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  res.headers.set("X-Accel-Buffering", "no");
  res.stream = [place, user, id, records = std::move(records), asOf = *asOf](std::shared_ptr<BodyStream> out) {
    place->used = true;
    place->hub->open(std::move(out), user, id, records, asOf);
  };
}

void DeploymentAPI::allEvents(Request& req, Response& res) {
  const std::string user = requestUserID(req);
  if (refuseUserID(user, res)) return;
  if (req.method != "GET") return writeMethodNotAllowed(res);
  eventStream(req, res, user, "");
}

void DeploymentAPI::renameDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  RenameRequest body;
  if (auto st = decodeJSON(req, body); !st || isBlank(body.deviceName)) {
    return writeError(res, 400, "deviceName is required");
  }
  // A failed write keeps the name in memory; it is written with the next
  // successful write.
  auto renamed = store_.rename(id, user, std::string(trimSpace(body.deviceName)));
  if (!renamed) return writeError(res, 404, kNotFound);
  writeJSON(res, 200, *renamed);
}

void DeploymentAPI::cancelDeployment(Request&, Response& res, const std::string& user, const std::string& id) {
  auto canceled = store_.cancel(id, user);
  if (!canceled) return writeError(res, 404, kNotFound);
  workers_.cancel(id);
  writeJSON(res, 200, *canceled);
}

void DeploymentAPI::stopDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  MutexLock start(startMu_);
  auto seen = store_.find(id, user);
  if (!seen) return writeError(res, 404, kNotFound);
  if (seen->Status == kStatusStopped) return writeJSON(res, 200, *seen);
  if (seen->Status != kStatusSucceeded) return writeError(res, 409, "只有已启动的 AI 模型可以暂停");
  if (auto st = pipeline_.stopPair(req.ctx, user, recordSerialNumbers(*seen)); !st) {
    return writeError(res, 502, Error::wrap("停止模型服务失败", st.error()));
  }
  auto stopped = store_.stop(id, user);
  if (!stopped) return writeRefusal(res, stopped.error());
  writeJSON(res, 200, *stopped);
}

void DeploymentAPI::startDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  deployRequest body;
  if (auto st = decodeOptionalJSON(req, body); !st) return writeError(res, 400, st.error());
  MutexLock start(startMu_);
  auto seen = store_.find(id, user);
  if (!seen) return writeError(res, 404, kNotFound);
  const DeploymentRecord& clone = *seen;
  if (clone.Status == kStatusSucceeded || clone.Status == kStatusStarting) return writeJSON(res, 200, clone);
  if (clone.Status != kStatusStopped) return writeError(res, 409, "只有已暂停的 AI 模型可以启动");
  if (!clone.CleanupPendingSerialNumbers.empty()) return writeError(res, 409, "模型正在等待清理，请完成删除后重新部署");
  if (workers_.ending(id)) return writeError(res, 409, "上一次启动正在结束，请稍后重试");
  const std::vector<std::string> serials = recordSerialNumbers(clone);
  if (serials.size() != 2) return writeError(res, 409, "部署记录缺少两台Obrin，无法重新启动");
  const RunSettings settings = settingsForRecord(clone);
  if (auto st = validateSettings(settings.Concurrency, settings.ContextLength); !st) {
    return writeError(res, 409, Error::wrap("部署记录中的运行参数无效", st.error()));
  }
  auto devices = devices_.resolveDevices(req.ctx, user, serials);
  if (!devices) return writeError(res, devices.error().status, devices.error().error);
  auto preflight = pipeline_.startPreflight(req.ctx, user, *devices, body);
  if (!preflight) return writeError(res, 502, preflight.error());
  if (*preflight) return writeJSON(res, 409, **preflight);

  auto started = store_.beginStart(id, user, body, workerEnding());
  if (!started) return writeRefusal(res, started.error());
  launchRestart(id, workers_.expect(id));
  writeJSON(res, 202, *started);
}

void DeploymentAPI::retryDeployment(Request&, Response& res, const std::string& user, const std::string& id) {
  MutexLock start(startMu_);
  auto retried = store_.beginRetry(id, user, workerEnding());
  if (!retried) return writeRefusal(res, retried.error());
  launchDeployment(id, workers_.expect(id));
  writeJSON(res, 202, *retried);
}

void DeploymentAPI::piAgentConfig(Request&, Response& res, const std::string& user, const std::string& id) {
  auto found = store_.find(id, user);
  if (!found) return writeError(res, 404, kNotFound);
  DeploymentRecord& r = *found;
  if (r.APIURL.empty()) return writeError(res, 409, "部署完成后才能生成 Pi Agent 配置");
  if (persistPiAgentConfig(dataDir_, r)) {
    r.PiAgentConfigReady = true;
    r.PiAgentConfigPath = std::string(kPiAgentConfigPath);
  }
  writeJSON(res, 200, PiAgentConfigResponse{std::string(kPiAgentConfigPath), piConfigData(r), r.PiAgentConfigReady});
}

}  // namespace vz
