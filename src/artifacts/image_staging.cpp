// Staging the runtime image: preflight on both devices, one download onto
// the network drive under the artifact lock, then the imports in parallel.
#include <fmt/format.h>

#include <limits>

#include "artifacts/runtime_artifacts.h"
#include "product/product.h"
#include "base/http_client.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "host/host_api.h"

namespace vz {

namespace {

using std::chrono::seconds;

// The image import fills 35 to 60 of the overall progress.
// publishParallelRuntimeImageImportProgress writes both ends as literals, so a change here must be
// made there too.
constexpr std::int64_t kImageBandStart = 35;
constexpr std::int64_t kImageBandWidth = 25;

// The job's own words for its failure, else the fallback.
std::string jobFailureText(std::string_view error, std::string_view message, std::string_view fallback) {
  // Text of nothing but whitespace counts as absent, so a blank error gives way to the message and
  // a blank message to the fallback.
  if (auto e = trimSpace(error); !e.empty()) return std::string(e);
  if (auto m = trimSpace(message); !m.empty()) return std::string(m);
  return std::string(fallback);
}

// Gives an ended wait an error even when the context holds none of its own.
Error contextError(const Context& ctx) { return ctx.err().value_or(Error::canceled()); }

// 35 + p * 25 / 100 without leaving the 64-bit range.
std::int64_t imageBand(std::int64_t p) {
  // The product is taken in 128 bits and truncated on division: p = 50 gives 35 + 1250 / 100 = 47,
  // and p = 100 gives 60.
  __int128 v = kImageBandStart + static_cast<__int128>(p) * kImageBandWidth / 100;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Strips slashes at both ends, so "/a/b/" becomes "a/b". The download, the image import and the
// cache export all take their storage path from here, which keeps them on the same folder.
std::string runtimeStoragePath() {
  std::string_view folder = kNetworkDriveFolder;
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder);
}

std::string runtimeArtifactNamespace() { return std::string(kPackageID) + "/models"; }

// Reports one device's import. The percentage from imageLoadProgress is moved into the image band,
// while the file row keeps its own 0 to 100 scale. An empty message selects the standard import
// text.
void publishImageImportProgress(std::int64_t rank, std::string_view message, const ArtifactProgressCallback& callback,
                                const RuntimeImageDescriptor& image, const ImageLoadResponse& report) {
  if (!callback) return;
  ArtifactProgress p = imageLoadProgress(image, report);
  p.Progress = imageBand(p.Progress);
  p.Message = fmt::format("rank{}：{}", rank, message.empty() ? std::string_view("网盘 → Obrin：并行导入运行镜像") : message);
  callback(p);
}

// Marks the start and the end of the whole import step, not of one device: 35 with no bytes moved,
// then 60 with the full image size.
void publishParallelRuntimeImageImportProgress(bool done, const ArtifactProgressCallback& callback,
                                               const RuntimeImageDescriptor& image) {
  if (!callback) return;
  ArtifactProgress p;
  p.TotalFiles = 1;
  p.CompletedFiles = done ? 1 : 0;
  p.CurrentFile = image.Name;
  p.CurrentFileIndex = 1;
  p.Progress = done ? 60 : 35;
  p.Phase = done ? "completed" : "transferring";
  p.Transfer.CurrentBytes = done ? image.Size : 0;
  p.Transfer.TotalBytes = image.Size;
  p.Message = done ? "网盘 → Obrin：并行导入运行镜像完成" : "网盘 → Obrin：并行导入运行镜像开始";
  p.ImageLoaded = done;
  p.Files.push_back(ArtifactFileProgress{.Role = "runtime-image",
                                         .Name = image.Name,
                                         .Status = done ? "succeeded" : "transferring",
                                         .DownloadedBytes = done ? image.Size : 0,
                                         .TotalBytes = image.Size,
                                         .Progress = done ? 100 : 0});
  callback(p);
}

// Runs in a fixed order: preflight, one archive download, then the imports that read that archive.
// Devices that already hold the image skip the last two steps, and when all of them do, nothing is
// downloaded.
Status RuntimeArtifacts::prepareRuntimeImage(const Context& ctx, const std::vector<std::string>& serials,
                                             std::string_view userID, const ArtifactProgressCallback& callback) {
  const RuntimeImageDescriptor& image = settings_.image;
  VZ_RETURN_IF_ERROR(validateRuntimeImageDescriptor(image));

  auto ready = preflightRuntimeImages(ctx, serials, userID, image);
  if (!ready) return std::unexpected(ready.error());

  // Holds ranks, not serials, because a task index in the import below is a position in this list.
  // If rank 0 is ready, pending is {1}, and task 0 imports on serials[1].
  std::vector<std::size_t> pending;
  for (std::size_t rank = 0; rank < serials.size(); ++rank) {
    if (!(*ready)[rank]) {
      pending.push_back(rank);
      continue;
    }
    // A made-up finished report lets a skipped device show up as completed through the same path
    // as a real import.
    ImageLoadResponse skipped;
    skipped.Status = "succeeded";
    skipped.Loaded = true;
    skipped.Reused = true;
    skipped.Progress = 100;
    publishImageImportProgress(static_cast<std::int64_t>(rank), kImportSkipMessage, callback, image, skipped);
  }
  if (pending.empty()) return {};

  // Must finish before any import starts, since the devices load the image from the network drive.
  VZ_RETURN_IF_ERROR(prepareRuntimeImageArchive(ctx, userID, callback, image));

  publishParallelRuntimeImageImportProgress(false, callback, image);
  // The imports run side by side and share the callback, so it must cope with calls from more than
  // one task. The first failure cancels the rest.
  VZ_RETURN_IF_ERROR(runAll(ctx, pending.size(), OnFailure::cancelOthers, [&](const Context& child, std::size_t i) {
    std::size_t rank = pending[i];
    return importRuntimeImage(child, serials[rank], userID, static_cast<std::int64_t>(rank), callback, image);
  }));
  publishParallelRuntimeImageImportProgress(true, callback, image);
  return {};
}

Result<std::vector<bool>> RuntimeArtifacts::preflightRuntimeImages(const Context& ctx,
                                                                   const std::vector<std::string>& serials,
                                                                   std::string_view userID,
                                                                   const RuntimeImageDescriptor& image) {
  // Written by one task each, read after all have been joined.
  std::vector<char> flags(serials.size(), 0);
  // A task fails here just when the context has ended; a device that gives no usable answer yields
  // false. There is therefore nothing to gain from cancelling the others.
  auto st = runAll(ctx, serials.size(), OnFailure::letOthersRun, [&](const Context& c, std::size_t i) -> Status {
    auto ready = preflightRuntimeImage(c, serials[i], userID, image);
    if (!ready) return std::unexpected(ready.error());
    // The flags are chars because neighbouring vector<bool> elements can share a byte, and writing
    // them from different tasks would be a data race.
    flags[i] = *ready ? 1 : 0;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return std::vector<bool>(flags.begin(), flags.end());
}

// True means the device reports this very image as ready, false that it needs an import. An error
// is kept for an ended context, so that cancellation is not mistaken for a missing image.
Result<bool> RuntimeArtifacts::preflightRuntimeImage(const Context& ctx, std::string_view serial,
                                                     std::string_view userID, const RuntimeImageDescriptor& image) {
  ImageStatusRequest req;
  req.ImageID = image.ImageID;
  auto status = host_.imageStatus(ctx, serial, req, userID);
  if (!status) {
    if (ctx.done()) return std::unexpected(contextError(ctx));
    return false;  // no usable answer: fall back to a transfer
  }
  if (!status->Ready) return false;
  // Ready alone is not enough: the reported ID must match too, ignoring letter case and
  // surrounding whitespace.
  return equalFoldASCII(trimSpace(status->ImageID), trimSpace(image.ImageID));
}

Status RuntimeArtifacts::prepareRuntimeImageArchive(const Context& ctx, std::string_view userID,
                                                    const ArtifactProgressCallback& callback,
                                                    const RuntimeImageDescriptor& image) {
  // The report lambda captures the callback and the image by reference, which holds because
  // runDriveDownload finishes before this function returns.
  DriveDownload d;
  d.artifactKey = "runtime-image";
  d.files.push_back(ArtifactFile{.Name = image.Name, .Size = image.Size, .SHA256 = image.SHA256, .URL = image.URL});
  d.failedText = "运行镜像归档下载失败";
  d.noJobIDText = "主项目未返回运行镜像下载任务 ID";
  d.report = [&](const ArtifactPrepareResponse& r) {
    if (callback) callback(runtimeImageProgress(image, r));
  };
  return runDriveDownload(ctx, userID, d);
}

// Starts a download job on the Host and polls it about once a second until it succeeds, fails or
// the context ends. Every answer obtained, the first included, goes to d.report before its status
// is examined.
Status RuntimeArtifacts::runDriveDownload(const Context& ctx, std::string_view userID, const DriveDownload& d) {
  VZ_RETURN_IF_ERROR(artifactLock_.acquire(ctx));
  // Keeps the lock through the whole polling loop and gives it back on every return, so downloads
  // sharing this lock run one after another.
  TokenGuard held(artifactLock_);

  VZ_RETURN_IF_ERROR(host_.requireAria2Downloader(ctx, userID));
  ArtifactPrepareRequest prepare;
  prepare.Namespace = runtimeArtifactNamespace();
  prepare.StoragePath = runtimeStoragePath();
  prepare.Artifacts = {{d.artifactKey, d.files}};
  prepare.VerifySHA256 = true;
  auto job = host_.prepareArtifacts(ctx, prepare, userID);
  if (!job) return std::unexpected(job.error());
  d.report(*job);

  // The Host job outlives an ended context unless it is cancelled here.
  auto abandon = [&](const std::string& jobID) {
    (void)host_.cancelArtifactPreparationDetached(jobID, userID);
    return std::unexpected(contextError(ctx));
  };
  for (;;) {
    // Status is checked before the job ID, because a first answer that is already finished needs
    // no polling and may come without an ID.
    if (job->Status == "succeeded") return {};
    if (job->Status == "failed" || job->Status == "canceled") {
      return std::unexpected(Error(jobFailureText(job->Error, job->Message, d.failedText)));
    }
    if (job->JobID.empty()) return std::unexpected(Error(d.noJobIDText));
    // A copy is needed: job is overwritten by the next poll, and abandon must still know which job
    // to cancel if that poll fails.
    const std::string jobID = job->JobID;
    if (!clock_.sleep(ctx, seconds(1))) return abandon(jobID);
    job = host_.artifactPreparation(ctx, jobID, userID);
    if (!job) {
      // A failed poll with the context ended is treated as a cancellation and stops the Host job.
      // Any other poll error is returned as it is, without cancelling the job.
      if (ctx.done()) return abandon(jobID);
      return std::unexpected(job.error());
    }
    d.report(*job);
  }
}

// Starts the load on one device and follows it like runDriveDownload, but without the artifact
// lock, so several devices can import at once.
Status RuntimeArtifacts::importRuntimeImage(const Context& ctx, std::string_view serial, std::string_view userID,
                                            std::int64_t rank, const ArtifactProgressCallback& callback,
                                            const RuntimeImageDescriptor& image) {
  ImageLoadRequest req;
  req.StoragePath = runtimeStoragePath();
  req.ImageID = image.ImageID;
  req.Name = image.Name;
  req.Size = image.Size;
  req.SHA256 = image.SHA256;
  auto started = host_.loadImage(ctx, serial, req, userID);
  if (!started) return std::unexpected(Error::wrap(fmt::format("rank{} 运行镜像传输失败", rank), started.error()));
  ImageLoadResponse job = std::move(*started);

  // Any one of the three signs is enough, so an image the device already had ends the loop on the
  // first answer.
  auto finished = [](const ImageLoadResponse& r) { return r.Loaded || r.Reused || r.Status == "succeeded"; };
  auto abandon = [&](const std::string& jobID) {
    (void)host_.cancelImageLoadDetached(serial, jobID, userID);
    return std::unexpected(contextError(ctx));
  };
  for (;;) {
    // Published before the exit checks, so the final state, failed or finished, also reaches the
    // callback.
    publishImageImportProgress(rank, "", callback, image, job);
    // Without a job ID there is nothing to poll. The loop ends and the check after it decides
    // between success and an unfinished import.
    if (job.JobID.empty() || finished(job)) break;
    if (job.Status == "failed" || job.Status == "canceled") {
      return std::unexpected(Error(
          fmt::format("rank{} 运行镜像导入失败: {}", rank, jobFailureText(job.Error, job.Message, "Obrin镜像导入失败"))));
    }
    const std::string jobID = job.JobID;
    // A sleep cut short means the context ended, for instance because another rank's import
    // failed; the device's job is then cancelled too.
    if (!clock_.sleep(ctx, seconds(1))) return abandon(jobID);
    auto next = host_.imageLoad(ctx, serial, jobID, userID);
    if (!next) {
      if (ctx.done()) return abandon(jobID);
      return std::unexpected(Error::wrap(fmt::format("rank{} 镜像导入状态查询失败", rank), next.error()));
    }
    job = std::move(*next);
  }
  if (finished(job)) return {};
  return std::unexpected(Error(fmt::format("rank{} 镜像导入未完成", rank)));
}

}  // namespace vz
