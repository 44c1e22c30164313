// Publishing the caches a cold start built, so that the next deployment with
// the same settings finds them on the network drive.
#include <fmt/format.h>

#include "artifacts/runtime_artifacts.h"
#include "base/http_client.h"
#include "base/mutex.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace vz {

// The position in serials is the rank: serials[0] exports rank 0 and serials[1] rank 1. The result
// holds both artifacts keyed by rank, or the call fails as a whole, even if one device has already
// exported its cache.
Result<RuntimeCacheArtifacts> RuntimeArtifacts::publishRuntimeCaches(const Context& ctx,
                                                                     const std::vector<std::string>& serials,
                                                                     std::string_view userID,
                                                                     const RuntimeImageDescriptor& image,
                                                                     std::int64_t maxNumSeqs,
                                                                     std::int64_t contextLength) {
  if (serials.size() != 2) return std::unexpected(Error("发布 CUDA 缓存需要 rank0 和 rank1 两台Obrin"));
  auto expected = expectedRuntimeCacheArtifacts(image, maxNumSeqs, contextLength);
  if (!expected) return std::unexpected(expected.error());
  VZ_RETURN_IF_ERROR(host_.requireRuntimeCacheExport(ctx, userID));

  // The map sits beside its mutex in a struct so that GUARDED_BY can name the lock.
  struct {
    Mutex mu;
    RuntimeCacheArtifacts artifacts GUARDED_BY(mu);
  } published;
  // One rank's cache is no use as a result here, so the first failure cancels the other export.
  auto st = runAll(ctx, 2, OnFailure::cancelOthers, [&](const Context& child, std::size_t i) -> Status {
    const auto rank = static_cast<std::int64_t>(i);
    const RuntimeCacheArtifact& want = expected->at(rank);
    CacheExportRequest req;
    req.StoragePath = runtimeStoragePath();
    req.Name = want.Name;
    req.Fingerprint = want.Fingerprint;
    req.RuntimeImageSHA256 = want.RuntimeImageSHA256;
    auto sent = host_.exportCache(child, serials[i], req, userID);
    if (!sent) return std::unexpected(Error::wrap(fmt::format("rank{} CUDA 缓存发布失败", rank), sent.error()));
    const CacheExportResponse& answer = *sent;
    RuntimeCacheArtifact got = answer.Artifact;
    // A reused cache is as good as a new export, but one of the two flags must be set. The name
    // must match exactly, while the digests may differ in letter case.
    if ((!answer.Exported && !answer.Reused) || got.Name != want.Name ||
        !equalFoldASCII(got.Fingerprint, want.Fingerprint) ||
        !equalFoldASCII(got.RuntimeImageSHA256, want.RuntimeImageSHA256) || got.LayoutVersion != kRuntimeCacheLayoutVersion) {
      return std::unexpected(Error(fmt::format("rank{} CUDA 缓存发布结果无效", rank)));
    }
    // The rank is set from the task index before validation, so whatever rank the answer carried
    // plays no part in the check or in the map key.
    got.Rank = rank;
    if (auto valid = validateRuntimeCacheArtifact(image, got); !valid) {
      return std::unexpected(Error::wrap(fmt::format("rank{} CUDA 缓存发布结果无效", rank), valid.error()));
    }
    MutexLock lk(published.mu);
    published.artifacts[rank] = std::move(got);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Both tasks have ended: the lock is uncontended, taken because the
  // member is guarded.
  MutexLock lk(published.mu);
  return std::move(published.artifacts);
}

}  // namespace vz
