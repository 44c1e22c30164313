// Warm caches: the lookup of a published pair on the network drive, the
// download of the built-in pair, and the restore of a pair into the devices.
#include <fmt/format.h>

#include "artifacts/runtime_artifacts.h"
#include "base/http_client.h"
#include "base/parallel.h"
#include "base/strings.h"

namespace vz {

namespace {

const Error kIncompleteRanks("预热 CUDA 缓存 rank 不完整");
const Error kNeedTwoArchives("预热 CUDA 缓存需要 rank0 和 rank1 两个归档");

// Builds the one-file progress report for a rank's restore. It knows two states, 50 percent before
// the device has answered and 100 after, and reused matters only once done is true.
ArtifactProgress restoreReport(std::int64_t rank, const RuntimeCacheArtifact& cache, bool done, bool reused) {
  ArtifactProgress p;
  p.TotalFiles = 1;
  p.CompletedFiles = done ? 1 : 0;
  p.CurrentFile = cache.Name;
  p.CurrentFileIndex = 1;
  p.Progress = done ? 100 : 50;
  p.Phase = "restoring_cache";
  std::string_view what = !done ? "恢复预热 CUDA 缓存到Obrin" : reused ? "已有匹配预热 CUDA 缓存，跳过恢复" : "预热 CUDA 缓存已恢复";
  p.Message = fmt::format("rank{}：{}", rank, what);
  p.Files.push_back(ArtifactFileProgress{.Role = "runtime-cache",
                                         .Name = cache.Name,
                                         .Status = "restoring",
                                         .DownloadedBytes = 0,
                                         .TotalBytes = cache.Size,
                                         .Progress = done ? 100 : 50});
  return p;
}

}  // namespace

// Asks the Host for both archives by name and checks the answer against expected. A miss returns a
// lookup without Found being set: no answer, a count other than two, a name not found, or a
// differing fingerprint, image digest or layout. Errors are kept for a bad expected set, a failed
// call, duplicate names and metadata that fails validation. The pair is accepted whole or not at
// all.
Result<RuntimeCacheLookup> RuntimeArtifacts::lookupRuntimeCaches(const Context& ctx, std::string_view userID,
                                                                 const RuntimeCacheArtifacts& expected,
                                                                 const RuntimeImageDescriptor& image) {
  // Size two plus both ranks present means the keys are exactly 0 and 1, so the at() calls below
  // cannot throw.
  if (expected.size() != 2) return std::unexpected(kIncompleteRanks);
  for (std::int64_t rank : {0, 1}) {
    auto it = expected.find(rank);
    if (it == expected.end() || it->second.Rank != rank || it->second.Name.empty()) {
      return std::unexpected(kIncompleteRanks);
    }
  }
  const RuntimeCacheArtifact& want0 = expected.at(0);
  const RuntimeCacheArtifact& want1 = expected.at(1);

  RuntimeCacheLookupRequest req;
  req.StoragePath = runtimeStoragePath();
  // Only rank 0's fingerprint is sent; the loop below compares each returned cache with the value
  // expected for its own rank.
  req.Fingerprint = want0.Fingerprint;
  req.RuntimeImageSHA256 = image.SHA256;
  req.Names = {want0.Name, want1.Name};
  auto found = host_.lookupRuntimeCaches(ctx, req, userID);
  if (!found) return std::unexpected(found.error());

  RuntimeCacheLookup out;
  if (!*found) return out;
  const RuntimeCacheLookupResponse& answer = **found;
  if (answer.Caches.size() != 2) return out;

  // The pointers refer to elements of answer.Caches, which stays unchanged while the map is in
  // use.
  std::map<std::string, const RuntimeCacheArtifact*> byName;
  for (const auto& c : answer.Caches) {
    if (!byName.emplace(c.Name, &c).second) return std::unexpected(Error("网盘 CUDA 缓存结果包含重复归档"));
  }
  for (std::int64_t rank : {0, 1}) {
    const RuntimeCacheArtifact& want = expected.at(rank);
    auto it = byName.find(want.Name);
    if (it == byName.end()) return RuntimeCacheLookup{};
    RuntimeCacheArtifact found = *it->second;
    if (!equalFoldASCII(found.Fingerprint, want.Fingerprint) ||
        !equalFoldASCII(found.RuntimeImageSHA256, want.RuntimeImageSHA256) ||
        found.LayoutVersion != kRuntimeCacheLayoutVersion) {
      return RuntimeCacheLookup{};
    }
    // The rank follows from the name that matched, replacing whatever the answer held. It is set
    // before validation so that the record checked is the record returned.
    found.Rank = rank;
    if (auto st = validateRuntimeCacheArtifact(image, found); !st) {
      return std::unexpected(Error::wrap(fmt::format("rank{} 网盘 CUDA 缓存元数据无效", rank), st.error()));
    }
    // If rank 1 fails after rank 0 was stored, this partial result is dropped: the returns above
    // give a fresh lookup or an error.
    out.Caches[rank] = std::move(found);
  }
  out.Found = true;
  return out;
}

// Checks both archives before contacting the Host, so a bad rank 1 record cannot leave only rank 0
// restored.
Status RuntimeArtifacts::restoreRuntimeCaches(const Context& ctx, const std::vector<std::string>& serials,
                                              std::string_view userID, const RuntimeCacheArtifacts& caches,
                                              const RuntimeImageDescriptor& image,
                                              const ArtifactProgressCallback& callback) {
  if (serials.size() != 2 || caches.size() != 2) return std::unexpected(kNeedTwoArchives);
  for (std::int64_t rank : {0, 1}) {
    auto it = caches.find(rank);
    if (it == caches.end() || it->second.Rank != rank) return std::unexpected(kIncompleteRanks);
    if (auto st = validateRuntimeCacheArtifact(image, it->second); !st) {
      return std::unexpected(Error::wrap(fmt::format("rank{}", rank), st.error()));
    }
  }
  // Asked once for the pair, before either device is given work.
  VZ_RETURN_IF_ERROR(host_.requireRuntimeCacheRestore(ctx, userID));
  return runAll(ctx, 2, OnFailure::cancelOthers, [&](const Context& child, std::size_t i) {
    // The task index is both the rank and the position in serials, so serials[0] receives the rank
    // 0 archive; callers must order serials by rank.
    auto rank = static_cast<std::int64_t>(i);
    return restoreRuntimeCache(child, serials[i], userID, rank, callback, caches.at(rank));
  });
}

// Restores one rank's archive on one device. A failure returns after the 50 percent report, so a
// callback must not count on a 100 percent one.
Status RuntimeArtifacts::restoreRuntimeCache(const Context& ctx, std::string_view serial, std::string_view userID,
                                             std::int64_t rank, const ArtifactProgressCallback& callback,
                                             const RuntimeCacheArtifact& cache) {
  if (callback) callback(restoreReport(rank, cache, false, false));
  CacheRestoreRequest req;
  req.StoragePath = runtimeStoragePath();
  req.Name = cache.Name;
  req.Size = cache.Size;
  req.SHA256 = cache.SHA256;
  req.Fingerprint = cache.Fingerprint;
  req.RuntimeImageSHA256 = cache.RuntimeImageSHA256;
  auto answer = host_.restoreCache(ctx, serial, req, userID);
  if (!answer) {
    return std::unexpected(Error::wrap(fmt::format("rank{} 预热 CUDA 缓存恢复失败", rank), answer.error()));
  }
  // A successful call is not enough: the answer must say that the cache was restored or reused.
  if (!answer->Restored && !answer->Reused) {
    return std::unexpected(Error(fmt::format("rank{} 未确认预热 CUDA 缓存已恢复", rank)));
  }
  if (callback) callback(restoreReport(rank, cache, true, answer->Reused));
  return {};
}

// Downloads the built-in pair to the network drive, then restores it. Both descriptors are checked
// first, so an invalid one costs no download; restoreRuntimeCaches validates the converted
// artifacts again.
Status RuntimeArtifacts::prepareRuntimeCaches(const Context& ctx, const std::vector<std::string>& serials,
                                              std::string_view userID, const RuntimeCacheDescriptors& builtIn,
                                              const RuntimeImageDescriptor& image,
                                              const ArtifactProgressCallback& callback) {
  if (serials.size() != 2 || builtIn.size() != 2) return std::unexpected(kNeedTwoArchives);
  for (std::int64_t rank : {0, 1}) {
    auto it = builtIn.find(rank);
    if (it == builtIn.end() || it->second.Rank != rank) return std::unexpected(kIncompleteRanks);
    if (auto st = validateRuntimeCacheDescriptor(image, it->second); !st) {
      return std::unexpected(Error::wrap(fmt::format("rank{}", rank), st.error()));
    }
  }
  VZ_RETURN_IF_ERROR(prepareRuntimeCacheArchives(ctx, userID, builtIn, callback));
  RuntimeCacheArtifacts caches;
  // The map key stays the rank, and restoreRuntimeCaches rejects an artifact whose Rank differs
  // from its key.
  for (const auto& [rank, d] : builtIn) caches[rank] = runtimeCacheArtifactFromDescriptor(d);
  return restoreRuntimeCaches(ctx, serials, userID, caches, image, callback);
}

Status RuntimeArtifacts::prepareRuntimeCacheArchives(const Context& ctx, std::string_view userID,
                                                     const RuntimeCacheDescriptors& builtIn,
                                                     const ArtifactProgressCallback& callback) {
  DriveDownload d;
  d.artifactKey = "runtime-cache";
  for (std::int64_t rank : {0, 1}) {
    auto it = builtIn.find(rank);
    if (it == builtIn.end()) continue;
    const RuntimeCacheDescriptor& c = it->second;
    d.files.push_back(ArtifactFile{.Name = c.Name, .Size = c.Size, .SHA256 = c.SHA256, .URL = c.URL});
  }
  d.failedText = "预热 CUDA 缓存归档下载失败";
  d.noJobIDText = "主项目未返回预热 CUDA 缓存下载任务 ID";
  // The lambda holds builtIn and callback by reference, so d must not outlive this call.
  d.report = [&](const ArtifactPrepareResponse& r) {
    if (callback) callback(runtimeCachesProgress(builtIn, r));
  };
  return runDriveDownload(ctx, userID, d);
}

}  // namespace vz
