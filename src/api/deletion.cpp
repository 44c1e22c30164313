// Deleting a deployment: its worker is cancelled and awaited, the model
// service and its files are removed from each device that may hold them
// (tracked device by device, so that a failed deletion can be repeated),
// and only then the record is forgotten.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "agentconfig/pi_config.h"
#include "base/paths.h"
#include "api/deployment_api.h"
#include "product/product.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "http/conventions.h"

namespace vz {

namespace {

constexpr std::string_view kNotFound = "deployment not found";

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
  auto deleted = host_.deleteService(ctx, serial, userID);
  if (deleted || isMissingServiceDirectoryError(deleted.error().text())) return {};
  return deleted;
}

void DeploymentAPI::deleteDeployment(Request& req, Response& res, const std::string& user, const std::string& id) {
  // A recovery of the record under way ends first: it holds the start lock
  // while it stops and checks the pair.
  if (Recovery* recovery = recovery_.load(std::memory_order_acquire); recovery != nullptr && store_.find(id, user)) {
    recovery->userActed(id);
  }
  MutexLock start(startMu_);

  // 1. An active job is marked and ended first.
  auto began = store_.beginDeletion(id, user);
  if (!began) return writeRefusal(res, began.error());
  workers_.cancel(id);
  if (SignalPtr done = workers_.doneSignal(id)) done->wait();

  // 2. The devices to clean, persisted before any of them is contacted.
  auto pending = store_.planCleanup(id, user, [&](const DeploymentRecord& r) {
    return cleanupTargetsForRecord(began->status, began->stage, r);
  });
  if (!pending) return writeRefusal(res, pending.error());

  // 3. Each device in turn; the first failure stops the deletion.
  for (const auto& serial : *pending) {
    if (auto st = deleteService(req.ctx, serial, user); !st) {
      const Error failed = st.error();
      store_.markCleanupFailed(id, user, serial, failed.text());
      return writeError(res, 502, Error::wrap(fmt::format("删除Obrin {} 上的 AI 模型文件失败", serial), failed));
    }
    if (auto marked = store_.markCleaned(id, user, serial); !marked) {
      const Refusal& refusal = marked.error();
      return writeError(res, 500, refusal.kind == Refusal::missing ? std::string(kNotFound) : refusal.text);
    }
  }

  // 4. Forget the record, and what is left of its worker.
  if (auto erased = store_.erase(id, user); !erased) return writeRefusal(res, erased.error());
  workers_.forget(id);
  if (isPlainFileName(id)) std::remove(piAgentConfigFile(dataDir_, id).c_str());
  res.status = 204;
  res.body.clear();
}

}  // namespace vz
