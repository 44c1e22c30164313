/*
 * Turns the Host's download and image-load answers into the progress records shown for a
 * deployment. Each conversion keeps the figures the job reported, fills gaps from the known
 * artifact sizes, and overrides them with complete figures once the job has succeeded. Byte and
 * percentage arithmetic goes through 128 bits and is cut to the 64-bit range, so odd figures from
 * a job cannot overflow.
 */
#include "artifacts/progress.h"

#include <limits>

#include "base/strings.h"

namespace vz {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(__int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<std::int64_t>(v);
}

// a * b / 100, the product taken in 128 bits so that it cannot overflow.
std::int64_t percentOf(std::int64_t a, std::int64_t b) { return saturate(static_cast<__int128>(a) * b / 100); }

std::int64_t addSaturating(std::int64_t a, std::int64_t b) { return saturate(static_cast<__int128>(a) + b); }

ArtifactFileProgress fileRow(std::string role, std::string name, std::string status, std::int64_t downloaded,
                                      std::int64_t total, std::int64_t progress) {
  return ArtifactFileProgress{std::move(role), std::move(name), std::move(status),
                                       downloaded,      total,           progress};
}

}  // namespace

std::int64_t clampPercent(std::int64_t value) {
  if (value < 0) return 0;
  if (value > 100) return 100;
  return value;
}

// Maps a percentage onto start..end, clamping it first: 35, 60 and 50 give 35 + 50 * 25 / 100 =
// 47, and a percent of 150 gives 60.
std::int64_t progressRange(std::int64_t start, std::int64_t end, std::int64_t percent) {
  __int128 span = static_cast<__int128>(end) - start;
  return saturate(start + clampPercent(percent) * span / 100);
}

ArtifactProgress artifactProgressFromResponse(const ArtifactPrepareResponse& r) {
  ArtifactProgress p;
  p.TotalFiles = r.TotalFiles;
  p.CompletedFiles = r.CompletedFiles;
  p.CurrentFile = r.CurrentFile;
  p.CurrentFileIndex = r.CurrentFileIndex;
  p.Progress = r.Progress;
  p.Phase = r.Phase;
  p.Transfer = r.Transfer;
  p.Message = r.Message;
  p.Files = r.Files;
  p.ImageLoaded = false;
  return p;
}

// Fills in the phase from the status and the sizes from the image. The percentage stays on the
// job's own 0 to 100 scale.
ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& response) {
  ArtifactProgress p = artifactProgressFromResponse(response);
  if (p.Phase.empty()) p.Phase = response.Status;
  if (p.Transfer.TotalBytes < 1) p.Transfer.TotalBytes = image.Size;
  // The image's size, even when the job reported a total of its own.
  if (p.Transfer.CurrentBytes < 1 && p.Progress > 0) p.Transfer.CurrentBytes = percentOf(image.Size, p.Progress);
  // Must come before the success branch, which overwrites the first row and so needs one to exist.
  if (response.Files.empty()) {
    p.Files.push_back(fileRow("runtime-image", image.Name, p.Phase, p.Transfer.CurrentBytes, image.Size, p.Progress));
  }
  p.TotalFiles = 1;
  if (response.Status == "succeeded") {
    p.Phase = "completed";
    p.Progress = 100;
    p.Transfer.CurrentBytes = image.Size;
    p.Transfer.TotalBytes = image.Size;
    p.CompletedFiles = 1;
    p.Files.front() = fileRow("runtime-image", image.Name, "completed", image.Size, image.Size, 100);
  }
  return p;
}

// Describes one device's load. The phase falls back to the status, and a queued job is shown as
// transferring.
ArtifactProgress imageLoadProgress(const RuntimeImageDescriptor& image, const ImageLoadResponse& response) {
  std::string phase(trimSpace(response.Phase));
  if (phase.empty()) phase = std::string(trimSpace(response.Status));
  if (phase == "queued") phase = "transferring";
  std::int64_t total = response.Transfer.TotalBytes < 1 ? image.Size : response.Transfer.TotalBytes;
  std::int64_t current = response.Transfer.CurrentBytes;
  // Bytes are estimated from the percentage when the job gives none: 40 percent of a total of 1000
  // gives 400.
  if (current < 1 && response.Progress > 0) current = percentOf(response.Progress, total);
  bool loaded = response.Loaded || response.Reused || response.Status == "succeeded";
  std::int64_t percent = response.Progress;
  // A loaded or reused image may come with no transfer figures, so completion sets them all to
  // full.
  if (loaded) {
    current = total;
    phase = "completed";
    percent = 100;
  }

  ArtifactProgress p;
  p.TotalFiles = 1;
  p.CompletedFiles = loaded ? 1 : 0;
  p.CurrentFile = image.Name;
  p.CurrentFileIndex = 1;
  p.Progress = percent;
  p.Phase = phase;
  p.Transfer = response.Transfer;
  p.Transfer.CurrentBytes = current;
  p.Transfer.TotalBytes = total;
  // During the loading phase the byte figures are marked as estimates even if the job did not say
  // so.
  p.Transfer.Estimated = response.Transfer.Estimated || phase == "loading";
  p.Message = response.Message;
  p.ImageLoaded = loaded;
  p.Files.push_back(fileRow("runtime-image", image.Name, phase, current, total, percent));
  return p;
}

// Covers both ranks' caches as one download whose total is the sum of their sizes. A missing rank
// counts as an empty descriptor of its own, adding nothing to a total unless its default size
// does.
ArtifactProgress runtimeCachesProgress(const std::map<std::int64_t, RuntimeCacheDescriptor>& caches,
                                       const ArtifactPrepareResponse& response) {
  auto descriptor = [&](std::int64_t rank) {
    auto it = caches.find(rank);
    return it == caches.end() ? RuntimeCacheDescriptor{} : it->second;
  };
  const RuntimeCacheDescriptor rank0 = descriptor(0);
  const RuntimeCacheDescriptor rank1 = descriptor(1);
  const std::int64_t total = addSaturating(rank0.Size, rank1.Size);

  ArtifactProgress p = artifactProgressFromResponse(response);
  // Uses the job's full-scale percentage, so it must stay ahead of the halving below: at 80
  // percent the bytes are 80 percent of the total, while the progress shown becomes 40.
  if (p.Transfer.CurrentBytes < 1 && p.Progress > 0) p.Transfer.CurrentBytes = percentOf(p.Progress, total);
  if (p.Transfer.TotalBytes < 1) p.Transfer.TotalBytes = total;
  if (p.TotalFiles == 0) p.TotalFiles = 2;
  p.Phase = "preparing_cache";
  // The download fills the first half of the cache step; the restore on the
  // devices fills the second.
  p.Progress = clampPercent(p.Progress) / 2;
  // Success stops at 50, not 100, because the restore on the devices is still to come.
  if (response.Status == "succeeded") {
    p.Progress = 50;
    p.CompletedFiles = 2;
    p.Transfer.CurrentBytes = total;
    p.Transfer.TotalBytes = total;
  }
  if (p.Message.empty()) p.Message = "下载并校验预热 CUDA 缓存到网盘";
  if (!p.Files.empty()) {
    // Rows from the job keep their figures and get just the role replaced; without any, one
    // placeholder row per rank is made.
    for (auto& row : p.Files) row.Role = "runtime-cache";
  } else {
    p.Files.push_back(fileRow("runtime-cache", rank0.Name, "preparing", 0, rank0.Size, p.Progress));
    p.Files.push_back(fileRow("runtime-cache", rank1.Name, "preparing", 0, rank1.Size, p.Progress));
  }
  return p;
}

}  // namespace vz
