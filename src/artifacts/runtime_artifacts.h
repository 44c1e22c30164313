// Getting the runtime artifacts onto the pair's devices through the Host:
// the runtime image (staged once on the user's network drive, then imported
// into each device that lacks it) and the warm kernel caches (looked up on
// the drive, or downloaded from the built-in pair, restored into both
// devices, and published from a cold start for the next deployment).
//
// Every network-drive download job runs under the artifact lock, so at most
// one such job is driven at a time across the process. Imports, restores and
// exports are per device and run in parallel, two at a time, where the first
// failure cancels the other.
//
// Every wait here ends at once when the context ends; a Host job that is
// being waited for is then cancelled on the Host under a fresh 5-second
// deadline before the operation returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/progress.h"
#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_image.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/token_lock.h"
#include "host/host_api.h"
#include "host/host_messages.h"

namespace vz {

// Where the package keeps its artifacts on the user's network drive, and
// the namespace of its downloads.
std::string runtimeStoragePath();   // "AI 模型/Velkar 未审查版"
std::string runtimeArtifactNamespace();  // PackageID + "/models"

// The texts the import reports carry while they poll; the record's log
// leaves them out.
inline constexpr std::string_view kImportSkipMessage = "Obrin已有相同运行镜像，跳过归档校验和传输";

using RuntimeCacheArtifacts = std::map<std::int64_t, RuntimeCacheArtifact>;
using RuntimeCacheDescriptors = std::map<std::int64_t, RuntimeCacheDescriptor>;

struct RuntimeCacheLookup {
  RuntimeCacheArtifacts Caches;  // by rank, as the Host reported them
  bool Found = false;            // both ranks found and matching
};

class RuntimeArtifacts {
 public:
  // clock: the pace of the polls of the Host's jobs.
  RuntimeArtifacts(HostApi& host, TokenLock& artifactLock, Clock& clock, RuntimeSettings settings = {})
      : host_(host), artifactLock_(artifactLock), clock_(clock), settings_(std::move(settings)) {}

  // The image and the cache switch every run uses.
  const RuntimeSettings& settings() const { return settings_; }

  // --- The runtime image ---------------------------------------------------

  // Makes sure both devices of the ordered pair hold the runtime image:
  // devices that already have it are skipped; for the others the archive is
  // staged on the drive and imported into them in parallel.
  Status prepareRuntimeImage(const Context& ctx, const std::vector<std::string>& serials, std::string_view userID,
                             const ArtifactProgressCallback& callback);
  // Asks every device at once whether it holds the image; one flag per
  // serial, in order. Only the context's end is an error.
  Result<std::vector<bool>> preflightRuntimeImages(const Context& ctx, const std::vector<std::string>& serials,
                                                   std::string_view userID, const RuntimeImageDescriptor& image);
  Result<bool> preflightRuntimeImage(const Context& ctx, std::string_view serial, std::string_view userID,
                                     const RuntimeImageDescriptor& image);
  // Has the Host download the archive onto the drive (under the artifact
  // lock) and waits for the job to succeed.
  Status prepareRuntimeImageArchive(const Context& ctx, std::string_view userID,
                                    const ArtifactProgressCallback& callback, const RuntimeImageDescriptor& image);
  // Imports the archive from the drive into one device and waits for it.
  Status importRuntimeImage(const Context& ctx, std::string_view serial, std::string_view userID, std::int64_t rank,
                            const ArtifactProgressCallback& callback, const RuntimeImageDescriptor& image);

  // --- Warm caches ---------------------------------------------------------

  // Looks for the two expected archives on the drive. No match is not an
  // error: Found stays false.
  Result<RuntimeCacheLookup> lookupRuntimeCaches(const Context& ctx, std::string_view userID,
                                                 const RuntimeCacheArtifacts& expected,
                                                 const RuntimeImageDescriptor& image);
  // Restores cache r into device r, both at once.
  Status restoreRuntimeCaches(const Context& ctx, const std::vector<std::string>& serials, std::string_view userID,
                              const RuntimeCacheArtifacts& caches, const RuntimeImageDescriptor& image,
                              const ArtifactProgressCallback& callback);
  Status restoreRuntimeCache(const Context& ctx, std::string_view serial, std::string_view userID, std::int64_t rank,
                             const ArtifactProgressCallback& callback, const RuntimeCacheArtifact& cache);
  // Downloads the built-in pair onto the drive and restores it.
  Status prepareRuntimeCaches(const Context& ctx, const std::vector<std::string>& serials, std::string_view userID,
                              const RuntimeCacheDescriptors& builtIn, const RuntimeImageDescriptor& image,
                              const ArtifactProgressCallback& callback);
  Status prepareRuntimeCacheArchives(const Context& ctx, std::string_view userID,
                                     const RuntimeCacheDescriptors& builtIn, const ArtifactProgressCallback& callback);

  // Has both devices pack the caches they built and store them on the drive
  // under the names of these settings' fingerprint. Returns what was stored.
  Result<RuntimeCacheArtifacts> publishRuntimeCaches(const Context& ctx, const std::vector<std::string>& serials,
                                                     std::string_view userID, const RuntimeImageDescriptor& image,
                                                     std::int64_t maxNumSeqs, std::int64_t contextLength);

 private:
  // What differs between the two network-drive downloads.
  struct DriveDownload {
    std::string artifactKey;  // "runtime-image" or "runtime-cache"
    std::vector<ArtifactFile> files;
    std::string failedText;   // a failed job without error or message
    std::string noJobIDText;  // an unfinished job without ID
    std::function<void(const ArtifactPrepareResponse&)> report;
  };
  // Takes the artifact lock, checks the Aria2 capability, starts the job and
  // polls it every second until it succeeds or fails; cancels it on the Host
  // when the context ends.
  Status runDriveDownload(const Context& ctx, std::string_view userID, const DriveDownload& download);

  HostApi& host_;
  TokenLock& artifactLock_;
  Clock& clock_;
  const RuntimeSettings settings_;
};

// One import state of rank's device, mapped into the image band 35 to 60.
void publishImageImportProgress(std::int64_t rank, std::string_view message, const ArtifactProgressCallback& callback,
                                const RuntimeImageDescriptor& image, const ImageLoadResponse& report);
// The start (done false) or the end (done true) of the parallel import.
void publishParallelRuntimeImageImportProgress(bool done, const ArtifactProgressCallback& callback,
                                               const RuntimeImageDescriptor& image);

}  // namespace vz
