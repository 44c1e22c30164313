// Warm-cache metadata: the fingerprint and its canonical text, the built-in
// manifest and its validation against the runtime image, the switch that
// disables it, names, the cold directory and the artifact rules.
#include "artifacts/runtime_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "artifacts/cdn.h"
#include "artifacts/runtime_image.h"
#include "base/strings.h"

namespace vz {
namespace {

const std::string kOtherSHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string digestHex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest returns 1 on success. It is an EXPECT because ASSERT returns without a value, which
  // does not compile in a function that returns a string.
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr), 1);
  std::string hex;
  // Two digits and the terminating zero. The %02x keeps leading zeros, so byte 10 becomes 0a and
  // the 32 bytes of a SHA-256 always give 64 characters.
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

// The canonical text written independently of the service's writer: a
// key-sorted compact document, with the service's extra escapes applied.
std::string canonicalText(const runtimeCacheProfile& p) {
  // nlohmann's default object keeps its keys sorted, so the order of the assignments below has no
  // effect on the text.
  nlohmann::json j = nlohmann::json::object();
  j["attentionBackend"] = p.AttentionBackend;
  j["cacheRevision"] = p.CacheRevision;
  // An absent list is written as null and an empty one as [], so the two give different texts and
  // different fingerprints.
  j["cudaGraphCaptureSizes"] = p.CUDAGraphCaptureSizes ? nlohmann::json(*p.CUDAGraphCaptureSizes) : nlohmann::json();
  j["cudaGraphMode"] = p.CUDAGraphMode;
  j["cudaVersion"] = p.CUDAVersion;
  j["contextLength"] = p.ContextLength;
  j["driverVersion"] = p.DriverVersion;
  j["flashInferVersion"] = p.FlashInferVersion;
  j["hardware"] = p.Hardware;
  j["layoutVersion"] = p.LayoutVersion;
  j["linearBackend"] = p.LinearBackend;
  j["maxBatchedTokens"] = p.MaxBatchedTokens;
  j["maxNumSeqs"] = p.MaxNumSeqs;
  j["moeBackend"] = p.MoEBackend;
  j["pipelineParallelSize"] = p.PipelineParallelSize;
  j["runtimeImageId"] = p.RuntimeImageID;
  j["runtimeImageSha256"] = p.RuntimeImageSHA256;
  j["tensorParallelSize"] = p.TensorParallelSize;
  j["torchVersion"] = p.TorchVersion;
  j["tritonVersion"] = p.TritonVersion;
  j["vllmVersion"] = p.VLLMVersion;
  // The -1 asks for compact output and false leaves non-ASCII characters as UTF-8. With replace,
  // an invalid byte becomes U+FFFD; the default handler would throw instead.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The escapes have to be applied to the finished text: put in before dump, each backslash would
  // itself be escaped. Replacing across the whole document cannot touch its structure, as JSON's
  // own punctuation uses none of these characters.
  text = replaceAll(text, "<", "\\u003c");
  text = replaceAll(text, ">", "\\u003e");
  text = replaceAll(text, "&", "\\u0026");
  text = replaceAll(text, "\u2028", "\\u2028");
  text = replaceAll(text, "\u2029", "\\u2029");
  // Catches the replacement characters that dump wrote for invalid bytes as well as any that were
  // in the input.
  return replaceAll(text, "\uFFFD", "\\ufffd");
}

RuntimeImageDescriptor builtinImage() {
  RuntimeImageDescriptor d;
  d.Name = std::string(kRuntimeImageArchiveName);
  d.URL = cdnBlobURL(kRuntimeImageSHA256);
  d.Size = kRuntimeImageArchiveSize;
  d.SHA256 = std::string(kRuntimeImageSHA256);
  d.ImageID = std::string(kRuntimeImageID);
  return d;
}

// An image on another archive, valid in itself.
RuntimeImageDescriptor otherImage() {
  // Name, size and image ID stay those of the built-in image. Digest and URL must change together,
  // because the URL is derived from the digest.
  RuntimeImageDescriptor d = builtinImage();
  d.SHA256 = kOtherSHA;
  d.URL = cdnBlobURL(kOtherSHA);
  return d;
}

using RuntimeCacheTest = ::testing::Test;

TEST_F(RuntimeCacheTest, FingerprintMatchesTheCanonicalText) {
  runtimeCacheProfile p = runtimeCacheProfileForSettings(builtinImage(), 8, 1048576);
  auto fp = runtimeCacheProfileFingerprint(p);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, digestHex(canonicalText(p)));
  // The shipped profile's fingerprint, as the manifest and the published
  // cache names carry it.
  EXPECT_EQ(*fp, "42cada89b5449056e84d88bdfa81fb8ec1da73cc50beea5545966929ee08f289");

  runtimeCacheProfile odd = p;
  // Holds each character that needs an extra escape; the next two lines add an invalid UTF-8 byte
  // and an absent list.
  odd.Hardware = "thor<sm110>&co\u2028\u2029";
  odd.TorchVersion = std::string("2.13\xff");
  odd.CUDAGraphCaptureSizes.reset();
  fp = runtimeCacheProfileFingerprint(odd);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, digestHex(canonicalText(odd)));
  // Checks the test's own writer. Without this, a canonicalText that missed an escape in the same
  // way as the service would still agree with it.
  EXPECT_NE(canonicalText(odd).find(R"("cudaGraphCaptureSizes":null)"), std::string::npos);
  EXPECT_NE(canonicalText(odd).find(R"("hardware":"thor\u003csm110\u003e\u0026co\u2028\u2029")"), std::string::npos);
}

TEST_F(RuntimeCacheTest, AnySingleProfileChangeChangesTheFingerprint) {
  const runtimeCacheProfile base = runtimeCacheProfileForSettings(builtinImage(), 8, 1048576);
  using Change = std::function<void(runtimeCacheProfile&)>;
  // Each change touches one field, so a field left out of the hashed text shows up under its own
  // label. The image ID and digest change only in case, which must count here even though the
  // comparison with the image ignores it. Adding a capture size needs a list to be present in
  // base, as it goes through the optional.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"attentionBackend", [](auto& p) { p.AttentionBackend += "x"; }},
      {"cacheRevision", [](auto& p) { p.CacheRevision += "x"; }},
      {"capture sizes reordered",
       [](auto& p) {
         p.CUDAGraphCaptureSizes = std::vector<std::int64_t>{4, 2, 1};
       }},
      {"capture size added", [](auto& p) { p.CUDAGraphCaptureSizes->push_back(8); }},
      {"capture sizes empty", [](auto& p) { p.CUDAGraphCaptureSizes = std::vector<std::int64_t>{}; }},
      {"capture sizes absent", [](auto& p) { p.CUDAGraphCaptureSizes.reset(); }},
      {"cudaGraphMode", [](auto& p) { p.CUDAGraphMode += "x"; }},
      {"cudaVersion", [](auto& p) { p.CUDAVersion += "x"; }},
      {"contextLength", [](auto& p) { p.ContextLength += 1; }},
      {"driverVersion", [](auto& p) { p.DriverVersion += "x"; }},
      {"flashInferVersion", [](auto& p) { p.FlashInferVersion += "x"; }},
      {"hardware", [](auto& p) { p.Hardware += "x"; }},
      {"layoutVersion", [](auto& p) { p.LayoutVersion += 1; }},
      {"linearBackend", [](auto& p) { p.LinearBackend += "x"; }},
      {"maxBatchedTokens", [](auto& p) { p.MaxBatchedTokens += 1; }},
      {"maxNumSeqs", [](auto& p) { p.MaxNumSeqs += 1; }},
      {"moeBackend", [](auto& p) { p.MoEBackend += "x"; }},
      {"pipelineParallelSize", [](auto& p) { p.PipelineParallelSize += 1; }},
      {"runtimeImageId", [](auto& p) { p.RuntimeImageID = upper(p.RuntimeImageID); }},
      {"runtimeImageSha256", [](auto& p) { p.RuntimeImageSHA256 = upper(p.RuntimeImageSHA256); }},
      {"tensorParallelSize", [](auto& p) { p.TensorParallelSize += 1; }},
      {"torchVersion", [](auto& p) { p.TorchVersion += "x"; }},
      {"tritonVersion", [](auto& p) { p.TritonVersion += "x"; }},
      {"vllmVersion", [](auto& p) { p.VLLMVersion += "x"; }},
  };
  // Starts with the unchanged profile, so insert fails both when a change had no effect and when
  // two changes give the same fingerprint, as an empty and an absent list would if they were
  // written alike.
  std::set<std::string> seen = {runtimeCacheProfileFingerprint(base).value()};
  for (const auto& [label, change] : changes) {
    runtimeCacheProfile p = base;
    change(p);
    auto fp = runtimeCacheProfileFingerprint(p);
    ASSERT_TRUE(fp) << label;
    EXPECT_TRUE(seen.insert(*fp).second) << label << " left the fingerprint unchanged or equal to another";
  }
}

TEST_F(RuntimeCacheTest, ShippedReleasesForTheBuiltInImage) {
  auto releases = runtimeCacheReleasesForImage(runtimeImageDescriptor());
  ASSERT_TRUE(releases) << releases.error().text();
  ASSERT_EQ(releases->size(), 2u);
  const runtimeCacheProfile expectedProfile = runtimeCacheProfileForSettings(builtinImage(), 8, 1048576);
  const std::string expectedFingerprint = runtimeCacheProfileFingerprint(expectedProfile).value();
  const std::vector<std::pair<std::string, std::int64_t>> archives = {
      {"velkar-thor-warm-cache-aot-rank0.tar.gz", 16361604},
      {"velkar-thor-warm-cache-aot-rank1.tar.gz", 16360983},
  };
  std::set<std::string> digests;
  for (std::int64_t rank : {0, 1}) {
    const runtimeCacheRelease& r = releases->at(rank);
    const RuntimeCacheDescriptor& d = r.Descriptor;
    EXPECT_EQ(d.Rank, rank);
    EXPECT_EQ(d.Name, archives[rank].first);
    EXPECT_EQ(d.Size, archives[rank].second);
    EXPECT_TRUE(isSHA256Text(d.SHA256) && toLowerASCII(d.SHA256) == d.SHA256) << d.SHA256;
    EXPECT_EQ(d.URL, cdnBlobURL(d.SHA256));
    EXPECT_EQ(d.RuntimeImageSHA256, kRuntimeImageSHA256);
    EXPECT_EQ(d.LayoutVersion, 1);
    EXPECT_EQ(r.Profile, expectedProfile) << "rank " << rank;
    // The manifest's fingerprint is the one recomputed from its profile.
    EXPECT_EQ(d.Fingerprint, digestHex(canonicalText(r.Profile))) << "rank " << rank;
    EXPECT_EQ(d.Fingerprint, expectedFingerprint);
    digests.insert(d.SHA256);
  }
  // The download address is derived from the digest, so two ranks with one digest would fetch the
  // same archive.
  EXPECT_EQ(digests.size(), 2u) << "the two archives need distinct digests";
  EXPECT_EQ(digests.count(std::string(kRuntimeImageSHA256)), 0u);
}

TEST_F(RuntimeCacheTest, ReleasesForSettings) {
  struct Case {
    std::int64_t maxNumSeqs, contextLength;
    bool match;
  };
  // One row has the shipped settings and the others change one value each. A mismatch is not an
  // error: both releases are still returned, and Match alone tells the caller whether they fit the
  // settings.
  const std::vector<Case> cases = {{8, 1048576, true}, {4, 1048576, false}, {8, 128000, false}};
  for (const auto& c : cases) {
    auto r = runtimeCacheReleasesForSettings(runtimeImageDescriptor(), c.maxNumSeqs, c.contextLength);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Releases.size(), 2u);
    EXPECT_EQ(r->Match, c.match) << c.maxNumSeqs << "/" << c.contextLength;
  }
}

TEST_F(RuntimeCacheTest, ImageIDOverrideKeepsReleasesButNotTheMatch) {
  // The binding to the image goes through its SHA-256; the ID only enters
  // the fingerprint of the settings' profile.
  auto r = runtimeCacheReleasesForSettings(runtimeImageDescriptor({.ImageID = kOtherSHA}), 8, 1048576);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Releases.size(), 2u);
  EXPECT_FALSE(r->Match);
}

TEST_F(RuntimeCacheTest, DisableSwitch) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    auto loaded = loadRuntimeCacheReleases(disabled);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), disabled ? 0u : 2u);
    auto validated = runtimeCacheReleasesForImage(runtimeImageDescriptor(), disabled);
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->size(), disabled ? 0u : 2u);
    auto forSettings = runtimeCacheReleasesForSettings(runtimeImageDescriptor(), 8, 1048576, disabled);
    ASSERT_TRUE(forSettings);
    // These are the shipped settings, which match when the caches are enabled; with none loaded
    // there is nothing to match, and that is still a success.
    EXPECT_EQ(forSettings->Match, !disabled);
  }
}

TEST_F(RuntimeCacheTest, AnotherImageDigestBreaksTheReleases) {
  // Both ranks disagree with this image, and the message names the first one only.
  const std::string want = "rank0: runtime cache does not match the runtime image";
  auto r = runtimeCacheReleasesForImage(otherImage());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), want);
  auto s = runtimeCacheReleasesForSettings(otherImage(), 8, 1048576);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), want);

  // The same digest in upper case still matches.
  RuntimeImageDescriptor upperImage = builtinImage();
  upperImage.SHA256 = upper(upperImage.SHA256);
  auto u = runtimeCacheReleasesForImage(upperImage);
  EXPECT_TRUE(u) << u.error().text();

  // Disabled caches hide the mismatch.
  auto d = runtimeCacheReleasesForImage(otherImage(), true);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->empty());
}

TEST_F(RuntimeCacheTest, NamesForFingerprint) {
  // Surrounding blanks and the line feed are trimmed and the letters lower-cased. Ten digits are
  // enough: the function does not ask for a complete digest.
  auto names = runtimeCacheNamesForFingerprint("  ABCDEF0123  \n");
  EXPECT_EQ(names[0], "velkar-tp2-model-abcdef0123-rank0.tar.gz");
  EXPECT_EQ(names[1], "velkar-tp2-model-abcdef0123-rank1.tar.gz");
}

TEST_F(RuntimeCacheTest, ColdDirectory) {
  auto releases = runtimeCacheReleasesForImage(builtinImage());
  ASSERT_TRUE(releases);
  // For the shipped settings the directory carries the same fingerprint as the released archives,
  // with the cold- prefix in front of it.
  EXPECT_EQ(coldRuntimeCacheDirectory(builtinImage(), 8, 1048576), "cold-" + releases->at(0).Descriptor.Fingerprint);
  // A set drops duplicates, so a smaller count means that two runs got the same name. The last
  // three entries each change one input of the first: context length, number of sequences or
  // image.
  std::set<std::string> dirs = {
      coldRuntimeCacheDirectory(builtinImage(), 8, 1048576),
      coldRuntimeCacheDirectory(builtinImage(), 8, 128000),
      coldRuntimeCacheDirectory(builtinImage(), 4, 1048576),
      coldRuntimeCacheDirectory(otherImage(), 8, 1048576),
  };
  EXPECT_EQ(dirs.size(), 4u) << "runs with different settings or images share a directory";
}

TEST_F(RuntimeCacheTest, ExpectedArtifacts) {
  RuntimeImageDescriptor image = builtinImage();
  image.SHA256 = upper(image.SHA256);
  // A context length of 128000 is not the shipped one, which shows that artifacts can be expected
  // for settings without a released archive.
  auto expected = expectedRuntimeCacheArtifacts(image, 8, 128000);
  ASSERT_TRUE(expected) << expected.error().text();
  const std::string fp = runtimeCacheProfileFingerprint(runtimeCacheProfileForSettings(image, 8, 128000)).value();
  const auto names = runtimeCacheNamesForFingerprint(fp);
  ASSERT_EQ(expected->size(), 2u);
  for (std::int64_t rank : {0, 1}) {
    // Size and digest are left at their defaults, so the function must not fill them in. The two
    // ranks share one fingerprint and differ in rank and name.
    RuntimeCacheArtifact want;
    want.Rank = rank;
    want.Name = names[rank];
    want.Fingerprint = fp;
    want.RuntimeImageSHA256 = std::string(kRuntimeImageSHA256);  // lower-cased
    want.LayoutVersion = 1;
    EXPECT_EQ(expected->at(rank), want) << "rank " << rank;
  }
}

TEST_F(RuntimeCacheTest, ArtifactRulesInOrder) {
  const RuntimeImageDescriptor image = builtinImage();
  const std::string sha = kOtherSHA;
  // Passes every rule, so each case below fails only through what it changes.
  RuntimeCacheArtifact valid;
  valid.Rank = 1;
  // The name is not compared with the other fields: x is not the fingerprint, and the case with
  // rank 0 passes although the name says rank1.
  valid.Name = "velkar-tp2-model-x-rank1.tar.gz";
  valid.Size = 100;
  valid.SHA256 = sha;
  valid.Fingerprint = sha;
  valid.RuntimeImageSHA256 = std::string(kRuntimeImageSHA256);
  valid.LayoutVersion = 1;
  const std::string rank = "runtime cache rank is invalid";
  const std::string name = "runtime cache archive name is invalid";
  const std::string incomplete = "runtime cache metadata is incomplete";
  const std::string badSHA = "runtime cache SHA256 is invalid";
  const std::string badFingerprint = "runtime cache fingerprint is invalid";
  const std::string badImageSHA = "runtime cache image SHA256 is invalid";
  const std::string layout = "runtime cache layout version is unsupported";
  // Hides the function otherImage() for the rest of this test.
  const std::string otherImage = "runtime cache does not match the runtime image";
  // Leaves the rank and the image digest alone, so the rank case has to break the rank itself.
  auto everythingWrong = [](RuntimeCacheArtifact& a) {
    a.Name = "a/b";
    a.Size = 0;
    a.SHA256 = "";
    a.Fingerprint = "x";
    a.LayoutVersion = 3;
  };
  struct Case {
    const char* label;
    std::function<void(RuntimeCacheArtifact&)> change;
    std::optional<std::string> error;
  };
  // Only the first broken rule is reported. The cases with several faults fix the order where they
  // overlap: rank before the rest, name before size, layout version before the image match. The
  // digest's length belongs to completeness, so 63 characters are incomplete, while 64 with a q
  // among them are invalid; a fingerprint gets one message for both.
  const std::vector<Case> cases = {
      {"valid rank 1", [](auto&) {}, std::nullopt},
      {"valid rank 0", [](auto& a) { a.Rank = 0; }, std::nullopt},
      {"image digest in upper case", [](auto& a) { a.RuntimeImageSHA256 = upper(a.RuntimeImageSHA256); }, std::nullopt},
      {"rank 2 whatever else is wrong",
       [&](auto& a) {
         everythingWrong(a);
         a.Rank = 2;
       },
       rank},
      {"rank -1", [](auto& a) { a.Rank = -1; }, rank},
      {"empty name", [](auto& a) { a.Name = ""; }, name},
      {"name \"..\"", [](auto& a) { a.Name = ".."; }, name},
      {"name with line feed, size 0",
       [](auto& a) {
         a.Name = "a\nb";
         a.Size = 0;
       },
       name},
      {"size 0", [](auto& a) { a.Size = 0; }, incomplete},
      {"digest of 63 bytes", [&](auto& a) { a.SHA256 = sha.substr(1); }, incomplete},
      {"digest not hexadecimal", [&](auto& a) { a.SHA256 = "q" + sha.substr(1); }, badSHA},
      {"fingerprint too short", [&](auto& a) { a.Fingerprint = sha.substr(2); }, badFingerprint},
      {"fingerprint not hexadecimal", [&](auto& a) { a.Fingerprint = "-" + sha.substr(1); }, badFingerprint},
      {"image digest empty", [](auto& a) { a.RuntimeImageSHA256 = ""; }, badImageSHA},
      {"image digest not hexadecimal", [&](auto& a) { a.RuntimeImageSHA256 = "z" + sha.substr(1); }, badImageSHA},
      {"layout 2 with another image",
       [&](auto& a) {
         a.LayoutVersion = 2;
         a.RuntimeImageSHA256 = sha;
       },
       layout},
      {"layout 0", [](auto& a) { a.LayoutVersion = 0; }, layout},
      {"another image", [&](auto& a) { a.RuntimeImageSHA256 = sha; }, otherImage},
  };
  for (const auto& c : cases) {
    RuntimeCacheArtifact a = valid;
    c.change(a);
    auto st = validateRuntimeCacheArtifact(image, a);
    if (!c.error) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().text(), *c.error) << c.label;
    }
  }
}

TEST_F(RuntimeCacheTest, DescriptorRulesInOrder) {
  const RuntimeImageDescriptor image = builtinImage();
  RuntimeCacheDescriptor valid;
  valid.Rank = 0;
  valid.Name = "cache.tar.gz";
  // URL and digest have to name the same blob; the descriptor is otherwise refused with the
  // mismatch message.
  valid.URL = cdnBlobURL(kOtherSHA);
  valid.Size = 10;
  valid.SHA256 = kOtherSHA;
  valid.Fingerprint = kOtherSHA;
  valid.RuntimeImageSHA256 = std::string(kRuntimeImageSHA256);
  valid.LayoutVersion = 1;
  const std::string notCDN = "runtime cache must use the cdn.velkar.io CDN";
  const std::string mismatch = "runtime cache CDN URL does not match its SHA256";
  struct Case {
    const char* label;
    std::function<void(RuntimeCacheDescriptor&)> change;
    std::optional<std::string> error;
  };
  // The artifact rules come first, then the host, then the path, as the cases with two faults
  // show. The plain http case cuts the five characters of https and puts http in front. A port on
  // the CDN host is accepted, but a query or fragment makes the URL differ from the digest's blob
  // address. The case of the digest does not matter.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"artifact rule first",
       [](auto& d) {
         d.Size = 0;
         d.URL = "http://elsewhere/";
       },
       "runtime cache metadata is incomplete"},
      {"image mismatch before the URL",
       [](auto& d) {
         // The empty URL would fail the CDN rule, but that rule is not reached.
         d.RuntimeImageSHA256 = kOtherSHA;
         d.URL = "";
       },
       "runtime cache does not match the runtime image"},
      {"plain http", [](auto& d) { d.URL = "http" + d.URL.substr(5); }, notCDN},
      {"other host", [](auto& d) { d.URL = "https://mirror.example" + cdnBlobPath(kOtherSHA); }, notCDN},
      {"other host and path", [](auto& d) { d.URL = "https://mirror.example/"; }, notCDN},
      {"port on the CDN host", [](auto& d) { d.URL = "https://cdn.velkar.io:443" + cdnBlobPath(kOtherSHA); },
       std::nullopt},
      {"path of the image", [](auto& d) { d.URL = cdnBlobURL(kRuntimeImageSHA256); }, mismatch},
      {"query", [](auto& d) { d.URL += "?x"; }, mismatch},
      {"fragment", [](auto& d) { d.URL += "#x"; }, mismatch},
      {"digest in upper case", [](auto& d) { d.SHA256 = upper(d.SHA256); }, std::nullopt},
  };
  for (const auto& c : cases) {
    RuntimeCacheDescriptor d = valid;
    c.change(d);
    auto st = validateRuntimeCacheDescriptor(image, d);
    if (!c.error) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().text(), *c.error) << c.label;
    }
  }
}

TEST_F(RuntimeCacheTest, ArtifactFromDescriptorDropsTheURL) {
  // The URL in third place is the one value with no counterpart in want. Digests as short as ab
  // would fail validation, so the conversion copies without checking, and as all values differ,
  // swapped fields would show.
  RuntimeCacheDescriptor d{1, "n.tar.gz", "https://cdn.velkar.io/x", 5, "ab", "cd", "ef", 7};
  RuntimeCacheArtifact want{1, "n.tar.gz", 5, "ab", "cd", "ef", 7};
  EXPECT_EQ(runtimeCacheArtifactFromDescriptor(d), want);
}

}  // namespace
}  // namespace vz
