// One deployment of the caller and its actions.
#include <fmt/format.h>

#include "agentconfig/pi_config.h"
#include "api/deployment_api.h"
#include "base/lists.h"
#include "base/strings.h"
#include "catalog/deploy_request.h"
#include "catalog/settings.h"
#include "http/conventions.h"

namespace vz {

namespace {

constexpr std::string_view kNotFound = "deployment not found";
constexpr std::string_view kPiAgentPath = "~/.pi/agent/models.json";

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

bool owned(const RecordStore::Tables& t, const std::string& id, const std::string& user) {
  auto it = t.records.find(id);
  return it != t.records.end() && it->second.UserID == user;
}

double secondsSince(const Time& from, const Time& to) {
  return std::chrono::duration<double>(to.since(from)).count();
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
  if (user.empty()) return writeError(res, 401, kUserIdentityRequired);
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
  auto found = store_.read([&](const RecordStore::Tables& t) REQUIRES_SHARED(store_.mutex()) -> std::optional<DeploymentRecord> {
    if (!owned(t, id, user)) return std::nullopt;
    return cloneRecord(t.records.at(id));
  });
  if (!found) return writeError(res, 404, kNotFound);
  std::vector<DeploymentRecord> one{std::move(*found)};
  enrichDeploymentRecords(req.ctx, one, user);
  writeJSON(res, 200, one.front());
}

void DeploymentAPI::renameDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  RenameRequest body;
  if (auto st = decodeJSON(req, body); !st || isBlank(body.deviceName)) {
    return writeError(res, 400, "deviceName is required");
  }
  auto renamed = store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) -> std::optional<DeploymentRecord> {
    if (!owned(t, id, user)) return std::nullopt;
    DeploymentRecord& r = t.records.at(id);
    r.DeviceName = std::string(trimSpace(body.deviceName));
    (void)store_.flushLocked(t);  // kept in memory; written with the next successful write
    return cloneRecord(r);
  });
  if (!renamed) return writeError(res, 404, kNotFound);
  writeJSON(res, 200, *renamed);
}

void DeploymentAPI::cancelDeployment(Request&, Response& res, const std::string& user, const std::string& id) {
  CancelFunc cancel;
  auto canceled = store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) -> std::optional<DeploymentRecord> {
    if (!owned(t, id, user)) return std::nullopt;
    if (auto it = t.cancelFuncs.find(id); it != t.cancelFuncs.end()) cancel = it->second;
    DeploymentRecord& r = t.records.at(id);
    if (isActive(r.Status)) {
      const Time now = store_.clock().now();
      r.Status = std::string(kStatusCanceled);
      r.Stage = "canceled";
      r.Message = "部署已中止";
      r.FinishedAt = now;
      appendLog(r, r.Message, now);
      (void)store_.flushLocked(t);
    }
    return cloneRecord(r);
  });
  if (!canceled) return writeError(res, 404, kNotFound);
  cancel();
  writeJSON(res, 200, *canceled);
}

void DeploymentAPI::stopDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  MutexLock start(startMu_);
  struct Seen {
    DeploymentRecord clone;
    std::vector<std::string> serials;
  };
  auto seen = store_.read([&](const RecordStore::Tables& t) REQUIRES_SHARED(store_.mutex()) -> std::optional<Seen> {
    if (!owned(t, id, user)) return std::nullopt;
    const DeploymentRecord& r = t.records.at(id);
    return Seen{cloneRecord(r), recordSerialNumbers(r)};
  });
  if (!seen) return writeError(res, 404, kNotFound);
  if (seen->clone.Status == kStatusStopped) return writeJSON(res, 200, seen->clone);
  if (seen->clone.Status != kStatusSucceeded) return writeError(res, 409, "只有已启动的 AI 模型可以暂停");
  if (auto st = pipeline_.stopPair(req.ctx, user, seen->serials); !st) {
    return writeError(res, 502, Error::wrap("停止模型服务失败", st.error()));
  }
  int status = 200;
  std::string failure;
  auto stopped = store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) -> std::optional<DeploymentRecord> {
    if (!owned(t, id, user)) return std::nullopt;
    DeploymentRecord& r = t.records.at(id);
    const DeploymentRecord before = r;
    const Time now = store_.clock().now();
    r.Status = std::string(kStatusStopped);
    r.Stage = "stopped";
    r.Message = "AI 模型已停止，模型文件已保留";
    r.Accessible = false;
    r.MemoryUsageBytes = 0;
    r.Error.clear();
    r.FinishedAt = now;
    r.ElapsedSeconds = secondsSince(r.StartedAt, r.FinishedAt);
    appendLog(r, r.Message, now);
    if (auto st = store_.flushLocked(t); !st) {
      r = before;
      status = 500;
      failure = st.error().text();
    }
    return cloneRecord(r);
  });
  if (!stopped) return writeError(res, 404, kNotFound);
  if (status != 200) return writeError(res, status, failure);
  writeJSON(res, 200, *stopped);
}

void DeploymentAPI::startDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  deployRequest body;
  if (auto st = decodeOptionalJSON(req, body); !st) return writeError(res, 400, st.error());
  MutexLock start(startMu_);
  struct Seen {
    DeploymentRecord clone;
    bool pending = false;
    bool worker = false;
  };
  auto seen = store_.read([&](const RecordStore::Tables& t) REQUIRES_SHARED(store_.mutex()) -> std::optional<Seen> {
    if (!owned(t, id, user)) return std::nullopt;
    const DeploymentRecord& r = t.records.at(id);
    return Seen{cloneRecord(r), !r.CleanupPendingSerialNumbers.empty(), t.workerDone.contains(id)};
  });
  if (!seen) return writeError(res, 404, kNotFound);
  const DeploymentRecord& clone = seen->clone;
  if (clone.Status == kStatusSucceeded || clone.Status == kStatusStarting) return writeJSON(res, 200, clone);
  if (clone.Status != kStatusStopped) return writeError(res, 409, "只有已暂停的 AI 模型可以启动");
  if (seen->pending) return writeError(res, 409, "模型正在等待清理，请完成删除后重新部署");
  if (seen->worker) return writeError(res, 409, "上一次启动正在结束，请稍后重试");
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

  int status = 202;
  std::string failure;
  SignalPtr done;
  auto started = store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) -> std::optional<DeploymentRecord> {
    if (!owned(t, id, user)) return std::nullopt;
    DeploymentRecord& r = t.records.at(id);
    if (r.Status != kStatusStopped || !r.CleanupPendingSerialNumbers.empty() || t.workerDone.contains(id)) {
      status = 409;
      failure = "部署状态已变化，请刷新后重试";
      return cloneRecord(r);
    }
    const DeploymentRecord before = r;
    const Time now = store_.clock().now();
    r.Status = std::string(kStatusStarting);
    r.Stage = "starting";
    r.Message = "正在启动 AI 模型";
    r.Progress = 64;
    r.PhaseProgress = 0;
    r.Accessible = false;
    r.Error.clear();
    r.MemoryUsageBytes = 0;
    r.StartedAt = now;
    r.FinishedAt = Time();
    r.ElapsedSeconds = 0;
    r.StopExisting = body.StopExisting;
    r.StopProtected = body.StopProtected;
    r.ProtectedProcessIDs = unique(body.ProtectedProcessIDs);
    populateRecordIdentity(r);
    appendLog(r, r.Message, now);
    if (auto st = store_.flushLocked(t); !st) {
      r = before;
      status = 500;
      failure = st.error().text();
      return cloneRecord(r);
    }
    done = store_.registerWorkerLocked(t, id);
    return cloneRecord(r);
  });
  if (!started) return writeError(res, 404, kNotFound);
  if (status != 202) return writeError(res, status, failure);
  launchRestart(id, done);
  writeJSON(res, 202, *started);
}

void DeploymentAPI::retryDeployment(Request&, Response& res, const std::string& user, const std::string& id) {
  MutexLock start(startMu_);
  int status = 202;
  std::string failure;
  SignalPtr done;
  auto retried = store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) -> std::optional<DeploymentRecord> {
    if (!owned(t, id, user)) return std::nullopt;
    DeploymentRecord& r = t.records.at(id);
    auto refuse = [&](int s, std::string_view text) {
      status = s;
      failure = std::string(text);
      return cloneRecord(r);
    };
    if (r.Status != kStatusFailed && r.Status != kStatusCanceled) return refuse(409, "只有失败或取消的部署才能重试");
    if (!r.CleanupPendingSerialNumbers.empty()) return refuse(409, "模型文件正在等待清理，无法重试部署");
    if (t.workerDone.contains(id)) return refuse(409, "上一次部署正在结束，请稍后重试");
    const DeploymentRecord before = r;
    const Time now = store_.clock().now();
    r.Status = std::string(kStatusQueued);
    r.Stage = "queued";
    r.Message = "等待重试";
    r.Error.clear();
    r.StartedAt = now;
    r.FinishedAt = Time();
    r.Progress = 0;
    r.PhaseProgress = 0;
    appendLog(r, "用户请求重试部署", now);
    if (auto st = store_.flushLocked(t); !st) {
      r = before;
      return refuse(500, st.error().text());
    }
    done = store_.registerWorkerLocked(t, id);
    return cloneRecord(r);
  });
  if (!retried) return writeError(res, 404, kNotFound);
  if (status != 202) return writeError(res, status, failure);
  launchDeployment(id, done);
  writeJSON(res, 202, *retried);
}

void DeploymentAPI::piAgentConfig(Request&, Response& res, const std::string& user, const std::string& id) {
  auto found = store_.read([&](const RecordStore::Tables& t) REQUIRES_SHARED(store_.mutex()) -> std::optional<DeploymentRecord> {
    if (!owned(t, id, user)) return std::nullopt;
    return cloneRecord(t.records.at(id));
  });
  if (!found) return writeError(res, 404, kNotFound);
  DeploymentRecord& r = *found;
  if (r.APIURL.empty()) return writeError(res, 409, "部署完成后才能生成 Pi Agent 配置");
  if (persistPiAgentConfig(dataDir_, r)) {
    r.PiAgentConfigReady = true;
    r.PiAgentConfigPath = std::string(kPiAgentPath);
  }
  writeJSON(res, 200, PiAgentConfigResponse{std::string(kPiAgentPath), piConfigData(r), r.PiAgentConfigReady});
}

}  // namespace vz
