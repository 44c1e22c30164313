// Artifact progress: every Host job that moves an artifact (the network-drive
// download of the runtime image or of the warm caches, the image import on a
// device, the cache restore) reports progress in its own form; these
// conversions turn each report into one ArtifactProgress, which the staging
// steps hand to the pipeline's progress callback.
//
// All arithmetic is 64-bit; divisions truncate toward zero. A product that
// would leave the 64-bit range saturates at its limit instead.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host_messages.h"
#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_image.h"

namespace vz {

// Travels in memory only, from the staging steps to the callback, which
// copies it into the deployment record's fields of the same names.
struct ArtifactProgress {
  std::int64_t TotalFiles = 0;
  std::int64_t CompletedFiles = 0;
  std::string CurrentFile;
  std::int64_t CurrentFileIndex = 0;  // 1-based
  std::int64_t Progress = 0;          // percentage of this step, normally 0 to 100
  std::string Phase;
  TransferFigures Transfer;
  std::string Message;
  std::vector<ArtifactFileProgress> Files;
  // The runtime image is loaded on the device(s) this report speaks for.
  bool ImageLoaded = false;

  bool operator==(const ArtifactProgress&) const = default;
};

// Called synchronously by the task that produced the report; in the two-rank
// steps both rank tasks may call it at the same time, so it must serialise
// its own updates. An empty function is allowed and ignored.
using ArtifactProgressCallback = std::function<void(const ArtifactProgress&)>;

// 0 below 0, 100 above 100, else value.
std::int64_t clampPercent(std::int64_t value);

// start + clampPercent(percent) * (end - start) / 100, multiplying first:
// maps a step's percentage into its band of the overall percentage.
std::int64_t progressRange(std::int64_t start, std::int64_t end, std::int64_t percent);

// The report's counters, phase, bytes, rate, time, message and file rows
// copied; ImageLoaded false.
ArtifactProgress artifactProgressFromResponse(const ArtifactPrepareResponse& response);

// The download of the runtime image archive onto the network drive. Missing
// figures come from the image (total bytes, bytes from the percentage, one
// "runtime-image" row); a "succeeded" job is "completed" at 100 with one
// completed file. ImageLoaded stays false: a downloaded archive is not a
// loaded image.
ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& response);

// The import of the runtime image on one device. "queued" shows as
// "transferring"; a loaded or reused image, or a "succeeded" job, is
// "completed" at 100 with ImageLoaded true; otherwise the percentage is
// passed on as reported. Figures during "loading" are estimates.
ArtifactProgress imageLoadProgress(const RuntimeImageDescriptor& image, const ImageLoadResponse& response);

// The download of the two built-in warm-cache archives (by rank) onto the
// network drive. It fills the first half of the cache step: the percentage
// is halved, the phase is always "preparing_cache", every row's role is
// "runtime-cache".
ArtifactProgress runtimeCachesProgress(const std::map<std::int64_t, RuntimeCacheDescriptor>& caches,
                                       const ArtifactPrepareResponse& response);

}  // namespace vz
