/*
 * Builds the JSON manifest of the prebuilt warm-cache pair from constants, decodes it again and
 * checks it against a runtime image and a run's settings. Control runs inward from
 * runtimeCacheReleasesForSettings through runtimeCacheReleasesForImage to
 * loadRuntimeCacheReleases, and an error or an empty set ends each layer early. The profile
 * fingerprint ties the parts together: the manifest carries one, validation recomputes it, and the
 * fingerprint of the run's settings decides the match and names the archives in
 * expectedRuntimeCacheArtifacts. The shared state is two function-local statics, the manifest text
 * and its decoded form, each filled on first use.
 */
#include "artifacts/runtime_cache.h"

#include <fmt/format.h>

#include <tuple>
#include <vector>

#include "base/paths.h"
#include "artifacts/cdn.h"
#include "base/strings.h"
#include "catalog/settings.h"

namespace vz {

namespace {

Error invalid(std::string text) { return Error(std::move(text), Code::invalid); }

// One entry of the manifest: the archive's members at the top level, plus
// the profile it was built for.
struct runtimeCacheManifestEntry {
  RuntimeCacheDescriptor Descriptor;
  runtimeCacheProfile Profile;
};

struct runtimeCacheManifestFile {
  std::vector<runtimeCacheManifestEntry> Caches;
};

}  // namespace

// The unnamed namespace is closed around these two specialisations because they must sit in a
// namespace that encloses the json template. They must also come before buildManifestText, whose
// json::write call would otherwise instantiate the general template first.
template <>
struct json::Fields<runtimeCacheManifestEntry> {
  static constexpr std::string_view typeName = "runtimeCacheManifestEntry";
  static constexpr auto list = std::tuple{json::embed(&runtimeCacheManifestEntry::Descriptor),
                                          json::member("profile", &runtimeCacheManifestEntry::Profile)};
};

template <>
struct json::Fields<runtimeCacheManifestFile> {
  static constexpr std::string_view typeName = "runtimeCacheManifestFile";
  static constexpr auto list = std::tuple{json::member("caches", &runtimeCacheManifestFile::Caches)};
};

namespace {

// The prebuilt warm-cache pair, built for the default settings on the
// built-in runtime image.
struct BuiltinCache {
  std::int64_t rank;
  std::string_view name;
  std::int64_t size;
  std::string_view sha256;
};
// The sha256 is also the input of cdnBlobURL, so a replaced archive needs its new size and digest
// entered together. These names hold no fingerprint, unlike the ones
// runtimeCacheNamesForFingerprint makes.
constexpr BuiltinCache kBuiltinCaches[] = {
    {0, "velkar-thor-warm-cache-aot-rank0.tar.gz", 16361604,
     "3003bcd81df6bbbe6376855aeb1772627973a9700ef8d2377fe06a422af48945"},
    {1, "velkar-thor-warm-cache-aot-rank1.tar.gz", 16360983,
     "063833317eb61eb778d8804d8e5cd0a55b4eb7fa819fc567d1a12ca9f1901421"},
};

// Both ranks share one profile and therefore one fingerprint. As it is computed here and not
// stored, a changed constant in runtimeCacheProfileForSettings moves the manifest and the expected
// fingerprint together, and the match cannot tell that the archives were built for the old value;
// such a change needs a new pair in kBuiltinCaches.
std::string buildManifestText() {
  RuntimeImageDescriptor builtinImage;
  builtinImage.SHA256 = std::string(kRuntimeImageSHA256);
  builtinImage.ImageID = std::string(kRuntimeImageID);
  runtimeCacheProfile profile = runtimeCacheProfileForSettings(builtinImage, kFixedConcurrency, kDefaultContextLength);
  // Should the digest ever fail, the fingerprint stays empty and every
  // validation of the manifest reports it.
  std::string fingerprint = runtimeCacheProfileFingerprint(profile).value_or("");

  runtimeCacheManifestFile file;
  for (const BuiltinCache& c : kBuiltinCaches) {
    runtimeCacheManifestEntry& e = file.Caches.emplace_back();
    e.Descriptor.Rank = c.rank;
    e.Descriptor.Name = std::string(c.name);
    e.Descriptor.URL = cdnBlobURL(c.sha256);
    e.Descriptor.Size = c.size;
    e.Descriptor.SHA256 = std::string(c.sha256);
    e.Descriptor.Fingerprint = fingerprint;
    e.Descriptor.RuntimeImageSHA256 = std::string(kRuntimeImageSHA256);
    e.Descriptor.LayoutVersion = kRuntimeCacheLayoutVersion;
    e.Profile = profile;
  }
  json::Writer w(true);
  json::write(w, file);
  return w.take();
}

Status validateCacheURL(const RuntimeCacheDescriptor& d) {
  switch (checkCDNURL(d.URL, d.SHA256)) {
    case CDNURLFault::notOnCDN:
      return std::unexpected(invalid(fmt::format("runtime cache must use the {} CDN", kCDNHost)));
    case CDNURLFault::pathMismatch:
      return std::unexpected(invalid("runtime cache CDN URL does not match its SHA256"));
    case CDNURLFault::none:
      break;
  }
  return {};
}

// The one source of a run's fingerprint for both the match against the built-in pair and the names
// looked up on the drive, so the two cannot drift apart.
Result<std::string> expectedFingerprint(const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs,
                                        std::int64_t contextLength) {
  auto fp = runtimeCacheProfileFingerprint(runtimeCacheProfileForSettings(image, maxNumSeqs, contextLength));
  if (!fp) return std::unexpected(Error::wrap("encode expected runtime cache profile", fp.error()));
  return fp;
}

}  // namespace


// Built on the first call, which C++ makes thread-safe, and kept until the program exits, so
// callers may hold the reference.
const std::string& runtimeCacheManifestText() {
  static const std::string text = buildManifestText();
  return text;
}

namespace {

// The embedded manifest never changes: it is decoded once.
const Result<runtimeCacheManifestFile>& embeddedManifest() {
  // A failed decode is kept just like a good one: later calls return the same error without trying
  // again.
  static const Result<runtimeCacheManifestFile> manifest = []() -> Result<runtimeCacheManifestFile> {
    runtimeCacheManifestFile m;
    if (auto st = json::decode(runtimeCacheManifestText(), m, json::Mode::lenient); !st) {
      return std::unexpected(Error::wrap("decode embedded runtime cache manifest", st.error()));
    }
    return m;
  }();
  return manifest;
}

}  // namespace

Result<RuntimeCacheReleases> loadRuntimeCacheReleases(bool disabled) {
  // Returns before the manifest is touched, so a manifest that does not decode cannot stop a run
  // that has the caches switched off.
  if (disabled) return RuntimeCacheReleases{};
  const auto& manifest = embeddedManifest();
  if (!manifest) return std::unexpected(manifest.error());
  RuntimeCacheReleases releases;
  for (const auto& entry : manifest->Caches) {
    std::int64_t rank = entry.Descriptor.Rank;
    if (rank != 0 && rank != 1) return std::unexpected(invalid("runtime cache rank is invalid"));
    // Needed because emplace on a map keeps the first entry and drops the second without an error.
    if (releases.contains(rank)) return std::unexpected(invalid("runtime cache rank is duplicated"));
    releases.emplace(rank, runtimeCacheRelease{entry.Descriptor, entry.Profile});
  }
  return releases;
}

Result<RuntimeCacheReleases> runtimeCacheReleasesForImage(const RuntimeImageDescriptor& image, bool disabled) {
  auto releases = loadRuntimeCacheReleases(disabled);
  if (!releases) return releases;
  // An empty set means no built-in caches and is a success; only a partial one, such as rank 0
  // alone, is reported as incomplete below.
  if (releases->empty()) return releases;
  const Error incomplete = invalid("runtime cache package must include rank0 and rank1");
  if (releases->size() != 2) return std::unexpected(incomplete);
  for (std::int64_t rank : {0, 1}) {
    auto it = releases->find(rank);
    if (it == releases->end()) return std::unexpected(incomplete);
    const RuntimeCacheDescriptor& d = it->second.Descriptor;
    const runtimeCacheProfile& p = it->second.Profile;
    if (auto st = validateRuntimeCacheDescriptor(image, d); !st) {
      return std::unexpected(Error::wrap(fmt::format("rank{}", rank), st.error()));
    }
    // The profile has been written to JSON and read back since its fingerprint was computed, so
    // this comparison also catches a member that was lost or altered on the way.
    auto fp = runtimeCacheProfileFingerprint(p);
    if (!fp) return std::unexpected(Error::wrap(fmt::format("encode rank{} runtime cache profile", rank), fp.error()));
    if (!equalFoldASCII(*fp, d.Fingerprint)) {
      return std::unexpected(invalid(fmt::format("rank{} runtime cache fingerprint does not match its profile", rank)));
    }
    // The fingerprint covers the profile's copies of these two values but not the descriptor's,
    // hence the separate comparison. The profile's RuntimeImageID is not compared with the image
    // here; a different ID shows up as a failed match in runtimeCacheReleasesForSettings.
    if (p.LayoutVersion != d.LayoutVersion || !equalFoldASCII(p.RuntimeImageSHA256, d.RuntimeImageSHA256)) {
      return std::unexpected(invalid(fmt::format("rank{} runtime cache profile does not match its descriptor", rank)));
    }
  }
  return releases;
}

Result<RuntimeCacheSettingsMatch> runtimeCacheReleasesForSettings(const RuntimeImageDescriptor& image,
                                                                  std::int64_t maxNumSeqs, std::int64_t contextLength,
                                                                  bool disabled) {
  auto releases = runtimeCacheReleasesForImage(image, disabled);
  if (!releases) return std::unexpected(releases.error());
  RuntimeCacheSettingsMatch out;
  out.Releases = std::move(*releases);
  // Match keeps its default of false, and no fingerprint is computed.
  if (out.Releases.empty()) return out;
  auto fp = expectedFingerprint(image, maxNumSeqs, contextLength);
  if (!fp) return std::unexpected(fp.error());
  auto carries = [&](std::int64_t rank) {
    auto it = out.Releases.find(rank);
    return it != out.Releases.end() && equalFoldASCII(it->second.Descriptor.Fingerprint, *fp);
  };
  // One rank is not enough: if only rank 0 carries the fingerprint, Match is false, though both
  // releases are still returned.
  out.Match = carries(0) && carries(1);
  return out;
}

Result<std::map<std::int64_t, RuntimeCacheArtifact>> expectedRuntimeCacheArtifacts(
    const RuntimeImageDescriptor& image, std::int64_t maxNumSeqs, std::int64_t contextLength) {
  auto fp = expectedFingerprint(image, maxNumSeqs, contextLength);
  if (!fp) return std::unexpected(fp.error());
  std::array<std::string, 2> names = runtimeCacheNamesForFingerprint(*fp);
  std::map<std::int64_t, RuntimeCacheArtifact> expected;
  for (std::int64_t rank : {0, 1}) {
    RuntimeCacheArtifact a;
    a.Rank = rank;
    // The rank is the index into the name array, so runtimeCacheNamesForFingerprint must keep rank
    // 0 first.
    a.Name = names[static_cast<std::size_t>(rank)];
    a.Fingerprint = *fp;
    a.RuntimeImageSHA256 = toLowerASCII(image.SHA256);
    // Size stays 0 and SHA256 empty, so validateRuntimeCacheArtifact rejects this value as
    // incomplete until both are filled in.
    a.LayoutVersion = kRuntimeCacheLayoutVersion;
    expected.emplace(rank, std::move(a));
  }
  return expected;
}

Status validateRuntimeCacheArtifact(const RuntimeImageDescriptor& image, const RuntimeCacheArtifact& a) {
  if (a.Rank != 0 && a.Rank != 1) return std::unexpected(invalid("runtime cache rank is invalid"));
  if (!isPlainFileName(a.Name)) return std::unexpected(invalid("runtime cache archive name is invalid"));
  // The length test comes before the digit test so that a missing digest and a malformed one give
  // different errors: an empty SHA256 is "incomplete", while 64 characters with a "g" among them
  // are "invalid".
  if (a.Size <= 0 || a.SHA256.size() != 64) return std::unexpected(invalid("runtime cache metadata is incomplete"));
  if (!isHexText(a.SHA256)) return std::unexpected(invalid("runtime cache SHA256 is invalid"));
  if (!isSHA256Text(a.Fingerprint)) return std::unexpected(invalid("runtime cache fingerprint is invalid"));
  if (!isSHA256Text(a.RuntimeImageSHA256)) return std::unexpected(invalid("runtime cache image SHA256 is invalid"));
  if (a.LayoutVersion != kRuntimeCacheLayoutVersion) {
    return std::unexpected(invalid("runtime cache layout version is unsupported"));
  }
  // The cache's digest is known to have 64 digits by now, so an image with an empty SHA256 fails
  // here instead of matching an equally empty field.
  if (!equalFoldASCII(a.RuntimeImageSHA256, image.SHA256)) {
    return std::unexpected(invalid("runtime cache does not match the runtime image"));
  }
  return {};
}

Status validateRuntimeCacheDescriptor(const RuntimeImageDescriptor& image, const RuntimeCacheDescriptor& d) {
  // Runs first so that the URL is compared with a SHA256 already known to be 64 hexadecimal
  // digits.
  VZ_RETURN_IF_ERROR(validateRuntimeCacheArtifact(image, runtimeCacheArtifactFromDescriptor(d)));
  return validateCacheURL(d);
}

// Lets descriptors go through the same rules as artifacts reported by the Host. A member added to
// both types must be copied here too, or validation sees only its default.
RuntimeCacheArtifact runtimeCacheArtifactFromDescriptor(const RuntimeCacheDescriptor& d) {
  RuntimeCacheArtifact a;
  a.Rank = d.Rank;
  a.Name = d.Name;
  a.Size = d.Size;
  a.SHA256 = d.SHA256;
  a.Fingerprint = d.Fingerprint;
  a.RuntimeImageSHA256 = d.RuntimeImageSHA256;
  a.LayoutVersion = d.LayoutVersion;
  return a;
}

}  // namespace vz
