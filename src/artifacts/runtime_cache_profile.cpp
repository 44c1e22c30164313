/*
 * Describes the environment a warm cache is built for and reduces it to a fingerprint that names
 * archives and directories. runtimeCacheProfileForSettings fills a profile from fixed values, the
 * image and two run settings; runtimeCacheProfileFingerprint writes it as JSON with sorted keys
 * and hashes the text. One member table, kProfileMembers, drives writing, reading and hashing, so
 * a member added there enters all three and changes every fingerprint. The functions keep no state
 * between calls.
 */
#include "artifacts/runtime_cache_profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "product/product.h"
#include "base/strings.h"

namespace vz {

namespace {

// Every member of the profile in the order the profile file lists them. The
// capture sizes are null when absent, so that an absent list and an empty
// one stay apart.
constexpr auto kProfileMembers = std::tuple{
    json::member("attentionBackend", &runtimeCacheProfile::AttentionBackend),
    json::member("cacheRevision", &runtimeCacheProfile::CacheRevision),
    json::nullable("cudaGraphCaptureSizes", &runtimeCacheProfile::CUDAGraphCaptureSizes),
    json::member("cudaGraphMode", &runtimeCacheProfile::CUDAGraphMode),
    json::member("cudaVersion", &runtimeCacheProfile::CUDAVersion),
    json::member("contextLength", &runtimeCacheProfile::ContextLength),
    json::member("driverVersion", &runtimeCacheProfile::DriverVersion),
    json::member("flashInferVersion", &runtimeCacheProfile::FlashInferVersion),
    json::member("hardware", &runtimeCacheProfile::Hardware),
    json::member("layoutVersion", &runtimeCacheProfile::LayoutVersion),
    json::member("linearBackend", &runtimeCacheProfile::LinearBackend),
    json::member("maxBatchedTokens", &runtimeCacheProfile::MaxBatchedTokens),
    json::member("maxNumSeqs", &runtimeCacheProfile::MaxNumSeqs),
    json::member("moeBackend", &runtimeCacheProfile::MoEBackend),
    json::member("pipelineParallelSize", &runtimeCacheProfile::PipelineParallelSize),
    json::member("runtimeImageId", &runtimeCacheProfile::RuntimeImageID),
    json::member("runtimeImageSha256", &runtimeCacheProfile::RuntimeImageSHA256),
    json::member("tensorParallelSize", &runtimeCacheProfile::TensorParallelSize),
    json::member("torchVersion", &runtimeCacheProfile::TorchVersion),
    json::member("tritonVersion", &runtimeCacheProfile::TritonVersion),
    json::member("vllmVersion", &runtimeCacheProfile::VLLMVersion)};

}  // namespace

// Writes the table's order, which is not the hashed order, so hashing this text would not give the
// fingerprint.
void toJSON(json::Writer& w, const runtimeCacheProfile& p) {
  w.beginObject();
  json::writeMembers(w, p, kProfileMembers);
  w.endObject();
}

// Problems found while reading the members come out through finish(), so its result must be
// returned.
Status fromJSON(const json::Value& v, runtimeCacheProfile& p, json::Mode mode, const json::Path& path) {
  json::ObjectReader r(v, mode, path, "runtimeCacheProfile");
  json::readMembers(r, p, kProfileMembers);
  return r.finish();
}

Result<std::string> runtimeCacheProfileFingerprint(const runtimeCacheProfile& p) {
  // The same members, in ascending byte order of their keys.
  std::vector<std::pair<std::string_view, std::function<void(json::Writer&)>>> members;
  // The members differ in type, so each is wrapped in a function that writes just that one, which
  // lets them be sorted at run time. Capturing f by reference holds because it refers to an
  // element of the static kProfileMembers; std::tie makes the one-element tuple writeMembers
  // takes.
  auto add = [&](const auto& f) {
    members.emplace_back(f.name, [&p, &f](json::Writer& w) { json::writeMembers(w, p, std::tie(f)); });
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, kProfileMembers);
  // Sorting makes the hash independent of the table's order. As the table stands, only
  // contextLength moves: it is listed after cudaVersion but is hashed before
  // cudaGraphCaptureSizes.
  std::ranges::sort(members, {}, [](const auto& m) { return m.first; });
  // The exact text of this writer is what gets hashed. Any change to its form gives new
  // fingerprints, and caches stored under the old names are then no longer looked up.
  json::Writer w;
  w.beginObject();
  for (const auto& [name, write] : members) write(w);
  w.endObject();
  return sha256Hex(w.text());
}

// Only the context length, the sequence limit and the image's ID and SHA256 vary; the rest is
// fixed. Editing any value here changes the fingerprint, and with it the archive names and the
// cold directory.
runtimeCacheProfile runtimeCacheProfileForSettings(const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs,
                                                   std::int64_t contextLength) {
  runtimeCacheProfile p;
  p.AttentionBackend = "FLASHMLA_SPARSE_VELKAR";
  p.CacheRevision = "flashinfer-aot-v1";
  // Must be set even if the list were empty: an absent list is written as null and hashes
  // differently from an empty one.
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
  // Copied as spelled, so the letter case of the digest is part of the fingerprint.
  p.RuntimeImageSHA256 = image.SHA256;
  p.TensorParallelSize = 2;
  p.TorchVersion = "2.13.0+cu130";
  p.TritonVersion = "3.7.1";
  p.VLLMVersion = "0.28.1rc1.dev324+ga56654d6d";
  return p;
}

// Trimming and lower-casing give one name for every spelling: " AB12 " and "ab12" both end in
// "-ab12-rank0.tar.gz" for rank 0. The array index is the rank.
std::array<std::string, 2> runtimeCacheNamesForFingerprint(std::string_view fingerprint) {
  std::string fp = toLowerASCII(trimSpace(fingerprint));
  return {fmt::format("{}-{}-rank0.tar.gz", kRankServiceID, fp), fmt::format("{}-{}-rank1.tar.gz", kRankServiceID, fp)};
}

std::string coldRuntimeCacheDirectory(const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs,
                                      std::int64_t contextLength) {
  auto fp = runtimeCacheProfileFingerprint(runtimeCacheProfileForSettings(image, maxNumSeqs, contextLength));
  if (fp) return "cold-" + *fp;
  // There is no error to return, so a failed digest falls back to the image alone; runs on the
  // same image with different settings then get the same directory name.
  return "cold-" + toLowerASCII(image.SHA256);
}

}  // namespace vz
