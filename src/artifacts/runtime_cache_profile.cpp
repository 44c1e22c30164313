#include "artifacts/runtime_cache_profile.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/constants.h"
#include "base/strings.h"

namespace vz {

namespace {

void writeCaptureSizes(json::Writer& w, const std::optional<std::vector<std::int64_t>>& sizes) {
  if (sizes) {
    json::write(w, *sizes);
  } else {
    w.null();
  }
}

}  // namespace

void toJSON(json::Writer& w, const runtimeCacheProfile& p) {
  w.beginObject()
      .member("attentionBackend", p.AttentionBackend)
      .member("cacheRevision", p.CacheRevision)
      .key("cudaGraphCaptureSizes");
  writeCaptureSizes(w, p.CUDAGraphCaptureSizes);
  w.member("cudaGraphMode", p.CUDAGraphMode)
      .member("cudaVersion", p.CUDAVersion)
      .member("contextLength", p.ContextLength)
      .member("driverVersion", p.DriverVersion)
      .member("flashInferVersion", p.FlashInferVersion)
      .member("hardware", p.Hardware)
      .member("layoutVersion", p.LayoutVersion)
      .member("linearBackend", p.LinearBackend)
      .member("maxBatchedTokens", p.MaxBatchedTokens)
      .member("maxNumSeqs", p.MaxNumSeqs)
      .member("moeBackend", p.MoEBackend)
      .member("pipelineParallelSize", p.PipelineParallelSize)
      .member("runtimeImageId", p.RuntimeImageID)
      .member("runtimeImageSha256", p.RuntimeImageSHA256)
      .member("tensorParallelSize", p.TensorParallelSize)
      .member("torchVersion", p.TorchVersion)
      .member("tritonVersion", p.TritonVersion)
      .member("vllmVersion", p.VLLMVersion)
      .endObject();
}

Status fromJSON(const json::Value& v, runtimeCacheProfile& p, json::Mode mode, const json::Path& path) {
  // The capture sizes are read through a free-form value first, so that an
  // absent or null list stays apart from an empty one.
  json::Any sizes;
  json::ObjectReader r(v, mode, path, "runtimeCacheProfile");
  r.field("attentionBackend", p.AttentionBackend)
      .field("cacheRevision", p.CacheRevision)
      .field("cudaGraphCaptureSizes", sizes)
      .field("cudaGraphMode", p.CUDAGraphMode)
      .field("cudaVersion", p.CUDAVersion)
      .field("contextLength", p.ContextLength)
      .field("driverVersion", p.DriverVersion)
      .field("flashInferVersion", p.FlashInferVersion)
      .field("hardware", p.Hardware)
      .field("layoutVersion", p.LayoutVersion)
      .field("linearBackend", p.LinearBackend)
      .field("maxBatchedTokens", p.MaxBatchedTokens)
      .field("maxNumSeqs", p.MaxNumSeqs)
      .field("moeBackend", p.MoEBackend)
      .field("pipelineParallelSize", p.PipelineParallelSize)
      .field("runtimeImageId", p.RuntimeImageID)
      .field("runtimeImageSha256", p.RuntimeImageSHA256)
      .field("tensorParallelSize", p.TensorParallelSize)
      .field("torchVersion", p.TorchVersion)
      .field("tritonVersion", p.TritonVersion)
      .field("vllmVersion", p.VLLMVersion);
  VZ_RETURN_IF_ERROR(r.finish());
  if (sizes.kind() != json::Any::Kind::null) {
    std::vector<std::int64_t> list;
    VZ_RETURN_IF_ERROR(json::readValue(sizes.value(), list, mode, path.child("cudaGraphCaptureSizes")));
    p.CUDAGraphCaptureSizes = std::move(list);
  }
  return {};
}

Result<std::string> sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    return std::unexpected(Error("sha256 digest failed"));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

Result<std::string> runtimeCacheProfileFingerprint(const runtimeCacheProfile& p) {
  // Members in ascending byte order of their keys.
  json::Writer w;
  w.beginObject()
      .member("attentionBackend", p.AttentionBackend)
      .member("cacheRevision", p.CacheRevision)
      .member("contextLength", p.ContextLength)
      .key("cudaGraphCaptureSizes");
  writeCaptureSizes(w, p.CUDAGraphCaptureSizes);
  w.member("cudaGraphMode", p.CUDAGraphMode)
      .member("cudaVersion", p.CUDAVersion)
      .member("driverVersion", p.DriverVersion)
      .member("flashInferVersion", p.FlashInferVersion)
      .member("hardware", p.Hardware)
      .member("layoutVersion", p.LayoutVersion)
      .member("linearBackend", p.LinearBackend)
      .member("maxBatchedTokens", p.MaxBatchedTokens)
      .member("maxNumSeqs", p.MaxNumSeqs)
      .member("moeBackend", p.MoEBackend)
      .member("pipelineParallelSize", p.PipelineParallelSize)
      .member("runtimeImageId", p.RuntimeImageID)
      .member("runtimeImageSha256", p.RuntimeImageSHA256)
      .member("tensorParallelSize", p.TensorParallelSize)
      .member("torchVersion", p.TorchVersion)
      .member("tritonVersion", p.TritonVersion)
      .member("vllmVersion", p.VLLMVersion)
      .endObject();
  return sha256Hex(w.text());
}

runtimeCacheProfile runtimeCacheProfileForSettings(const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs,
                                                   std::int64_t contextLength) {
  runtimeCacheProfile p;
  p.AttentionBackend = "FLASHMLA_SPARSE_VELKAR";
  p.CacheRevision = "flashinfer-aot-v1";
  p.CUDAGraphCaptureSizes = std::vector<std::int64_t>{1, 2, 4};
  p.CUDAGraphMode = "FULL_DECODE_ONLY";
  p.CUDAVersion = "13.0";
  p.ContextLength = contextLength;
  p.DriverVersion = "595.78";
  p.FlashInferVersion = "0.6.18";
  p.Hardware = "nvidia-thor-t5000-sm110";
  p.LayoutVersion = kRuntimeCacheLayoutVersion;
  p.LinearBackend = "cutlass";
  p.MaxBatchedTokens = 512;
  p.MaxNumSeqs = maxNumSeqs;
  p.MoEBackend = "marlin";
  p.PipelineParallelSize = 1;
  p.RuntimeImageID = image.ImageID;
  p.RuntimeImageSHA256 = image.SHA256;
  p.TensorParallelSize = 2;
  p.TorchVersion = "2.13.0+cu130";
  p.TritonVersion = "3.7.1";
  p.VLLMVersion = "0.28.1rc1.dev324+ga56654d6d";
  return p;
}

std::array<std::string, 2> runtimeCacheNamesForFingerprint(std::string_view fingerprint) {
  std::string fp = toLowerASCII(trimSpace(fingerprint));
  return {fmt::format("{}-{}-rank0.tar.gz", kRankServiceID, fp), fmt::format("{}-{}-rank1.tar.gz", kRankServiceID, fp)};
}

std::string coldRuntimeCacheDirectory(const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs,
                                      std::int64_t contextLength) {
  auto fp = runtimeCacheProfileFingerprint(runtimeCacheProfileForSettings(image, maxNumSeqs, contextLength));
  if (fp) return "cold-" + *fp;
  return "cold-" + toLowerASCII(image.SHA256);
}

}  // namespace vz
