// Deleting a deployment: its worker is cancelled and awaited, the model
// service and its files are removed from each device that may hold them
// (tracked device by device, so that a failed deletion can be repeated),
// and only then the record is forgotten.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "agentconfig/pi_config.h"
#include "api/deployment_api.h"
#include "base/constants.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "http/conventions.h"

namespace vz {

namespace {

constexpr std::string_view kNotFound = "deployment not found";

double secondsSince(const Time& from, const Time& to) {
  return std::chrono::duration<double>(to.since(from)).count();
}

}  // namespace

bool isMissingServiceDirectoryError(std::string_view text) {
  const std::string lower = toLowerASCII(text);
  return lower.find("service directory not found") != std::string::npos ||
         lower.find("service direcory not found") != std::string::npos;
}

bool stageMayContainDeviceResources(std::string_view stage) {
  static constexpr std::string_view kStages[] = {
      "ready",        "failed",       "loading",      "pulling",         "waiting",
      "starting",     "completed",    "deploying",    "preparing",       "health_check",
      "transferring", "initializing_kv", "loading_weights", "compiling_kernels"};
  const std::string s = toLowerASCII(trimSpace(stage));
  return std::find(std::begin(kStages), std::end(kStages), s) != std::end(kStages);
}

std::vector<std::string> cleanupTargetsForRecord(std::string_view status, std::string_view stage,
                                                 const DeploymentRecord& r) {
  if (!r.CleanupPendingSerialNumbers.empty()) return r.CleanupPendingSerialNumbers;
  if (!r.ServiceSerialNumbers.empty()) return r.ServiceSerialNumbers;
  if (isTerminal(status) || stageMayContainDeviceResources(stage)) return recordSerialNumbers(r);
  return {};
}

Status DeploymentAPI::deleteService(const Context& ctx, std::string_view serial, std::string_view userID) {
  auto res = host_.doJSON(ctx, "DELETE",
                          host_.hostPath("/devices/" + pathEscape(serial) + "/services/" + pathEscape(kRankServiceID)),
                          std::nullopt, userID);
  if (!res) return std::unexpected(res.error());
  if (res->status >= 200 && res->status <= 299) return {};
  Error err = HostClient::errorOf(*res);
  if (isMissingServiceDirectoryError(err.text())) return {};
  return std::unexpected(err);
}

void DeploymentAPI::deleteDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  MutexLock start(startMu_);
  auto owned = [&](const RecordStore::Tables& t) {
    auto it = t.records.find(id);
    return it != t.records.end() && it->second.UserID == user;
  };

  // 1. An active job is marked and ended first.
  struct Before {
    std::string status, stage;
    CancelFunc cancel;
    SignalPtr done;
  };
  std::optional<Before> before;
  std::string failure;
  store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) {
    if (!owned(t)) return;
    DeploymentRecord& r = t.records.at(id);
    Before b{r.Status, r.Stage, {}, nullptr};
    if (auto it = t.cancelFuncs.find(id); it != t.cancelFuncs.end()) b.cancel = it->second;
    if (auto it = t.workerDone.find(id); it != t.workerDone.end()) b.done = it->second;
    if (isActive(r.Status)) {
      const DeploymentRecord copy = r;
      const Time now = store_.clock().now();
      r.Status = std::string(kStatusCanceled);
      r.Stage = "canceled";
      r.Message = "部署已中止，正在清理模型文件";
      r.Accessible = false;
      r.MemoryUsageBytes = 0;
      r.FinishedAt = now;
      r.ElapsedSeconds = secondsSince(r.StartedAt, now);
      appendLog(r, r.Message, now);
      if (auto st = store_.flushLocked(t); !st) {
        r = copy;
        failure = st.error().text();
      }
    }
    before = std::move(b);
  });
  if (!before) return writeError(res, 404, kNotFound);
  if (!failure.empty()) return writeError(res, 500, failure);
  before->cancel();
  if (before->done) before->done->wait();

  // 2. The devices to clean, persisted before any of them is contacted.
  std::optional<std::vector<std::string>> pending;
  bool missing = false;
  store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) {
    if (!owned(t)) {
      missing = true;
      return;
    }
    DeploymentRecord& r = t.records.at(id);
    const DeploymentRecord copy = r;
    if (r.Status == kStatusCanceled) {
      r.Status = std::string(kStatusStopped);
      r.Stage = "stopped";
      r.Message = "部署已中止，正在清理模型文件";
      r.Accessible = false;
      r.MemoryUsageBytes = 0;
    }
    if (r.CleanupPendingSerialNumbers.empty()) {
      r.CleanupPendingSerialNumbers = cleanupTargetsForRecord(before->status, before->stage, r);
    }
    if (!r.CleanupPendingSerialNumbers.empty()) {
      r.Message = "正在删除两台Obrin上的模型文件";
      appendLog(r, r.Message, store_.clock().now());
    }
    if (auto st = store_.flushLocked(t); !st) {
      r = copy;
      failure = st.error().text();
      return;
    }
    pending = r.CleanupPendingSerialNumbers;
  });
  if (missing) return writeError(res, 404, kNotFound);
  if (!failure.empty()) return writeError(res, 500, failure);

  // 3. Each device in turn; the first failure stops the deletion.
  for (const auto& serial : *pending) {
    if (auto st = deleteService(req.ctx, serial, user); !st) {
      const Error failed = st.error();
      store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) {
        if (!owned(t)) return;
        DeploymentRecord& r = t.records.at(id);
        r.Status = std::string(kStatusStopped);
        r.Stage = "stopped";
        r.Accessible = false;
        r.MemoryUsageBytes = 0;
        r.Message = "模型文件清理未完成，请重试删除";
        r.Error = publicServiceText(fmt::format("清理Obrin {} 失败: {}", serial, failed.text()));
        appendLog(r, r.Message + "：" + failed.text(), store_.clock().now());
        (void)store_.flushLocked(t);
      });
      return writeError(res, 502, Error::wrap(fmt::format("删除Obrin {} 上的 AI 模型文件失败", serial), failed));
    }
    std::string marked;
    store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) {
      if (!owned(t)) {
        marked = std::string(kNotFound);
        return;
      }
      DeploymentRecord& r = t.records.at(id);
      const DeploymentRecord copy = r;
      std::erase(r.CleanupPendingSerialNumbers, serial);
      appendLog(r, "已清理Obrin " + serial + " 上的模型文件", store_.clock().now());
      if (auto st = store_.flushLocked(t); !st) {
        r = copy;
        marked = st.error().text();
      }
    });
    if (!marked.empty()) return writeError(res, 500, marked);
  }

  // 4. Forget the record.
  int status = 204;
  store_.write([&](RecordStore::Tables& t) REQUIRES(store_.mutex()) {
    if (!owned(t)) {
      status = 404;
      failure = std::string(kNotFound);
      return;
    }
    if (!t.records.at(id).CleanupPendingSerialNumbers.empty()) {
      status = 409;
      failure = "模型文件仍在清理，请重试删除";
      return;
    }
    DeploymentRecord removed = std::move(t.records.at(id));
    t.records.erase(id);
    auto cancel = t.cancelFuncs.extract(id);
    auto done = t.workerDone.extract(id);
    if (auto st = store_.flushLocked(t); !st) {
      t.records.emplace(id, std::move(removed));
      if (!cancel.empty()) t.cancelFuncs.insert(std::move(cancel));
      if (!done.empty()) t.workerDone.insert(std::move(done));
      status = 500;
      failure = st.error().text();
    }
  });
  if (status != 204) return writeError(res, status, failure);
  if (isBareFileName(id)) std::remove(piAgentConfigFile(dataDir_, id).c_str());
  res.status = 204;
  res.body.clear();
}

}  // namespace vz
