// Starting a stopped deployment again: the preflight that decides whether the
// start may proceed, and the worker that brings the pair back up on the
// image and caches the devices already hold.
#include <fmt/format.h>

#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_cache_profile.h"
#include "base/constants.h"
#include "base/lists.h"
#include "base/strings.h"
#include "catalog/settings.h"
#include "host/process_status.h"
#include "pipeline/pipeline.h"

namespace vz {

namespace {

void writeList(json::Writer& w, std::string_view key, const std::optional<std::vector<std::string>>& list) {
  if (!list) return;
  w.key(key).beginArray();
  for (const auto& s : *list) w.string(s);
  w.endArray();
}

}  // namespace

void toJSON(json::Writer& w, const StartPreflightAnswer& a) {
  // Keys in ascending order, as for any map-shaped answer.
  w.beginObject();
  writeList(w, "blockReasons", a.BlockReasons);
  if (a.Blocked) w.key("blocked").boolean(*a.Blocked);
  if (a.Error) w.key("error").string(*a.Error);
  writeList(w, "protectedProcessIds", a.ProtectedProcessIDs);
  writeList(w, "reasons", a.Reasons);
  if (a.RequiresConfirmation) w.key("requiresConfirmation").boolean(*a.RequiresConfirmation);
  w.endObject();
}

Result<std::optional<StartPreflightAnswer>> Pipeline::startPreflight(const Context& ctx, std::string_view userID,
                                                                     const std::vector<Device>& devices,
                                                                     const deployRequest& req) {
  const auto confirmed = stringSet(req.ProtectedProcessIDs);
  std::set<std::string, std::less<>> freed;
  bool mismatch = false;
  std::vector<std::string> ownReasons, protectedReasons, protectedIDs;
  for (const auto& d : devices) {
    auto status = host_.processStatus(ctx, d.SerialNumber, userID);
    if (!status) {
      return std::unexpected(Error::wrap(fmt::format("检查Obrin {} 上的冲突服务失败", d.NameOrSerial()), *status.error));
    }
    ConflictReport report = classifyConflicts(status.status.OllamaPs, status.status.Services);
    for (auto& r : prefixReasons(d.NameOrSerial(), report.Reasons)) ownReasons.push_back(std::move(r));
    for (auto& r : prefixReasons(d.NameOrSerial(), report.BlockReasons)) protectedReasons.push_back(std::move(r));
    protectedIDs.insert(protectedIDs.end(), report.ProtectedIDs.begin(), report.ProtectedIDs.end());
    if (req.StopExisting && !report.StopServiceIDs.empty()) freed.insert(d.SerialNumber);
    if (!report.ProtectedIDs.empty() && req.StopProtected) {
      for (const auto& id : report.ProtectedIDs) {
        if (!confirmed.contains(id)) mismatch = true;
      }
      freed.insert(d.SerialNumber);
    }
  }
  protectedIDs = unique(protectedIDs);
  if (req.StopProtected) {
    const auto running = stringSet(protectedIDs);
    for (const auto& id : confirmed) {
      if (!running.contains(id)) mismatch = true;
    }
  }
  protectedReasons = unique(protectedReasons);
  ownReasons = unique(ownReasons);
  if (!protectedReasons.empty() && (!req.StopProtected || mismatch)) {
    StartPreflightAnswer a;
    a.Blocked = true;
    a.RequiresConfirmation = true;
    a.Error = "检测到受保护的模型服务；请确认停止后再启动。";
    a.BlockReasons = protectedReasons;
    a.Reasons = protectedReasons;
    a.ProtectedProcessIDs = protectedIDs;
    return a;
  }
  if (!ownReasons.empty() && !req.StopExisting) {
    StartPreflightAnswer a;
    a.RequiresConfirmation = true;
    a.Error = "检测到当前模型服务；请确认停止后再启动。";
    a.Reasons = ownReasons;
    return a;
  }
  if (req.StopExisting || (req.StopProtected && !protectedIDs.empty())) {
    VZ_RETURN_IF_ERROR(host_.requireSelectiveStop(ctx, userID));
  }

  std::vector<std::string> memoryReasons;
  for (const auto& d : devices) {
    auto res = host_.deviceResources(ctx, d.SerialNumber, userID);
    if (!res) continue;
    std::int64_t total = std::max(res->MemoryTotalBytes, res->VRAMTotalBytes);
    std::int64_t available = std::max(res->MemoryAvailableBytes, res->VRAMAvailableBytes);
    if (total > 0 && total < kMemoryRequirementBytes) {
      StartPreflightAnswer a;
      a.Blocked = true;
      a.Error = fmt::format("Obrin {} 总内存不足：需要至少 {}，实际 {}", d.NameOrSerial(),
                            formatBytes(kMemoryRequirementBytes), formatBytes(total));
      return a;
    }
    if (total > 0 && available < kMemoryRequirementBytes && !freed.contains(d.SerialNumber)) {
      memoryReasons.push_back(fmt::format("{} 可用内存不足：需要至少 {}，当前 {}", d.NameOrSerial(),
                                          formatBytes(kMemoryRequirementBytes),
                                          formatBytes(std::max<std::int64_t>(available, 0))));
    }
  }
  memoryReasons = unique(memoryReasons);
  if (!memoryReasons.empty()) {
    StartPreflightAnswer a;
    a.Blocked = true;
    a.RequiresConfirmation = false;
    a.Error = "Obrin可用内存不足，无法启动模型服务。";
    a.BlockReasons = memoryReasons;
    a.Reasons = memoryReasons;
    return a;
  }
  return std::optional<StartPreflightAnswer>{};
}

Status Pipeline::stopRequestedConflicts(const Context& ctx, const std::string& recordID,
                                        const std::vector<std::string>& serials, const DeploymentRecord& snap) {
  const auto confirmed = stringSet(snap.ProtectedProcessIDs);
  for (const auto& serial : serials) {
    auto status = host_.processStatus(ctx, serial, snap.UserID);
    if (!status) return std::unexpected(Error::wrap("重新检查冲突服务失败", *status.error));
    ConflictReport report = classifyConflicts(status.status.OllamaPs, status.status.Services);
    std::vector<std::string> stopList = snap.StopExisting ? report.StopServiceIDs : std::vector<std::string>{};
    if (!report.ProtectedIDs.empty()) {
      if (!snap.StopProtected) return std::unexpected(Error("检测到未确认的受保护模型服务"));
      for (const auto& id : report.ProtectedIDs) {
        if (!confirmed.contains(id)) return std::unexpected(Error("检测到启动确认后新增的受保护模型服务"));
      }
      stopList.insert(stopList.end(), report.ProtectedIDs.begin(), report.ProtectedIDs.end());
    }
    if (stopList.empty()) continue;
    VZ_RETURN_IF_ERROR(host_.requireSelectiveStop(ctx, snap.UserID));
    store_.updateRecord(recordID, [](DeploymentRecord& r) {
      r.Stage = "stopping";
      r.Message = "停止已确认的冲突模型服务";
      r.Progress = 5;
      r.PhaseProgress = 50;
    });
    if (auto st = stopServices(ctx, serial, snap.UserID, unique(stopList)); !st) {
      return std::unexpected(Error::wrap("停止冲突模型服务失败", st.error()));
    }
  }
  return {};
}

void Pipeline::finishStartDeployment(const std::string& recordID, std::string_view detail) {
  store_.stopAfterFailedStart(recordID, detail);
}

void Pipeline::runStartDeploymentWithDone(const std::string& id, SignalPtr done) {
  runStartDeployment(workers_.root(), workerTimeout_, id, std::move(done));
}

void Pipeline::runStartDeployment(const Context& parent, std::chrono::nanoseconds limit, const std::string& id,
                                  SignalPtr done) {
  WithCancel wc = clock_.withTimeout(parent, limit);
  WorkerExit exit{workers_, id, std::move(done), wc.cancel, std::nullopt};
  std::optional<DeploymentRecord> snap = registerWorker(id, wc.cancel, kStatusStarting, exit);
  if (!snap) {
    wc.cancel();
    return;
  }

  const Context& ctx = wc.ctx;
  const std::vector<std::string> serials = recordSerialNumbers(*snap);
  const std::string& user = snap->UserID;
  auto fail = [&](std::string detail) { finishStartDeployment(id, compensate(user, serials, std::move(detail))); };

  if (serials.size() != 2) return fail("部署记录缺少两台Obrin，无法重新启动");
  auto checked = checkPair(ctx, *snap, serials);
  if (!checked) return fail(checked.error());
  const RunSettings settings = checked->settings;
  const std::vector<Device> devices = std::move(checked->devices);
  if (auto st = stopRequestedConflicts(ctx, id, serials, *snap); !st) return fail(st.error().text());
  if (auto st = ensurePairAvailableMemory(ctx, user, devices); !st) return fail(st.error().text());

  // No staging on a restart: the devices keep what the first run put there.
  const RuntimeImageDescriptor image = runtimeImageDescriptor();
  std::string cacheDir = coldRuntimeCacheDirectory(image, settings.Concurrency, settings.ContextLength);
  if (auto releases = runtimeCacheReleasesForSettings(image, settings.Concurrency, settings.ContextLength);
      releases && releases->Match && releases->Releases.size() == 2 && releases->Releases.contains(0)) {
    cacheDir = toLowerASCII(releases->Releases.at(0).Descriptor.Fingerprint);
  }

  if (auto st = startPairServices(ctx, id, user, settings.Concurrency, settings.ContextLength, devices, cacheDir);
      !st) {
    return fail(st.error().text());
  }
  store_.updateRecord(id, [](DeploymentRecord& r) {
    r.Stage = "health_check";
    r.Message = "确认 rank0 OpenAI API";
    r.Progress = 97;
    r.PhaseProgress = 0;
  });
  if (auto st = waitHealthy(ctx, serials[0], user); !st) return fail("模型 API 健康检查失败: " + st.error().text());
  store_.completeRecord(id, modelAPIURL(devices[0]));
}

}  // namespace vz
