/*
 * Builds the descriptor from the runtime settings and the built-in package data. The image is
 * validated first, since both its artifact group and the choice of cache releases depend on it.
 * Each release found then adds a cache entry and an artifact group, and the ranks present decide
 * what capabilities are announced. An error at either step returns no descriptor at all.
 */
#include "artifacts/package_descriptor.h"

#include <fmt/format.h>

#include <tuple>

#include "artifacts/cdn.h"
#include "product/product.h"

namespace vz {

namespace {

ArtifactGroup artifactGroup(std::string name, std::string fileName, std::int64_t size, std::string sha256,
                                     std::string url) {
  ArtifactFile file;
  file.Name = std::move(fileName);
  file.Size = size;
  file.SHA256 = std::move(sha256);
  file.URL = std::move(url);
  return ArtifactGroup{std::move(name), std::string(kCDNHost), {std::move(file)}};
}

}  // namespace


Result<Descriptor> packageDescriptor(const RuntimeSettings& runtime) {
  const RuntimeImageDescriptor& image = runtime.image;
  if (auto st = validateRuntimeImageDescriptor(image); !st) {
    return std::unexpected(Error::wrap("runtime image metadata is invalid", st.error()));
  }
  Descriptor d;
  d.Artifacts.emplace("runtime-image",
                      artifactGroup("Velkar 通用运行镜像", image.Name, image.Size, image.SHA256, image.URL));

  auto releases = runtimeCacheReleasesForImage(image, runtime.cachesDisabled);
  if (!releases) return std::unexpected(Error::wrap("runtime cache metadata is invalid", releases.error()));
  // The fixed order puts rank 0 first in RuntimeCaches. A rank without a release is skipped, so
  // the list can hold zero, one or two entries.
  for (std::int64_t rank : {0, 1}) {
    auto it = releases->find(rank);
    if (it == releases->end()) continue;
    const RuntimeCacheDescriptor& cache = it->second.Descriptor;
    d.RuntimeCaches.push_back(cache);
    d.Artifacts.emplace(fmt::format("runtime-cache-rank{}", rank),
                        artifactGroup(fmt::format("Velkar rank{} CUDA/Triton 预热缓存", rank), cache.Name, cache.Size,
                                      cache.SHA256, cache.URL));
    if (rank == 0) d.RuntimeCache = cache;
  }
  // One rank's cache is still listed above, but the capabilities are told of caches just when both
  // ranks have one.
  const bool bothRanks = releases->contains(0) && releases->contains(1);

  d.ProtocolVersion = std::string(kProtocolVersion);
  d.MinHostProtocolVersion = std::string(kProtocolVersion);
  d.Package = std::string(kPackageID);
  d.Name = std::string(kDisplayName);
  d.Model = packageModel();
  d.SupportedDevices = packageSupportedDevices();
  d.Capabilities = packageCapabilities(bothRanks);
  d.RuntimeImage = std::move(image);
  d.Modes = {packageMode()};
  return d;
}

}  // namespace vz
