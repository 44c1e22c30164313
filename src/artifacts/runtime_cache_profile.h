// The run profile of a warm kernel cache and its fingerprint. A warm cache
// (the CUDA graphs, Triton and FlashInfer kernels vLLM compiles at first
// start) is reusable only by a run with the same hardware, software and run
// settings; the profile lists exactly those, and the fingerprint condenses it
// into the name under which caches are looked up, restored and published.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/runtime_image.h"
#include "base/error.h"
#include "base/json.h"

namespace vz {

struct runtimeCacheProfile {
  std::string AttentionBackend;
  std::string CacheRevision;
  // nullopt (no list at all) and an empty list fingerprint differently.
  std::optional<std::vector<std::int64_t>> CUDAGraphCaptureSizes;
  std::string CUDAGraphMode;
  std::string CUDAVersion;
  std::int64_t ContextLength = 0;
  std::string DriverVersion;
  std::string FlashInferVersion;
  std::string Hardware;
  std::int64_t LayoutVersion = 0;
  std::string LinearBackend;
  std::int64_t MaxBatchedTokens = 0;
  std::int64_t MaxNumSeqs = 0;
  std::string MoEBackend;
  std::int64_t PipelineParallelSize = 0;
  std::string RuntimeImageID;
  std::string RuntimeImageSHA256;
  std::int64_t TensorParallelSize = 0;
  std::string TorchVersion;
  std::string TritonVersion;
  std::string VLLMVersion;

  bool operator==(const runtimeCacheProfile&) const = default;
};
// Members in declared order (the manifest's layout).
void toJSON(json::Writer& w, const runtimeCacheProfile& p);
Status fromJSON(const json::Value& v, runtimeCacheProfile& p, json::Mode mode, const json::Path& path);

// The only cache layout this build reads and writes.
inline constexpr std::int64_t kRuntimeCacheLayoutVersion = 1;

// The SHA-256 of the profile's canonical text, as 64 lower-case hex digits.
// The canonical text is one compact JSON object with all 21 members in
// ascending byte order of their keys, strings escaped as every answer of the
// service is ("<", ">", "&", U+2028, U+2029 as \u escapes, invalid UTF-8 as
// U+FFFD), integers in decimal, the capture sizes as an array (null when the
// profile has no list).
Result<std::string> runtimeCacheProfileFingerprint(const runtimeCacheProfile& p);

// The profile of a run with these settings on this image: the constant
// hardware and software values, capture sizes 1, 2, 4, and the image's
// ImageID and SHA256 copied unchanged.
runtimeCacheProfile runtimeCacheProfileForSettings(const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs,
                                                   std::int64_t contextLength);

// The archive names of the warm caches with this fingerprint, rank 0 first:
// "velkar-tp2-model-<fingerprint>-rank0.tar.gz" and "...-rank1.tar.gz", the
// fingerprint trimmed and lower-cased.
std::array<std::string, 2> runtimeCacheNamesForFingerprint(std::string_view fingerprint);

// The cache directory of a run that starts without a warm cache: "cold-" and
// the fingerprint of the settings' profile, or "cold-" and the image's
// SHA256 lower-cased should the fingerprint fail.
std::string coldRuntimeCacheDirectory(const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs,
                                      std::int64_t contextLength);

}  // namespace vz
