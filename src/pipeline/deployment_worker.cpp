// The deployment worker: one record from "queued" to a healthy pair, or to
// "failed" with both rank services stopped again.
#include <fmt/format.h>

#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_cache_profile.h"
#include "product/product.h"
#include "base/lists.h"
#include "base/strings.h"
#include "catalog/settings.h"
#include "pipeline/compose.h"
#include "pipeline/pipeline.h"

namespace vz {

namespace {

using namespace std::chrono_literals;

// Bounds the stop made after a failure, on a context apart from the worker's own limit.
constexpr auto kCompensationTimeout = 60s;

// Trimming and lower-casing let the phase comparisons below match " Verifying " as well as
// "verifying", and turn a blank phase into an empty one.
std::string lowerPhase(std::string_view phase) { return toLowerASCII(trimSpace(phase)); }

// A stage of the pipeline's own: stage, progress, phase progress, message.
ProgressReport stageReport(StageWord stage, std::int64_t progress, std::int64_t phase,
                           std::string_view message) {
  return {.stage = std::move(stage), .message = std::string(message), .progress = progress, .phaseProgress = phase};
}

// A staging step's report: its stage, message and percentages, with the
// byte, rate, time and file figures of the report.
ProgressReport artifactReport(StageWord stage, std::string_view message, std::int64_t progress,
                              std::int64_t phase, const ArtifactProgress& p) {
  ProgressReport report = stageReport(std::move(stage), progress, phase, message);
  report.counts = ProgressReport::FileCounts{p.Transfer.CurrentBytes, p.Transfer.TotalBytes, p.CurrentFile,
                                             p.CurrentFileIndex,       p.TotalFiles,           p.CompletedFiles};
  report.transfer = ProgressReport::Transfer{p.Transfer.SpeedBytesPerSecond, p.Transfer.ETASeconds,
                                             p.Transfer.Estimated, p.Files};
  return report;
}

// A stage that announces a two-archive cache step.
ProgressReport cacheStageReport(std::string_view message, std::int64_t totalBytes, const std::string& firstName) {
  ProgressReport report = stageReport(RecordStage::preparing_cache, 60, 0, message);
  // Positional counts: 0 of totalBytes moved, the named file is number 1 of 2, and 0 files are
  // completed.
  report.counts = ProgressReport::FileCounts{0, totalBytes, firstName, 1, 2, 0};
  return report;
}

}  // namespace

std::string modelAPIURL(const Device& rank0) { return fmt::format("http://{}:{}/v1", rank0.IP, kModelAPIPort); }

// Turns the percentage of one phase into the overall figure, while the phase progress keeps the
// clamped percentage itself. A phase that matches none of the branches passes its percentage
// through as the overall figure.
ProgressReport imageProgressReport(const ArtifactProgress& p) {
  const std::int64_t percent = clampPercent(p.Progress);
  const std::string phase = lowerPhase(p.Phase);
  std::int64_t overall = percent;
  // A report without a phase is counted as part of the download, matching the downloading stage it
  // is given below.
  if (phase.empty() || phase == "queued" || phase == "downloading") {
    overall = progressRange(10, 30, percent);
  } else if (phase == "verifying") {
    overall = progressRange(30, 35, percent);
  } else if (phase == "loading" || phase == "transferring") {
    // Here the percentage is already taken as the overall figure, with the end of verification as
    // its floor: 20 is shown as 35, while 48 stays 48.
    overall = std::max<std::int64_t>(percent, 35);
  } else if (phase == "completed") {
    // Completed without a loaded image means the import is still to come, so the overall figure is
    // held at 35 whatever percentage came with the report.
    overall = p.ImageLoaded ? percent : 35;
  }
  std::string message(trimSpace(p.Message));
  return artifactReport(phase.empty() ? StageWord(RecordStage::downloading) : StageWord::hostPhase(phase),
                        message.empty() ? "准备通用运行镜像" : message, overall, percent, p);
}

ProgressReport cacheProgressReport(const ArtifactProgress& p) {
  const std::int64_t percent = clampPercent(p.Progress);
  const std::string phase = lowerPhase(p.Phase);
  // The full percentage goes into the phase progress and its scaled form into the overall one.
  // Unlike the image report, an empty message gets no default text here.
  return artifactReport(phase.empty() ? StageWord(RecordStage::preparing_cache) : StageWord::hostPhase(phase), trimSpace(p.Message),
                        progressRange(60, 64, percent), percent, p);
}

// Runs from cheap to costly: the record's own settings first, then the device lookup, then the
// memory reading on the devices. The first failure ends the check, so a record with bad settings
// never causes a device call.
std::expected<Pipeline::CheckedPair, std::string> Pipeline::checkPair(const Context& ctx,
                                                                      const DeploymentRecord& snap,
                                                                      const std::vector<std::string>& serials) {
  const RunSettings settings = settingsForRecord(snap);
  if (auto st = validateSettings(settings.Concurrency, settings.ContextLength); !st) {
    return std::unexpected("部署记录中的运行参数无效: " + st.error().text());
  }
  auto resolved = devices_.resolveDevices(ctx, snap.UserID, serials);
  if (!resolved) return std::unexpected(resolved.error().error.text());
  // The size is tested first, because entries 0 and 1 may be read only once two devices are known
  // to be there.
  if (resolved->size() != 2 || !parsesAsIP(trimSpace((*resolved)[0].IP)) ||
      !parsesAsIP(trimSpace((*resolved)[1].IP))) {
    return std::unexpected(std::string("两台Obrin必须提供有效的管理网 IP"));
  }
  if (auto st = ensurePairPhysicalCapacity(ctx, snap.UserID, *resolved); !st) {
    return std::unexpected(st.error().text());
  }
  return CheckedPair{settings, std::move(*resolved)};
}

// The returned reader keeps a reference to ctx and a view of userID, so it must not outlive the
// caller's arguments. Both callers below use it within a single expression.
MemoryReader Pipeline::memoryReader(const Context& ctx, std::string_view userID) {
  return [this, &ctx, userID](const Device& d) { return host_.deviceResources(ctx, d.SerialNumber, userID); };
}

Status Pipeline::ensurePairPhysicalCapacity(const Context& ctx, std::string_view userID,
                                            const std::vector<Device>& devices) {
  // The helper returns a text only when a device falls short, so an empty optional is the success
  // case.
  if (auto text = totalMemoryShortfall(devices, memoryReader(ctx, userID))) return std::unexpected(Error(*text));
  return {};
}

Status Pipeline::ensurePairAvailableMemory(const Context& ctx, std::string_view userID,
                                           const std::vector<Device>& devices) {
  if (auto text = availableMemoryShortfall(devices, memoryReader(ctx, userID))) return std::unexpected(Error(*text));
  return {};
}

std::optional<DeploymentRecord> Pipeline::registerWorker(const std::string& id, const CancelFunc& cancel,
                                                         std::optional<RecordStatus> required, WorkerExit& exit) {
  const std::uint64_t ticket = workers_.attach(id, cancel);
  std::optional<DeploymentRecord> snap = store_.snapshotForWorker(id, required);
  if (!snap) {
    // The ticket has not been handed to exit on this path, so its destructor will not detach; it
    // has to happen here.
    workers_.detach(id, ticket);
    return std::nullopt;
  }
  // From this point the exit object owes the cancel and the detach.
  exit.ticket = ticket;
  return snap;
}

Pipeline::WorkerExit::~WorkerExit() {
  // Without a ticket the record did not qualify and registerWorker has already detached, so only
  // the completion below is left to do.
  if (ticket) {
    cancel();
    workers.detach(id, *ticket);
  }
  workers.complete(id, done);
}

std::string Pipeline::compensate(std::string_view userID, const std::vector<std::string>& serials,
                                 std::string detail) {
  // Derived from the background, not from the worker's context: a run that failed because it was
  // cancelled or timed out has an ended context, under which the stop could not do its work.
  ScopedContext own(clock_.withTimeout(Context::background(), kCompensationTimeout));
  // A failed stop is appended and does not replace the first cause: "A" becomes "A; 双节点补偿停止: B".
  if (auto st = stopPair(own.ctx(), userID, serials); !st) detail += "; 双节点补偿停止: " + st.error().text();
  return detail;
}

void Pipeline::runDeploymentWithDone(const std::string& id, SignalPtr done) {
  // Destroyed last: the deregistration, then the completion signal.
  WithCancel wc = clock_.withTimeout(workers_.root(), workerTimeout_);
  WorkerExit exit{workers_, id, std::move(done), wc.cancel, std::nullopt};
  std::optional<DeploymentRecord> snap = registerWorker(id, wc.cancel, std::nullopt, exit);
  if (!snap) {
    // The exit object holds no ticket here and so will not cancel; this call ends the context
    // instead.
    wc.cancel();
    return;
  }

  const Context& ctx = wc.ctx;
  const std::vector<std::string> serials = snap->SerialNumbers;
  const std::string& user = snap->UserID;
  // Each failure below leaves through this: both devices are stopped first, and only then is the
  // record marked failed with the combined text. It applies to the early checks too, before this
  // run has deployed anything.
  auto fail = [&](std::string detail) {
    store_.failRun(id, compensate(user, serials, std::move(detail)));
  };
  auto progress = [&](const ProgressReport& p) { store_.reportProgress(id, p); };

  store_.beginDeploying(id, stageReport(RecordStage::checking, 0, 100, "检查双机环境和管理网"));

  if (serials.size() != 2 || isBlank(serials[0]) || isBlank(serials[1])) {
    return fail("部署记录缺少两台Obrin；请选择两台兼容 Thor 设备");
  }
  auto checked = checkPair(ctx, *snap, serials);
  if (!checked) return fail(checked.error());
  const RunSettings settings = checked->settings;
  const std::vector<Device> devices = std::move(checked->devices);

  // The conflicts may have changed since the user confirmed them.
  if (auto st = stopRequestedConflicts(ctx, id, serials, *snap, kDeployRecheck); !st) return fail(st.error().text());

  const RuntimeSettings& runtime = artifacts_.settings();
  const RuntimeImageDescriptor& image = runtime.image;
  if (auto st = validateRuntimeImageDescriptor(image); !st) return fail("运行镜像元数据无效: " + st.error().text());
  // Worked out before any cache is tried, since it is the fallback for each cache path that fails.
  const std::string coldDir = coldRuntimeCacheDirectory(image, settings.Concurrency, settings.ContextLength);
  // An error here does not fail the run; chooseWarmCache checks the result and falls back to the
  // cold directory.
  auto releases =
      runtimeCacheReleasesForSettings(image, settings.Concurrency, settings.ContextLength, runtime.cachesDisabled);

  ProgressReport downloading = stageReport(RecordStage::downloading, 10, 0, "从Fennic网盘准备通用运行镜像");
  downloading.counts = ProgressReport::FileCounts{0, image.Size, image.Name, 1, 1, 0};
  downloading.archive = ProgressReport::Archive{image.SHA256, image.Size};
  progress(downloading);
  auto onImage = [&](const ArtifactProgress& p) { progress(imageProgressReport(p)); };
  if (auto st = artifacts_.prepareRuntimeImage(ctx, serials, user, onImage); !st) {
    return fail("准备运行镜像失败: " + st.error().text());
  }

  // Has no error result: cache trouble only costs a cold start. If ctx ended meanwhile, the deploy
  // that follows is what reports it.
  const WarmCacheChoice cache = chooseWarmCache(ctx, id, serials, user, image, settings, coldDir, releases);

  if (auto st = startPairServices(ctx, id, user, settings.Concurrency, settings.ContextLength, devices,
                                  cache.directory);
      !st) {
    return fail(st.error().text());
  }
  progress(stageReport(RecordStage::health_check, 97, 0, "确认 rank0 OpenAI API"));
  // Only the first serial is probed, because the start plan puts rank 0, which serves the API, on
  // device 0.
  if (auto st = waitHealthy(ctx, serials[0], user); !st) return fail("模型 API 健康检查失败: " + st.error().text());

  // Saving waits until the pair is healthy and is done only after a cold start; a restored or
  // built-in cache is not published again.
  if (cache.cold) {
    progress(stageReport(RecordStage::publishing_cache, 98, 0, "双机并行保存 CUDA/Triton/FlashInfer 冷启动缓存到网盘"));
    auto published =
        artifacts_.publishRuntimeCaches(ctx, serials, user, image, settings.Concurrency, settings.ContextLength);
    if (published) {
      std::int64_t total = 0;
      for (const auto& [rank, c] : *published) total += c.Size;
      // Falls back to an empty name when rank 0 is absent from the result, as at() would throw.
      std::string first = published->contains(0) ? published->at(0).Name : std::string();
      ProgressReport saved = stageReport(RecordStage::health_check, 99, 100, "CUDA/Triton/FlashInfer 缓存已保存到网盘");
      saved.counts = ProgressReport::FileCounts{total, total, first, 2, 2, 2};
      progress(saved);
    } else if (ctx.done()) {
      // Cancelled (or out of time) while publishing: the pair keeps running
      // and the record stays as the cancel left it.
      return;
    } else {
      // A failed save is only reported. The model already serves, so the record is still completed
      // below.
      progress(stageReport(RecordStage::health_check, 98, 100, "CUDA 缓存保存失败，模型服务已可用"));
    }
  }
  store_.completeRecord(id, modelAPIURL(devices[0]));
}

// Tries the network disk, then the built-in pair, then settles for coldDir. The returned flag
// tells the worker whether to publish the caches after the health check.
Pipeline::WarmCacheChoice Pipeline::chooseWarmCache(const Context& ctx, const std::string& id,
                                                    const std::vector<std::string>& serials, std::string_view user,
                                                    const RuntimeImageDescriptor& image, const RunSettings& settings,
                                                    const std::string& coldDir,
                                                    const Result<RuntimeCacheSettingsMatch>& releases) {
  auto stage = [&](RecordStage name, std::string_view message) {
    store_.reportProgress(id, stageReport(name, 60, 0, message));
  };
  auto onCache = [&](const ArtifactProgress& p) { store_.reportProgress(id, cacheProgressReport(p)); };

  auto expected = expectedRuntimeCacheArtifacts(image, settings.Concurrency, settings.ContextLength);
  // Without valid expected artifacts there is nothing to look up, but the built-in pair below is
  // still tried.
  if (!expected) {
    stage(RecordStage::compiling_kernels, "CUDA 缓存指纹无效，使用隔离冷缓存");
  } else {
    stage(RecordStage::checking_cache, "查询网盘中匹配的 CUDA/Triton/FlashInfer 缓存");
    auto found = artifacts_.lookupRuntimeCaches(ctx, user, *expected, image);
    // A failed lookup and a miss differ only in the message; both go on to the built-in pair.
    if (!found) {
      stage(RecordStage::checking_cache, "网盘 CUDA 缓存查询失败，检查内置预热缓存");
    } else if (!found->Found) {
      stage(RecordStage::checking_cache, "网盘未命中匹配 CUDA 缓存，检查内置预热缓存");
    } else {
      const auto& caches = found->Caches;
      // A hit must carry both ranks, since at() throws for a missing one.
      store_.reportProgress(id, cacheStageReport("网盘命中匹配 CUDA 缓存，双机并行恢复",
                                                 caches.at(0).Size + caches.at(1).Size, caches.at(0).Name));
      // Only a successful restore returns; a failed one goes on to the built-in pair.
      if (artifacts_.restoreRuntimeCaches(ctx, serials, user, caches, image, onCache)) {
        // The lower-cased fingerprint of rank 0 names the directory that both ranks are started
        // with.
        return {toLowerASCII(caches.at(0).Fingerprint), false};
      }
      stage(RecordStage::compiling_kernels, "网盘 CUDA 缓存恢复失败，使用隔离冷缓存");
    }
  }

  // The built-in pair, the last source before a cold start.
  if (!releases) {
    stage(RecordStage::compiling_kernels, "内置 CUDA 缓存元数据无效，使用隔离冷缓存");
    return {coldDir, true};
  }
  const RuntimeCacheReleases& set = releases->Releases;
  // Both ranks and matching settings are required: a set holding one rank, or one made for other
  // settings, ends in the cold directory.
  if (set.size() == 2 && releases->Match && set.contains(0) && set.contains(1)) {
    RuntimeCacheDescriptors builtIn{{0, set.at(0).Descriptor}, {1, set.at(1).Descriptor}};
    store_.reportProgress(id, cacheStageReport("准备匹配的内置 CUDA 缓存", builtIn.at(0).Size + builtIn.at(1).Size,
                                               builtIn.at(0).Name));
    if (artifacts_.prepareRuntimeCaches(ctx, serials, user, builtIn, image, onCache)) {
      return {toLowerASCII(builtIn.at(0).Fingerprint), false};
    }
    stage(RecordStage::compiling_kernels, "内置 CUDA 缓存不可用，使用隔离冷缓存");
    return {coldDir, true};
  }
  // An incomplete set also gets the mismatch text; only an empty one is reported as not found.
  stage(RecordStage::compiling_kernels,
        set.empty() ? "未找到可用 CUDA 缓存，使用隔离冷缓存" : "运行参数与内置 CUDA 缓存不匹配，使用隔离冷缓存");
  return {coldDir, true};
}

}  // namespace vz
