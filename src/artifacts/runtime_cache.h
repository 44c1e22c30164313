// Warm-cache metadata: the downloadable cache archives, the built-in
// manifest of the one prebuilt cache pair, their validation against the
// runtime image, and the caches expected for given run settings.
//
// Everything here is pure computation over constants, the arguments (a
// runtime image descriptor, the operator's cache switch) and the built-in
// manifest, which is validated anew on every call.
#pragma once

#include <tuple>

#include <cstdint>
#include <map>
#include <string>

#include "host/host_messages.h"
#include "artifacts/runtime_cache_profile.h"
#include "artifacts/runtime_image.h"
#include "base/error.h"
#include "base/json.h"

namespace vz {

// A warm-cache archive on the artifact CDN.
struct RuntimeCacheDescriptor {
  std::int64_t Rank = 0;  // 0 or 1
  std::string Name;
  std::string URL;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Fingerprint;  // of the profile the cache was built for
  std::string RuntimeImageSHA256;
  std::int64_t LayoutVersion = 0;

  bool operator==(const RuntimeCacheDescriptor&) const = default;
};

// One manifest entry in memory: the archive and the profile it was built for.
struct runtimeCacheRelease {
  RuntimeCacheDescriptor Descriptor;
  runtimeCacheProfile Profile;
};

// Releases keyed by rank (0 and 1).
using RuntimeCacheReleases = std::map<std::int64_t, runtimeCacheRelease>;

// The built-in manifest as compiled into the program: {"caches":[...]}, one
// entry per rank, each with the archive's members and its "profile". The
// fingerprints in it are computed from the profiles when it is first needed.
const std::string& runtimeCacheManifestText();

// The manifest's releases, unvalidated. Empty when disabled (the
// operator's RuntimeSettings::cachesDisabled). Errors: "decode embedded
// runtime cache manifest: <cause>", "runtime cache rank is invalid",
// "runtime cache rank is duplicated".
Result<RuntimeCacheReleases> loadRuntimeCacheReleases(bool disabled = false);

// The manifest's releases validated against image: both ranks present
// ("runtime cache package must include rank0 and rank1"), each descriptor
// valid ("rank<r>: <cause>"), its fingerprint that of its profile ("rank<r>
// runtime cache fingerprint does not match its profile"), and the profile's
// layout and image SHA-256 those of the descriptor ("rank<r> runtime cache
// profile does not match its descriptor"). Empty when disabled.
Result<RuntimeCacheReleases> runtimeCacheReleasesForImage(const RuntimeImageDescriptor& image, bool disabled = false);

struct RuntimeCacheSettingsMatch {
  RuntimeCacheReleases Releases;
  // Both releases were built for exactly these settings.
  bool Match = false;
};
// The validated releases, and whether the descriptors of both ranks carry
// the fingerprint of these settings' profile (compared without regard to
// case). No releases and no match when disabled.
Result<RuntimeCacheSettingsMatch> runtimeCacheReleasesForSettings(const RuntimeImageDescriptor& image,
                                                                  std::int64_t maxNumSeqs, std::int64_t contextLength,
                                                                  bool disabled = false);

// The two caches a run with these settings looks up and publishes, by rank:
// the fingerprint names, the fingerprint, the image's SHA256 lower-cased and
// layout version 1. Size and SHA256 stay empty until the Host reports them.
Result<std::map<std::int64_t, RuntimeCacheArtifact>> expectedRuntimeCacheArtifacts(
    const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs, std::int64_t contextLength);

// Returns the first rule that fails, in this order:
//   1. "runtime cache rank is invalid"               Rank is not 0 or 1
//   2. "runtime cache archive name is invalid"       Name is not a plain file name
//   3. "runtime cache metadata is incomplete"        Size <= 0 or SHA256 not 64 bytes
//   4. "runtime cache SHA256 is invalid"             SHA256 is not hexadecimal
//   5. "runtime cache fingerprint is invalid", then
//      "runtime cache image SHA256 is invalid"       not 64 hexadecimal digits
//   6. "runtime cache layout version is unsupported" LayoutVersion is not 1
//   7. "runtime cache does not match the runtime image"
//                                                    RuntimeImageSHA256 differs from the
//                                                    image's SHA256 (any letter case)
Status validateRuntimeCacheArtifact(const RuntimeImageDescriptor& image, const RuntimeCacheArtifact& a);

// The artifact rules for the archive, then its URL: https on the CDN host
// ("runtime cache must use the <cdn> CDN"), then the blob path of its
// SHA256 without query text or fragment ("runtime cache CDN URL does not
// match its SHA256").
Status validateRuntimeCacheDescriptor(const RuntimeImageDescriptor& image, const RuntimeCacheDescriptor& d);

// The descriptor without its URL.
RuntimeCacheArtifact runtimeCacheArtifactFromDescriptor(const RuntimeCacheDescriptor& d);

// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<RuntimeCacheDescriptor> {
  static constexpr std::string_view typeName = "RuntimeCacheDescriptor";
  static constexpr auto list = std::tuple{
        json::member("rank", &RuntimeCacheDescriptor::Rank),
        json::member("name", &RuntimeCacheDescriptor::Name),
        json::member("url", &RuntimeCacheDescriptor::URL),
        json::member("size", &RuntimeCacheDescriptor::Size),
        json::member("sha256", &RuntimeCacheDescriptor::SHA256),
        json::member("fingerprint", &RuntimeCacheDescriptor::Fingerprint),
        json::member("runtimeImageSha256", &RuntimeCacheDescriptor::RuntimeImageSHA256),
        json::member("layoutVersion", &RuntimeCacheDescriptor::LayoutVersion)};
};

}  // namespace vz
