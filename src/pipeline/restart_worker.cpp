// Starting a stopped deployment again: the preflight that decides whether the
// start may proceed, the conflict re-check that both workers run, and the
// worker that brings the pair back up on the image and caches the devices
// already hold.
#include <fmt/format.h>

#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_cache_profile.h"
#include "product/product.h"
#include "base/lists.h"
#include "base/strings.h"
#include "catalog/settings.h"
#include "host/process_status.h"
#include "pipeline/pipeline.h"

namespace vz {

// Reads the devices in order and gives up at the first that cannot be read, so callers get an
// entry for every device or an error, never a partial list.
Result<std::vector<DeviceConflicts>> Pipeline::readConflicts(const Context& ctx, std::string_view userID,
                                                             const std::vector<Device>& devices,
                                                             const AdmissionRules& rules) {
  std::vector<DeviceConflicts> out;
  for (const auto& d : devices) {
    auto status = host_.processStatus(ctx, d.SerialNumber, userID);
    if (!status) {
      // The rules choose between passing the host's error on unchanged and wrapping it with the
      // device's name.
      if (!rules.nameDeviceInReadFailure) return std::unexpected(*status.error);
      return std::unexpected(Error::wrap(fmt::format("检查Obrin {} 上的冲突服务失败", d.NameOrSerial()), *status.error));
    }
    out.push_back({d.NameOrSerial(), d.SerialNumber, classifyConflicts(status.status.OllamaPs, status.status.Services)});
  }
  return out;
}

// Decides without stopping anything: the result is an error, an answer for the caller, or an empty
// optional when nothing stands in the way. Conflicts are judged before memory because admitMemory
// needs decision.freed, and an answer about conflicts returns before memory is read. The worker
// later checks conflicts again through stopRequestedConflicts.
Result<std::optional<AdmissionAnswer>> Pipeline::startPreflight(const Context& ctx, std::string_view userID,
                                                                const std::vector<Device>& devices,
                                                                const deployRequest& req) {
  auto conflicts = readConflicts(ctx, userID, devices, kStartAdmission);
  if (!conflicts) return std::unexpected(conflicts.error());
  ConflictDecision decision = admitConflicts(*conflicts, confirmationOf(req), kStartAdmission);
  if (decision.answer) return decision.answer;
  if (decision.selectiveStop) VZ_RETURN_IF_ERROR(host_.requireSelectiveStop(ctx, userID));
  return admitMemory(devices, memoryReader(ctx, userID), decision.freed);
}

// Reads each device afresh, since its services may have changed after the preflight, and compares
// them with the confirmation kept in the record snapshot. Devices are handled one after another:
// if the second fails, what was stopped on the first is not started again here.
Status Pipeline::stopRequestedConflicts(const Context& ctx, const std::string& recordID,
                                        const std::vector<std::string>& serials, const DeploymentRecord& snap,
                                        const RecheckRules& rules) {
  const Confirmation confirmed = confirmationOf(snap);
  for (const auto& serial : serials) {
    auto status = host_.processStatus(ctx, serial, snap.UserID);
    if (!status) return std::unexpected(Error::wrap("重新检查冲突服务失败", *status.error));
    auto stopList =
        recheckConflicts(classifyConflicts(status.status.OllamaPs, status.status.Services), confirmed, rules);
    if (!stopList) return std::unexpected(Error(stopList.error()));
    // A device with nothing to stop needs neither the selective stop check nor a progress report.
    if (stopList->empty()) continue;
    if (rules.selectiveStopBeforeEachStop) VZ_RETURN_IF_ERROR(host_.requireSelectiveStop(ctx, snap.UserID));
    store_.reportProgress(recordID,
                          {.stage = RecordStage::stopping, .message = "停止已确认的冲突模型服务", .progress = 5, .phaseProgress = 50});
    if (auto st = stopServices(ctx, serial, snap.UserID, *stopList); !st) {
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

// Runs the whole restart on the calling thread and reports its result only through the record. The
// limit covers every step together, so time spent stopping conflicts leaves less for the health
// check; a recovery passes its restartLimit, 30 minutes by default.
void Pipeline::runStartDeployment(const Context& parent, std::chrono::nanoseconds limit, const std::string& id,
                                  SignalPtr done) {
  WithCancel wc = clock_.withTimeout(parent, limit);
  WorkerExit exit{workers_, id, std::move(done), wc.cancel, std::nullopt};
  std::optional<DeploymentRecord> snap = registerWorker(id, wc.cancel, RecordStatus::starting, exit);
  // Without a snapshot there is no run to fail, so this returns without touching the devices or
  // finishing the record.
  if (!snap) {
    wc.cancel();
    return;
  }

  const Context& ctx = wc.ctx;
  const std::vector<std::string> serials = recordSerialNumbers(*snap);
  const std::string& user = snap->UserID;
  // compensate runs first, as the argument, and the detail it returns is what gets recorded. It is
  // not given ctx, which may already have timed out or been cancelled.
  auto fail = [&](std::string detail) { finishStartDeployment(id, compensate(user, serials, std::move(detail))); };

  // The code below relies on exactly two devices and indexes the first directly.
  if (serials.size() != 2) return fail("部署记录缺少两台Obrin，无法重新启动");
  auto checked = checkPair(ctx, *snap, serials);
  if (!checked) return fail(checked.error());
  const RunSettings settings = checked->settings;
  const std::vector<Device> devices = std::move(checked->devices);
  // Conflicts are stopped before memory is checked, so that memory they give back can count as
  // available.
  if (auto st = stopRequestedConflicts(ctx, id, serials, *snap, kStartRecheck); !st) return fail(st.error().text());
  if (auto st = ensurePairAvailableMemory(ctx, user, devices); !st) return fail(st.error().text());

  // No staging on a restart: the devices keep what the first run put there.
  const RuntimeSettings& runtime = artifacts_.settings();
  const RuntimeImageDescriptor& image = runtime.image;
  std::string cacheDir = coldRuntimeCacheDirectory(image, settings.Concurrency, settings.ContextLength);
  // The cold directory stays the choice unless the lookup succeeds, matches, and holds exactly two
  // releases with one under key 0. A failed lookup therefore does not fail the restart. Both
  // devices get the same directory, named by the lowercased fingerprint of release 0, so "AB12"
  // becomes "ab12".
  if (auto releases = runtimeCacheReleasesForSettings(image, settings.Concurrency, settings.ContextLength,
                                                      runtime.cachesDisabled);
      releases && releases->Match && releases->Releases.size() == 2 && releases->Releases.contains(0)) {
    cacheDir = toLowerASCII(releases->Releases.at(0).Descriptor.Fingerprint);
  }

  if (auto st = startPairServices(ctx, id, user, settings.Concurrency, settings.ContextLength, devices, cacheDir);
      !st) {
    return fail(st.error().text());
  }
  store_.reportProgress(id,
                        {.stage = RecordStage::health_check, .message = "确认 rank0 OpenAI API", .progress = 97, .phaseProgress = 0});
  // Only the first device is asked, as its URL is the one stored on completion. The record is
  // completed only after this passes, and a failure here goes through compensate like the earlier
  // ones.
  if (auto st = waitHealthy(ctx, serials[0], user); !st) return fail("模型 API 健康检查失败: " + st.error().text());
  store_.completeRecord(id, modelAPIURL(devices[0]));
}

}  // namespace vz
