// Warm caches on the network drive, driven against the simulated Host: the
// lookup of a published pair, the restore of a pair into both devices, and the
// download of the built-in pair followed by its restore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "artifacts/cdn.h"
#include "artifacts/runtime_artifacts.h"
#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_image.h"
#include "product/product.h"
#include "support/device_work.h"
#include "support/eventually.h"

namespace vz {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using hostsim::Action;
using hostsim::Rule;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used both to place files on the simulated drive and to check the requests. The two uses must
// agree, because a lookup or restore finds only what lies in the folder it names.
const std::string kStoragePath = "AI 模型/Velkar 未审查版";
const std::string kServiceID = "velkar-tp2-model";
const std::string kNamespace = "io.velkar.zax.velkar/models";
const std::string kLookupPath = "/runtime-caches/lookup";
// The star takes the place of the device's serial number. Tests that care about one device narrow
// the match with the serial field of the rule or filter.
const std::string kRestorePath = "/devices/*/cache/restore";
constexpr std::int64_t kContextLength = 1048576;

// The service's error texts are compared word for word. This one is for a pair whose keys or
// entries are not exactly rank 0 and rank 1, the next for a wrong number of devices or archives.
const std::string kIncompleteRanks = "预热 CUDA 缓存 rank 不完整";
const std::string kNeedTwoArchives = "预热 CUDA 缓存需要 rank0 和 rank1 两个归档";
const std::string kNoRestoreCapability = "主项目未提供预热 CUDA 缓存恢复能力";

// Changes only ASCII letters, so hexadecimal digests keep their value and length and differ in
// letter case alone.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The full path the simulated Host records for a path below the prefix.
std::string hostPath(const std::string& path) { return std::string(hostsim::kHostPrefix) + path; }

// An archive as the Host reports it in a lookup or an export answer.
Json cacheJson(const RuntimeCacheArtifact& a) {
  Json j = Json::object();
  // Rank 0 is expressed by leaving the member out, so every answer built here for rank 0 also
  // checks that a missing rank is accepted.
  if (a.Rank != 0) j["rank"] = a.Rank;
  j["name"] = a.Name;
  j["size"] = a.Size;
  j["sha256"] = a.SHA256;
  j["fingerprint"] = a.Fingerprint;
  j["runtimeImageSha256"] = a.RuntimeImageSHA256;
  j["layoutVersion"] = a.LayoutVersion;
  return j;
}

// Runs call on a thread of its own. When it has not returned within limit,
// records a failure and stops the simulated Host, which ends every request it
// still holds, so that a call that waits forever cannot hang the test program.
template <class F>
auto returnsWithin(std::chrono::milliseconds limit, hostsim::HostSim& sim, F call) {
  // The launch policy is needed: a deferred call would not start until get(), and wait_for would
  // then report "deferred" at once instead of measuring time.
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not return within " << limit.count() << " ms";
    // Stopping must come before get() below, which blocks until the call returns. Without it a
    // request held by the Host would keep both the call and this thread waiting.
    sim.stop();
  }
  // After a timeout the late result is still returned, so the caller's own checks run as well as
  // the failure recorded above.
  return running.get();
}

// The member stays in the answer with the value false. A capability that is not listed at all is a
// different case, which the restore test builds by erasing the member.
Json capabilitiesWithout(const std::string& capability) {
  Json caps = hostsim::HostSim::defaultCapabilities();
  caps["capabilities"][capability] = false;
  return caps;
}

// Every test runs with the built-in runtime image (no environment overrides)
// and a fresh simulated Host.
class WarmCacheTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may take the descriptor,
  // both pairs and the simulated Host for granted.
  void SetUp() override {
    image = runtimeImageDescriptor();
    ASSERT_TRUE(validateRuntimeImageDescriptor(image));
    // The expected names and fingerprints come from the same function that callers of the lookup
    // use, so no test has to spell them out.
    auto exp = expectedRuntimeCacheArtifacts(image, kFixedConcurrency, kContextLength);
    ASSERT_TRUE(exp) << exp.error().text();
    expected = *exp;
    // The archives a previous run published: the expected pair with the
    // figures the Host filled in.
    published = expected;
    // The two ranks differ in size and checksum on purpose: 1500000000 against 1500000123, and 64
    // times 'a' against 64 times 'b'. A result with swapped ranks therefore cannot pass.
    published[0].Size = 1500000000;
    published[0].SHA256 = std::string(64, 'a');
    published[1].Size = 1500000123;
    published[1].SHA256 = std::string(64, 'b');
    fresh();
  }

  // A new simulated Host and everything wired to it.
  void fresh(hostsim::Options options = testing::fastSimOptions()) {
    // Destroys the old Host before the new one is built. Assigning the new pointer alone would
    // construct the second while the first was still running.
    work.reset();
    work = std::make_unique<testing::DeviceWork>(std::move(options));
  }

  // The reference points into the current bundle and dangles after fresh(), so tests call this
  // anew instead of keeping the result.
  testing::DeviceWork& w() { return *work; }
  RuntimeArtifacts& artifacts() { return *work->artifacts; }

  // Puts the published pair on the user's drive.
  void putPublishedOnDrive() {
    // Reads the member published at the time of the call. A test that wants other metadata on the
    // drive edits published first, and one that calls fresh() has to put the files back.
    for (const auto& [rank, a] : published) {
      w().sim.putDriveFile({.storagePath = kStoragePath,
                            .name = a.Name,
                            .size = a.Size,
                            .sha256 = a.SHA256,
                            .fingerprint = a.Fingerprint,
                            .runtimeImageSha256 = a.RuntimeImageSHA256,
                            .layoutVersion = a.LayoutVersion,
                            .rank = static_cast<int>(rank)});
    }
  }

  // The artifact lock is free: takes it and gives it back.
  bool artifactLockFree() {
    // Trying does not wait, so a lock left behind by the service shows up as false rather than as
    // a hang. Giving it back at once keeps the check from disturbing later steps.
    if (!w().artifactLock.tryAcquire()) return false;
    w().artifactLock.release();
    return true;
  }

  RuntimeImageDescriptor image;
  // What a caller knows before asking the Host; passed to the lookup as the pair to search for.
  RuntimeCacheArtifacts expected;
  // What the drive holds, complete with sizes and checksums; passed to the restore and compared
  // with lookup results.
  RuntimeCacheArtifacts published;
  // Held by pointer so that fresh() can replace the whole bundle in the middle of a test.
  std::unique_ptr<testing::DeviceWork> work;
};

// --- Lookup -------------------------------------------------------------------

using WarmCacheLookupTest = WarmCacheTest;

TEST_F(WarmCacheLookupTest, FindsThePublishedPairOnTheDrive) {
  putPublishedOnDrive();
  // The call gets only the expected pair, so the sizes and checksums compared below must have been
  // taken from the Host's answer.
  auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->Found);
  ASSERT_EQ(found->Caches.size(), 2u);
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    EXPECT_EQ(found->Caches.at(rank), published.at(rank));
  }
}

TEST_F(WarmCacheLookupTest, AsksTheHostForBothNamesWithTheImageChecksumAsGiven) {
  // The image checksum travels as the descriptor holds it, letter case and all.
  image.SHA256 = upper(image.SHA256);
  putPublishedOnDrive();
  auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->Found);

  auto asked = w().sim.requests({.path = kLookupPath});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].path, hostPath(kLookupPath));
  EXPECT_EQ(asked[0].header("X-QX-User-ID"), w().user);
  // The whole body is compared, so an additional member would fail as surely as a missing one. The
  // names must come in rank order, rank 0 first.
  EXPECT_EQ(asked[0].json(), Json({{"storagePath", kStoragePath},
                                   {"serviceId", kServiceID},
                                   {"fingerprint", expected.at(0).Fingerprint},
                                   {"runtimeImageSha256", image.SHA256},
                                   {"names", {expected.at(0).Name, expected.at(1).Name}}}));
}

// Both the keys of the map and the Rank inside each entry have to agree, and each entry needs a
// name. Exactly two entries are allowed: a third is refused even when ranks 0 and 1 are in order.
TEST_F(WarmCacheLookupTest, ExpectedPairMustNameBothRanks) {
  struct Case {
    const char* name;
    std::function<void(RuntimeCacheArtifacts&)> change;
  };
  const std::vector<Case> cases = {
      {"rank 1 missing", [](auto& e) { e.erase(1); }},
      {"rank 0 missing", [](auto& e) { e.erase(0); }},
      {"nothing expected", [](auto& e) { e.clear(); }},
      {"a third entry", [](auto& e) { e[2] = e.at(1); }},
      {"rank 1 keyed as 2", [](auto& e) { e[2] = e.at(1); e.erase(1); }},
      {"rank 1 entry says rank 0", [](auto& e) { e.at(1).Rank = 0; }},
      {"rank 0 entry says rank 1", [](auto& e) { e.at(0).Rank = 1; }},
      {"rank 0 without a name", [](auto& e) { e.at(0).Name.clear(); }},
      {"rank 1 without a name", [](auto& e) { e.at(1).Name.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeCacheArtifacts e = expected;
    c.change(e);
    // Clears the record so that the count of zero at the end speaks for this case alone.
    w().sim.clearRequests();
    auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, e, image);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), kIncompleteRanks);
    // The pair is judged before any request goes out, the capability query included.
    EXPECT_EQ(w().sim.count(), 0u);
  }
}

TEST_F(WarmCacheLookupTest, JudgesTheHostsAnswer) {
  // Each case scripts the caches the Host answers, built from the published
  // pair; error empty means success with `found`.
  struct Case {
    const char* name;
    std::function<Json(const RuntimeCacheArtifacts&)> caches;
    bool found;
    std::string error;
  };
  auto pair = [](const RuntimeCacheArtifacts& p) { return Json::array({cacheJson(p.at(0)), cacheJson(p.at(1))}); };
  // Builds a case from the normal answer with one entry edited. The returned lambda captures by
  // value because it runs later in the loop, when the parameters of this helper no longer exist.
  auto changed = [pair](std::int64_t rank, std::function<void(Json&)> f) {
    return [pair, rank, f](const RuntimeCacheArtifacts& p) {
      Json j = pair(p);
      // The index can be the rank because pair() puts rank 0 first.
      f(j[static_cast<std::size_t>(rank)]);
      return j;
    };
  };
  // The outcomes fall into three groups. Letter case, order and reported rank do not prevent a
  // match; a wrong count, name, fingerprint, image or layout means no match without an error; a
  // repeated name or unusable size or checksum is an error.
  const std::vector<Case> cases = {
      {"both ranks match", pair, true, ""},
      {"fingerprints in upper case", changed(0, [](Json& a) { a["fingerprint"] = upper(a["fingerprint"]); }), true,
       ""},
      {"image checksum in upper case",
       changed(1, [](Json& a) { a["runtimeImageSha256"] = upper(a["runtimeImageSha256"]); }), true, ""},
      {"reported rank 1 first, both with the other's rank",
       [](const RuntimeCacheArtifacts& p) {
         // Both the order and the rank members are wrong here, so only the names can tell the
         // archives apart. The checks at the end of the loop expect the rank that belongs to the
         // name.
         Json r1 = cacheJson(p.at(1));
         r1["rank"] = 0;
         Json r0 = cacheJson(p.at(0));
         r0["rank"] = 1;
         return Json::array({r1, r0});
       },
       true, ""},
      {"no archives", [](const RuntimeCacheArtifacts&) { return Json::array(); }, false, ""},
      {"only rank 0", [](const RuntimeCacheArtifacts& p) { return Json::array({cacheJson(p.at(0))}); }, false, ""},
      {"three archives",
       [pair](const RuntimeCacheArtifacts& p) {
         Json j = pair(p);
         Json extra = cacheJson(p.at(1));
         // The extra archive has a name of its own, which keeps this case apart from the one for
         // duplicates: too many archives is no match, a repeated name is an error.
         extra["name"] = "velkar-tp2-model-extra-rank1.tar.gz";
         j.push_back(extra);
         return j;
       },
       false, ""},
      {"rank 1 under another name", changed(1, [](Json& a) { a["name"] = "velkar-tp2-model-other-rank1.tar.gz"; }),
       false, ""},
      {"rank 1 of another fingerprint", changed(1, [](Json& a) { a["fingerprint"] = std::string(64, 'c'); }), false,
       ""},
      {"rank 0 for another image", changed(0, [](Json& a) { a["runtimeImageSha256"] = std::string(64, 'd'); }),
       false, ""},
      {"rank 0 of layout 2", changed(0, [](Json& a) { a["layoutVersion"] = 2; }), false, ""},
      {"rank 1 without a layout", changed(1, [](Json& a) { a.erase("layoutVersion"); }), false, ""},
      {"the same name twice",
       [](const RuntimeCacheArtifacts& p) { return Json::array({cacheJson(p.at(0)), cacheJson(p.at(0))}); }, false,
       "网盘 CUDA 缓存结果包含重复归档"},
      {"rank 1 of size 0", changed(1, [](Json& a) { a["size"] = 0; }), false,
       "rank1 网盘 CUDA 缓存元数据无效: runtime cache metadata is incomplete"},
      {"rank 0 without a checksum", changed(0, [](Json& a) { a["sha256"] = ""; }), false,
       "rank0 网盘 CUDA 缓存元数据无效: runtime cache metadata is incomplete"},
      {"rank 0 checksum not hexadecimal", changed(0, [](Json& a) { a["sha256"] = std::string(64, 'z'); }), false,
       "rank0 网盘 CUDA 缓存元数据无效: runtime cache SHA256 is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Json body = {{"caches", c.caches(published)}};
    // The scripted answer stands in for the drive, which stays empty in this test; the pair comes
    // only from this body.
    w().sim.script({.method = "POST", .path = kLookupPath, .status = 200, .body = body.dump()});
    auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->Found, c.found);
    if (!c.found) continue;
    ASSERT_EQ(found->Caches.size(), 2u);
    for (std::int64_t rank : {0, 1}) {
      SCOPED_TRACE(rank);
      // Fingerprint and image checksum are left out of the comparison because two of the
      // successful cases return them in upper case.
      const RuntimeCacheArtifact& got = found->Caches.at(rank);
      // For the case with swapped ranks this shows that the result's Rank is set from the name and
      // not copied from the answer.
      EXPECT_EQ(got.Rank, rank);
      EXPECT_EQ(got.Name, published.at(rank).Name);
      EXPECT_EQ(got.Size, published.at(rank).Size);
      EXPECT_EQ(got.SHA256, published.at(rank).SHA256);
    }
  }
}

TEST_F(WarmCacheLookupTest, LayoutIsCheckedAgainstVersionOne) {
  // The expected pair need only name its ranks: an archive of layout 1
  // matches whatever layout the expected entries carry, and any other layout
  // is no match (never a metadata error).
  putPublishedOnDrive();
  // The drive keeps its layout 1 archives while the expected entries say 0 and then 2, and both
  // lookups must find the pair.
  for (std::int64_t layout : {0, 2}) {
    SCOPED_TRACE(layout);
    RuntimeCacheArtifacts e = expected;
    for (auto& [rank, a] : e) a.LayoutVersion = layout;
    auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, e, image);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(found->Found);
  }

  // The old archives have layout 1 and would match, so the drive has to be emptied before the pair
  // with layout 2 is put on it.
  fresh();
  for (auto& [rank, a] : published) a.LayoutVersion = 2;
  putPublishedOnDrive();
  RuntimeCacheArtifacts e = expected;
  // Drive and expectation now agree on layout 2. The lookup still finds nothing, which shows that
  // the two are not simply compared with each other.
  for (auto& [rank, a] : e) a.LayoutVersion = 2;
  auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, e, image);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->Found);
}

// A Host without the lookup (404 or 501) is treated as having no cache, so the caller can go on.
// Other failures are passed up with the Host's own words, taken from the detail or the error
// member.
TEST_F(WarmCacheLookupTest, AnswersOtherThanSuccess) {
  struct Case {
    const char* name;
    Rule rule;
    std::optional<std::string> error;  // nullopt: no match and no error
    // Set where the text goes on after the fixed part with the reason for the decoding failure,
    // whose wording is not pinned here.
    bool prefixOnly = false;
  };
  // The last case asks for 1048576 + 4096 = 1052672 bytes, which is past the limit of 1 MiB and
  // must end as a decoding error.
  const std::vector<Case> cases = {
      {"404: no lookup on this Host",
       {.method = "POST", .path = kLookupPath, .status = 404, .body = hostsim::detailBody("not found")},
       std::nullopt},
      {"501: lookup not implemented",
       {.method = "POST", .path = kLookupPath, .status = 501, .body = "not implemented", .contentType = "text/plain"},
       std::nullopt},
      {"500 with a detail",
       {.method = "POST", .path = kLookupPath, .status = 500, .body = hostsim::detailBody("drive is not mounted")},
       "drive is not mounted"},
      {"503 with an error member",
       {.method = "POST", .path = kLookupPath, .status = 503, .body = R"({"error":"drive busy"})"}, "drive busy"},
      {"200 that is not JSON", {.method = "POST", .path = kLookupPath, .action = Action::invalidJson},
       "解码网盘 CUDA 缓存结果失败: ", true},
      {"200 cut in half", {.method = "POST", .path = kLookupPath, .action = Action::truncatedJson},
       "解码网盘 CUDA 缓存结果失败: ", true},
      {"200 beyond 1 MiB",
       {.method = "POST", .path = kLookupPath, .action = Action::hugeBody, .size = (std::size_t{1} << 20) + 4096},
       "解码网盘 CUDA 缓存结果失败: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // With a matching pair on the drive, an unscripted lookup would succeed. A result of "not
    // found" can therefore come only from the scripted answer.
    putPublishedOnDrive();
    w().sim.script(c.rule);
    auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
    if (!c.error) {
      ASSERT_TRUE(found) << found.error().text();
      EXPECT_FALSE(found->Found);
      continue;
    }
    ASSERT_FALSE(found);
    if (c.prefixOnly) {
      EXPECT_THAT(found.error().text(), StartsWith(*c.error));
      // The text must be longer than the prefix, so an error that names no reason fails.
      EXPECT_GT(found.error().text().size(), c.error->size());
    } else {
      EXPECT_EQ(found.error().text(), *c.error);
    }
  }
}

// The counterpart of the oversized case above: 1048576 - 4096 = 1044480 bytes stay under the
// limit, and the padding must not hide the pair.
TEST_F(WarmCacheLookupTest, ReadsAnAnswerJustBelowOneMiB) {
  putPublishedOnDrive();
  w().sim.script(
      {.method = "POST", .path = kLookupPath, .action = Action::hugeBody, .size = (std::size_t{1} << 20) - 4096});
  auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->Found);
}

TEST_F(WarmCacheLookupTest, RetriesWhenNoAnswerArrives) {
  // Two dropped connections, then the Host answers.
  putPublishedOnDrive();
  // The rule is used up after two requests, so the third reaches the normal lookup and finds the
  // files on the drive.
  w().sim.script({.method = "POST", .path = kLookupPath, .times = 2, .action = Action::drop});
  auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(w().sim.count({.method = "POST", .path = kLookupPath}), 3u);
  // The waits are recorded by the test's clock. There is one of a second after each dropped
  // connection and none after the answer.
  EXPECT_EQ(w().clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

TEST_F(WarmCacheLookupTest, GivesUpAfterFiveAttempts) {
  // The connection is dropped every time, so only the service's own limit can end the attempts.
  w().sim.script({.method = "POST", .path = kLookupPath, .times = Rule::kAlways, .action = Action::drop});
  auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().text(), StartsWith("查询网盘 CUDA 缓存失败: "));
  EXPECT_EQ(w().sim.count({.method = "POST", .path = kLookupPath}), 5u);
  // Five attempts have four gaps between them. A fifth entry would mean that the service waits
  // once more after it has already given up.
  EXPECT_EQ(w().clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s, 1s}));
}

// An answer with an error status is final, whereas a dropped connection is tried again. The rule
// is set to repeat so that a second attempt would meet the same answer and be counted.
TEST_F(WarmCacheLookupTest, HostErrorAnswersAreNotRetried) {
  w().sim.script({.method = "POST",
                  .path = kLookupPath,
                  .times = Rule::kAlways,
                  .status = 502,
                  .body = hostsim::detailBody("drive gateway down")});
  auto found = artifacts().lookupRuntimeCaches(Context::background(), w().user, expected, image);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "drive gateway down");
  EXPECT_EQ(w().sim.count({.method = "POST", .path = kLookupPath}), 1u);
}

// --- Restore ------------------------------------------------------------------

using WarmCacheRestoreTest = WarmCacheTest;

TEST_F(WarmCacheRestoreTest, RestoresEachRankIntoItsDeviceAndReportsIt) {
  putPublishedOnDrive();
  // Collects the reports of both ranks in one log.
  testing::ProgressLog log;
  auto st = artifacts().restoreRuntimeCaches(Context::background(), w().pair(), w().user, published, image,
                                             log.callback());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(w().sim.serviceDirectoryExists(w().a, kServiceID));
  EXPECT_TRUE(w().sim.serviceDirectoryExists(w().b, kServiceID));

  // Rank r goes to the r-th device with its own archive.
  const std::vector<std::string> serials = w().pair();
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    const RuntimeCacheArtifact& c = published.at(rank);
    // Filtering by serial proves the pairing, because an archive sent to the wrong device would
    // show the other rank's name and checksum in the body.
    auto sent = w().sim.requests({.method = "POST", .path = kRestorePath, .serial = serials[rank]});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-QX-User-ID"), w().user);
    // The body carries neither the rank nor the layout version. The device is given by the path
    // and the archive by its name and checksums.
    EXPECT_EQ(sent[0].json(), Json({{"storagePath", kStoragePath},
                                    {"serviceId", kServiceID},
                                    {"name", c.Name},
                                    {"size", c.Size},
                                    {"sha256", c.SHA256},
                                    {"fingerprint", c.Fingerprint},
                                    {"runtimeImageSha256", c.RuntimeImageSHA256}}));

    const std::string startText = "rank" + std::to_string(rank) + "：恢复预热 CUDA 缓存到Obrin";
    const std::string endText = "rank" + std::to_string(rank) + "：预热 CUDA 缓存已恢复";
    auto reports = log.reports();
    // The reports of the two ranks may mix, as both restores run side by side. Positions are
    // therefore looked up by text, and only the order within one rank is checked.
    std::optional<std::size_t> start, end;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (reports[i].Message == startText) start = i;
      if (reports[i].Message == endText) end = i;
    }
    // Both positions must exist before they are dereferenced below.
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(end.has_value());
    EXPECT_LT(*start, *end);
    const ArtifactProgress& s = reports[*start];
    // A restore starts at 50 even without a download before it, since the lower half of the scale
    // belongs to the download. It ends at 100.
    EXPECT_EQ(s.Progress, 50);
    EXPECT_EQ(s.Phase, "restoring_cache");
    // Each report counts only its own rank's archive, so the total is 1 and not 2.
    EXPECT_EQ(s.TotalFiles, 1);
    EXPECT_EQ(s.CompletedFiles, 0);
    EXPECT_EQ(s.CurrentFile, c.Name);
    ASSERT_EQ(s.Files.size(), 1u);
    EXPECT_EQ(s.Files[0].Role, "runtime-cache");
    EXPECT_EQ(s.Files[0].Status, "restoring");
    EXPECT_EQ(s.Files[0].Name, c.Name);
    EXPECT_EQ(s.Files[0].TotalBytes, c.Size);
    const ArtifactProgress& e = reports[*end];
    EXPECT_EQ(e.CompletedFiles, 1);
    EXPECT_EQ(e.Progress, 100);
    EXPECT_EQ(e.Phase, "restoring_cache");
  }
  // A start and an end for each of two ranks make 4, so no other reports may appear, such as
  // repeated or intermediate ones.
  EXPECT_EQ(log.reports().size(), 4u);
}

TEST_F(WarmCacheRestoreTest, ASecondRestoreReusesWhatTheDevicesHold) {
  putPublishedOnDrive();
  // The first restore fills the devices and must succeed for the second to have something to
  // reuse. It runs with an empty callback, which the service has to accept.
  ASSERT_TRUE(artifacts().restoreRuntimeCaches(Context::background(), w().pair(), w().user, published, image, {}));
  testing::ProgressLog log;
  auto st = artifacts().restoreRuntimeCaches(Context::background(), w().pair(), w().user, published, image,
                                             log.callback());
  ASSERT_TRUE(st) << st.error().text();
  auto messages = log.messages();
  EXPECT_THAT(messages, ::testing::Contains("rank0：已有匹配预热 CUDA 缓存，跳过恢复"));
  EXPECT_THAT(messages, ::testing::Contains("rank1：已有匹配预热 CUDA 缓存，跳过恢复"));
  // Reuse replaces the usual end report; the two must not both appear for the same rank.
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains("rank0：预热 CUDA 缓存已恢复")));
}

TEST_F(WarmCacheRestoreTest, JudgesEachDevicesAnswer) {
  // The answer for rank 0's device is scripted; rank 1's device answers
  // normally. message: the end report of rank 0 on success.
  struct Case {
    const char* name;
    Rule rule;
    std::string error;  // empty: success
    std::string message;
  };
  const std::string restore = kRestorePath;
  // The rules name this device only, so the test relies on pair() listing it first, as rank 0.
  const std::string a{hostsim::kThorA};
  // Success needs restored or reused to be true, and when both are, the message speaks of reuse. A
  // 200 with neither is an error, so an empty object does not count as a restore.
  const std::vector<Case> cases = {
      {"reused, not restored",
       {.method = "POST", .path = restore, .serial = a, .status = 200, .body = R"({"restored":false,"reused":true})"},
       "", "rank0：已有匹配预热 CUDA 缓存，跳过恢复"},
      {"restored",
       {.method = "POST", .path = restore, .serial = a, .status = 200, .body = R"({"restored":true})"}, "",
       "rank0：预热 CUDA 缓存已恢复"},
      {"restored and reused",
       {.method = "POST", .path = restore, .serial = a, .status = 200, .body = R"({"restored":true,"reused":true})"},
       "", "rank0：已有匹配预热 CUDA 缓存，跳过恢复"},
      {"neither restored nor reused",
       {.method = "POST", .path = restore, .serial = a, .status = 200, .body = R"({"restored":false})"},
       "rank0 未确认预热 CUDA 缓存已恢复", ""},
      {"an empty answer", {.method = "POST", .path = restore, .serial = a, .status = 200, .body = "{}"},
       "rank0 未确认预热 CUDA 缓存已恢复", ""},
      {"a Host error",
       {.method = "POST", .path = restore, .serial = a, .status = 409,
        .body = hostsim::detailBody("cache archive SHA-256 mismatch")},
       "rank0 预热 CUDA 缓存恢复失败: cache archive SHA-256 mismatch", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    putPublishedOnDrive();
    w().sim.script(c.rule);
    testing::ProgressLog log;
    auto st = artifacts().restoreRuntimeCaches(Context::background(), w().pair(), w().user, published, image,
                                               log.callback());
    // Cases with an error end here; they expect the rank in front of the text, whether the Host
    // refused or merely failed to confirm.
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    // Makes sure that the message occurs, without which the loop below would check nothing and
    // still pass.
    EXPECT_THAT(log.messages(), ::testing::Contains(c.message));
    for (const auto& r : log.reports()) {
      if (r.Message == c.message) {
        EXPECT_EQ(r.CompletedFiles, 1);
        EXPECT_EQ(r.Progress, 100);
      }
    }
  }
}

// Rank 1 is used here, as the cases above cover rank 0. Only the start of the text is compared
// because the rest is the decoder's reason.
TEST_F(WarmCacheRestoreTest, UndecodableAnswerNamesTheRank) {
  putPublishedOnDrive();
  w().sim.script({.method = "POST", .path = kRestorePath, .serial = w().b, .action = Action::invalidJson});
  auto st = artifacts().restoreRuntimeCaches(Context::background(), w().pair(), w().user, published, image, {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("rank1 预热 CUDA 缓存恢复失败: "));
}

TEST_F(WarmCacheRestoreTest, FirstFailureAbortsTheOtherDevicesRestore) {
  // One device fails after a moment; the other's restore would never answer.
  for (std::int64_t failing : {0, 1}) {
    SCOPED_TRACE(failing);
    fresh();
    putPublishedOnDrive();
    const std::vector<std::string> serials = w().pair();
    // Looping over both ranks shows that the abort works in either direction and does not depend
    // on which restore is started or awaited first.
    const std::string& bad = serials[static_cast<std::size_t>(failing)];
    // 1 - failing turns 0 into 1 and 1 into 0, which picks the other device.
    const std::string& held = serials[static_cast<std::size_t>(1 - failing)];
    w().sim.script({.method = "POST", .path = kRestorePath, .serial = held, .action = Action::hold});
    // The delay of 300 ms gives the other device's request time to arrive. Otherwise that restore
    // might be aborted before it was sent, and the count of 1 below would fail.
    w().sim.script({.method = "POST",
                    .path = kRestorePath,
                    .serial = bad,
                    .delay = 300ms,
                    .status = 500,
                    .body = hostsim::detailBody("no space left on device")});
    testing::ProgressLog log;
    // The limit of 2 s leaves ample room after the 300 ms delay. Reaching it means that the held
    // restore was not aborted.
    auto st = returnsWithin(2s, w().sim, [&] {
      return artifacts().restoreRuntimeCaches(Context::background(), serials, w().user, published, image,
                                              log.callback());
    });
    ASSERT_FALSE(st);
    // The error has to be that of the device that failed, not the cancellation the other restore
    // ends with as a consequence.
    EXPECT_EQ(st.error().text(), "rank" + std::to_string(failing) + " 预热 CUDA 缓存恢复失败: no space left on device");
    EXPECT_EQ(w().sim.count({.method = "POST", .path = kRestorePath, .serial = held}), 1u);
    // Neither rank reported an end.
    for (const auto& r : log.reports()) EXPECT_EQ(r.CompletedFiles, 0) << r.Message;
  }
}

// The restore checks its arguments in a fixed order: the number of devices and archives, then the
// ranks, then the metadata of each archive.
TEST_F(WarmCacheRestoreTest, RefusesAnIncompletePairWithoutAskingTheHost) {
  struct Case {
    const char* name;
    std::vector<std::string> serials;
    std::function<void(RuntimeCacheArtifacts&)> change;
    std::string error;
  };
  const std::string a{hostsim::kThorA}, b{hostsim::kThorB}, orin{hostsim::kOrin};
  auto same = [](RuntimeCacheArtifacts&) {};
  // Three archives give the message about needing two, while two archives under the keys 0 and 2
  // pass the count and are refused for their ranks. Metadata errors carry the rank in front.
  const std::vector<Case> cases = {
      {"one device", {a}, same, kNeedTwoArchives},
      {"no device", {}, same, kNeedTwoArchives},
      {"three devices", {a, b, orin}, same, kNeedTwoArchives},
      {"one archive", {a, b}, [](auto& c) { c.erase(1); }, kNeedTwoArchives},
      {"three archives", {a, b}, [](auto& c) { c[2] = c.at(1); }, kNeedTwoArchives},
      {"rank 1 keyed as 2", {a, b}, [](auto& c) { c[2] = c.at(1); c.erase(1); }, kIncompleteRanks},
      {"rank 1 archive says rank 0", {a, b}, [](auto& c) { c.at(1).Rank = 0; }, kIncompleteRanks},
      {"rank 0 archive says rank 1", {a, b}, [](auto& c) { c.at(0).Rank = 1; }, kIncompleteRanks},
      {"rank 1 of size 0", {a, b}, [](auto& c) { c.at(1).Size = 0; },
       "rank1: runtime cache metadata is incomplete"},
      {"rank 0 name with a folder", {a, b}, [](auto& c) { c.at(0).Name = "dir/x.tar.gz"; },
       "rank0: runtime cache archive name is invalid"},
      {"rank 0 for another image", {a, b}, [](auto& c) { c.at(0).RuntimeImageSHA256 = std::string(64, 'e'); },
       "rank0: runtime cache does not match the runtime image"},
      {"rank 1 of layout 2", {a, b}, [](auto& c) { c.at(1).LayoutVersion = 2; },
       "rank1: runtime cache layout version is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case; the shared pair must stay intact for the cases that follow.
    RuntimeCacheArtifacts caches = published;
    c.change(caches);
    w().sim.clearRequests();
    testing::ProgressLog log;
    auto st = artifacts().restoreRuntimeCaches(Context::background(), c.serials, w().user, caches, image,
                                               log.callback());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(w().sim.count(), 0u);
    // Progress must not begin before the checks are through, so a refused call leaves no report of
    // a restore.
    EXPECT_TRUE(log.reports().empty());
  }
}

TEST_F(WarmCacheRestoreTest, NeedsTheRestoreCapability) {
  putPublishedOnDrive();
  struct Case {
    const char* name;
    Json caps;
  };
  Json withoutMember = hostsim::HostSim::defaultCapabilities();
  // Removing the member differs from setting it to false. Both must be read as "not offered".
  withoutMember["capabilities"].erase("cacheRestore");
  for (const Case& c : {Case{"switched off", capabilitiesWithout("cacheRestore")}, Case{"not listed", withoutMember}}) {
    SCOPED_TRACE(c.name);
    w().sim.setCapabilities(c.caps);
    // The same Host serves both cases, so its record is cleared to let the counts below start from
    // zero.
    w().sim.clearRequests();
    auto st = artifacts().restoreRuntimeCaches(Context::background(), w().pair(), w().user, published, image, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kNoRestoreCapability);
    // The count is 1 in the second case too, so the capabilities are asked for on each call and
    // not kept from the first.
    EXPECT_EQ(w().sim.count({.method = "GET", .path = "/capabilities"}), 1u);
    EXPECT_EQ(w().sim.count({.path = kRestorePath}), 0u);
  }
}

TEST_F(WarmCacheRestoreTest, SingleRestoreSpeaksForItsRank) {
  putPublishedOnDrive();
  testing::ProgressLog log;
  // The serial chooses the device, while the rank goes into the messages. The caller has to keep
  // the two in step, here the second device with rank 1.
  auto st = artifacts().restoreRuntimeCache(Context::background(), w().b, w().user, 1, log.callback(),
                                            published.at(1));
  ASSERT_TRUE(st) << st.error().text();
  // The complete list is compared, so a single restore reports exactly a start and an end and
  // nothing about the other rank.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"rank1：恢复预热 CUDA 缓存到Obrin", "rank1：预热 CUDA 缓存已恢复"}));
  EXPECT_EQ(w().sim.count({.path = kRestorePath, .serial = w().b}), 1u);
  EXPECT_EQ(w().sim.count({.path = kRestorePath, .serial = w().a}), 0u);

  // A missing archive: the Host's 404 in the rank's words.
  w().sim.clearRequests();
  RuntimeCacheArtifact missing = published.at(0);
  // Only the name is changed. The metadata stays valid, so the refusal has to come from the Host,
  // which finds no such file on its drive.
  missing.Name = "velkar-tp2-model-missing-rank0.tar.gz";
  st = artifacts().restoreRuntimeCache(Context::background(), w().a, w().user, 0, {}, missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("rank0 预热 CUDA 缓存恢复失败: cache archive not found on network drive"));
}

// --- Built-in pair: download onto the drive, then restore --------------------

class WarmCachePrepareTest : public WarmCacheTest {
 protected:
  void SetUp() override {
    // The base must run first, as it fills in the image for which the releases are looked up here.
    WarmCacheTest::SetUp();
    auto releases = runtimeCacheReleasesForImage(image);
    ASSERT_TRUE(releases) << releases.error().text();
    ASSERT_EQ(releases->size(), 2u);
    // Keeps the descriptor of each release under its rank, the form in which prepareRuntimeCaches
    // takes the pair.
    for (const auto& [rank, r] : *releases) builtIn[rank] = r.Descriptor;
  }

  // The form of one archive in a download request. Fingerprint, rank and image checksum are
  // absent: the download needs only where the file is and how to verify it.
  Json fileJson(std::int64_t rank) const {
    const RuntimeCacheDescriptor& d = builtIn.at(rank);
    return Json{{"name", d.Name}, {"size", d.Size}, {"sha256", d.SHA256}, {"url", d.URL}};
  }

  // Options under which the built-in pair takes about `seconds` of the
  // simulated clock to download.
  hostsim::Options downloadTaking(double seconds) const {
    hostsim::Options o = testing::fastSimOptions();
    // The rate is the size of both archives divided by the time wanted: 3000000000 bytes in 10
    // seconds would need 300000000 bytes per second. It reads builtIn, so it can be used only
    // after SetUp.
    o.bytesPerSecond = static_cast<std::int64_t>(static_cast<double>(builtIn.at(0).Size + builtIn.at(1).Size) / seconds);
    return o;
  }

  // The pair with its download URLs, keyed by rank. Tests that alter it work on a copy.
  RuntimeCacheDescriptors builtIn;
};

TEST_F(WarmCachePrepareTest, DownloadsTheBuiltInPairThenRestoresIt) {
  fresh(downloadTaking(10));  // half a second of real time
  testing::ProgressLog log;
  auto st = artifacts().prepareRuntimeCaches(Context::background(), w().pair(), w().user, builtIn, image,
                                             log.callback());
  ASSERT_TRUE(st) << st.error().text();

  auto started = w().sim.requests({.method = "POST", .path = "/artifacts/prepare"});
  // Both archives travel in one job, so there is a single start request however many files it
  // names.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].header("X-QX-User-ID"), w().user);
  // The files are listed with rank 0 first, and the comparison is exact, so the request for
  // checksum verification may not be dropped.
  Json want = {{"namespace", kNamespace},
               {"storagePath", kStoragePath},
               {"artifacts", {{"runtime-cache", Json::array({fileJson(0), fileJson(1)})}}},
               {"verifySha256", true}};
  EXPECT_EQ(started[0].json(), want);

  // Polled once a second until it succeeded.
  auto polls = w().sim.requests({.method = "GET", .path = "/artifacts/prepare/*"});
  // Only a lower bound is given because the number of polls depends on how the simulated clock and
  // the requests happen to line up.
  EXPECT_GE(polls.size(), 2u);
  for (const auto& p : polls) EXPECT_EQ(p.header("X-QX-User-ID"), w().user);
  auto sleeps = w().clock.sleeps();
  // There are as many waits as polls, which fits a wait ahead of each poll, and none is left over
  // after the job has succeeded.
  EXPECT_EQ(sleeps.size(), polls.size());
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::nanoseconds(1s));
  // A job that ran to its end must not be cancelled afterwards.
  EXPECT_EQ(w().sim.count({.path = "/artifacts/prepare/*/cancel"}), 0u);

  // Both archives lie on the drive and each went to its device.
  const std::vector<std::string> serials = w().pair();
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    const RuntimeCacheDescriptor& d = builtIn.at(rank);
    auto onDrive = w().sim.driveFile(kStoragePath, d.Name);
    ASSERT_TRUE(onDrive.has_value());
    // The file on the drive carries the built-in checksum, so what the restore uses is what the
    // download left there.
    EXPECT_EQ(onDrive->sha256, d.SHA256);
    auto restored = w().sim.requests({.method = "POST", .path = kRestorePath, .serial = serials[rank]});
    ASSERT_EQ(restored.size(), 1u);
    // The restore request is made from the download descriptors and has the same members as for a
    // pair found by lookup, without the URL.
    EXPECT_EQ(restored[0].json(), Json({{"storagePath", kStoragePath},
                                        {"serviceId", kServiceID},
                                        {"name", d.Name},
                                        {"size", d.Size},
                                        {"sha256", d.SHA256},
                                        {"fingerprint", d.Fingerprint},
                                        {"runtimeImageSha256", d.RuntimeImageSHA256}}));
  }
  EXPECT_THAT(log.messages(), ::testing::Contains("rank0：预热 CUDA 缓存已恢复"));
  EXPECT_THAT(log.messages(), ::testing::Contains("rank1：预热 CUDA 缓存已恢复"));

  // The download reports come first and fill the first half.
  auto reports = log.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().Phase, "preparing_cache");
  // Once set, this stays set. It turns the loop into a check of order: any download report after
  // the first restore report is a failure.
  bool restoring = false;
  for (const auto& r : reports) {
    if (r.Phase == "restoring_cache") restoring = true;
    if (r.Phase == "preparing_cache") {
      EXPECT_FALSE(restoring) << "a download report after the restore began";
      // Downloading may reach 50 at most, the value at which a restore starts, so the progress
      // does not jump back between the two stages.
      EXPECT_LE(r.Progress, 50);
    }
  }
  // Without any restore report the check of order above would pass for no reason.
  EXPECT_TRUE(restoring);
  EXPECT_TRUE(artifactLockFree());
}

// A failed job ends the whole call. The Host's text is passed on as it is, with no rank in front,
// since the job covers both archives.
TEST_F(WarmCachePrepareTest, FailedDownloadStopsBeforeAnyRestore) {
  w().sim.failNextArtifactPreparation("aria2: checksum mismatch", 50);
  auto st = artifacts().prepareRuntimeCaches(Context::background(), w().pair(), w().user, builtIn, image, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "aria2: checksum mismatch");
  EXPECT_EQ(w().sim.count({.path = kRestorePath}), 0u);
  // The lock has to come back on the failing path too, or the next download would wait for good.
  EXPECT_TRUE(artifactLockFree());
}

TEST_F(WarmCachePrepareTest, JudgesTheDownloadJob) {
  // The start answer and, when given, every poll answer are scripted.
  struct Case {
    const char* name;
    int startStatus;
    Json start;
    std::optional<Json> poll;
    std::string error;  // empty: success
    // The number of poll requests the case must cause; 0 where the start answer already settles
    // the outcome.
    std::size_t polls;
  };
  // The error text is chosen in order: the error member, then the message, then a fixed sentence.
  // A job ID is required only while the job is still running, so "succeeded" without one is
  // accepted and "running" without one is refused.
  const std::vector<Case> cases = {
      {"failed with an error and a message", 202, {{"jobId", "job-1"}, {"status", "queued"}},
       Json{{"jobId", "job-1"}, {"status", "failed"}, {"error", "aria2: 404"}, {"message", "download stopped"}},
       "aria2: 404", 1},
      {"failed with a message only", 202, {{"jobId", "job-1"}, {"status", "running"}},
       Json{{"jobId", "job-1"}, {"status", "failed"}, {"message", "network drive is full"}}, "network drive is full", 1},
      {"failed without words", 202, {{"jobId", "job-1"}, {"status", "running"}},
       Json{{"jobId", "job-1"}, {"status", "failed"}}, "预热 CUDA 缓存归档下载失败", 1},
      {"canceled on the Host", 202, {{"jobId", "job-1"}, {"status", "running"}},
       Json{{"jobId", "job-1"}, {"status", "canceled"}, {"error", "canceled by the platform"}},
       "canceled by the platform", 1},
      {"canceled without words", 202, {{"jobId", "job-1"}, {"status", "running"}},
       Json{{"jobId", "job-1"}, {"status", "canceled"}}, "预热 CUDA 缓存归档下载失败", 1},
      {"failed at once", 200, {{"jobId", "job-1"}, {"status", "failed"}, {"error", "quota exceeded"}}, std::nullopt,
       "quota exceeded", 0},
      {"running without a job ID", 202, {{"status", "running"}}, std::nullopt,
       "主项目未返回预热 CUDA 缓存下载任务 ID", 0},
      {"succeeded at once without a job ID", 200, {{"status", "succeeded"}}, std::nullopt, "", 0},
      {"succeeded on the first poll", 202, {{"jobId", "job-1"}, {"status", "queued"}},
       Json{{"jobId", "job-1"}, {"status", "succeeded"}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    w().sim.script(
        {.method = "POST", .path = "/artifacts/prepare", .status = c.startStatus, .body = c.start.dump()});
    // Without a scripted poll the case expects none.
    if (c.poll) {
      w().sim.script({.method = "GET",
                      .path = "/artifacts/prepare/*",
                      .times = Rule::kAlways,
                      .status = 200,
                      .body = c.poll->dump()});
    }
    testing::ProgressLog log;
    // Runs the download stage alone, so the outcome does not depend on any device.
    auto st = artifacts().prepareRuntimeCacheArchives(Context::background(), w().user, builtIn, log.callback());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    auto polls = w().sim.requests({.method = "GET", .path = "/artifacts/prepare/*"});
    EXPECT_EQ(polls.size(), c.polls);
    // The ID from the start answer must appear in the path of each poll.
    for (const auto& p : polls) EXPECT_EQ(p.path, hostPath("/artifacts/prepare/job-1"));
    // At least one report is due in every case, including those that fail on the start answer.
    EXPECT_FALSE(log.reports().empty());
    // A job that the Host has already ended, whether failed or canceled, must not get a cancel
    // request from the service.
    EXPECT_EQ(w().sim.count({.path = "/artifacts/prepare/*/cancel"}), 0u);
    EXPECT_TRUE(artifactLockFree());
  }
}

// Two things are needed: the download capability and the right downloader. The second case leaves
// the capability on and changes only the downloader's name.
TEST_F(WarmCachePrepareTest, NeedsTheAria2Downloader) {
  struct Case {
    const char* name;
    Json caps;
  };
  Json otherDownloader = hostsim::HostSim::defaultCapabilities();
  otherDownloader["artifactDownloader"] = "http";
  for (const Case& c : {Case{"download switched off", capabilitiesWithout("artifactDownload")},
                        Case{"another downloader", otherDownloader}}) {
    SCOPED_TRACE(c.name);
    w().sim.setCapabilities(c.caps);
    w().sim.clearRequests();
    auto st = artifacts().prepareRuntimeCacheArchives(Context::background(), w().user, builtIn, {});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr("Aria2"));
    // The refusal must come before a job is started, because a job once begun would need
    // cancelling.
    EXPECT_EQ(w().sim.count({.path = "/artifacts/prepare"}), 0u);
    EXPECT_TRUE(artifactLockFree());
  }
}

TEST_F(WarmCachePrepareTest, WaitsForTheArtifactLock) {
  // The test itself plays the part of another download in progress by holding the lock.
  ASSERT_TRUE(w().artifactLock.tryAcquire());

  // A caller whose context ends while it waits gives up without a Host call.
  {
    // The deadline of 200 ms is the only way out of this wait, since the lock is not given back
    // inside this block.
    ScopedContext ctx(withTimeout(Context::background(), 200ms));
    auto st = artifacts().prepareRuntimeCacheArchives(ctx.ctx(), w().user, builtIn, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isContextEnd()) << st.error().text();
    // Not even the capabilities were asked for, so the lock is taken before the first request.
    EXPECT_EQ(w().sim.count(), 0u);
  }

  // Another goes on once the lock is given back.
  Status result = std::unexpected(Error("not run"));
  // The thread writes result and this thread reads it only after join(), so the two accesses do
  // not overlap.
  std::thread caller([&] {
    result = artifacts().prepareRuntimeCacheArchives(Context::background(), w().user, builtIn, {});
  });
  // Gives the caller time to reach the lock. If it did not wait there, its requests would show in
  // the count that follows.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w().sim.count(), 0u);
  w().artifactLock.release();
  caller.join();
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(w().sim.count({.method = "POST", .path = "/artifacts/prepare"}), 1u);
  // The caller has taken over the lock and must have returned it when its download ended.
  EXPECT_TRUE(artifactLockFree());
}

TEST_F(WarmCachePrepareTest, EndedContextCancelsTheDownloadOnTheHost) {
  // At the pace of the earlier test, where 10 simulated seconds take half a second, 60 take about
  // three. The job is thus still running when the context is cancelled.
  fresh(downloadTaking(60));
  auto wc = withCancel(Context::background());
  // The call has to run on another thread because this one watches the polls and then cancels.
  auto running = std::async(std::launch::async, [&] {
    return artifacts().prepareRuntimeCaches(wc.ctx, w().pair(), w().user, builtIn, image, {});
  });
  // Wait until the download is being polled.
  testing::eventually([&] { return w().sim.count({.method = "GET", .path = "/artifacts/prepare/*"}) >= 2; }, 10s, 10ms);
  // Two polls show that the service is inside its loop and knows the job ID, without which there
  // would be nothing to cancel.
  EXPECT_GE(w().sim.count({.method = "GET", .path = "/artifacts/prepare/*"}), 2u);
  wc.cancel();
  if (running.wait_for(2s) != std::future_status::ready) {
    ADD_FAILURE() << "the download went on after its context ended";
    // As in returnsWithin, the Host must be stopped before get(), or a call that ignores its
    // context would block the test.
    w().sim.stop();
  }
  Status result = running.get();

  ASSERT_FALSE(result);
  // The caller must see the cancellation itself and not an error from a request that was cut short
  // by it.
  EXPECT_TRUE(result.error().is(Code::canceled)) << result.error().text();

  // The cancel went to the job the service was polling.
  auto polls = w().sim.requests({.method = "GET", .path = "/artifacts/prepare/*"});
  ASSERT_FALSE(polls.empty());
  const std::string jobPath = polls.front().path;
  auto cancels = w().sim.requests({.path = "/artifacts/prepare/*/cancel"});
  // The cancel request is sent although the caller's context has already ended, so it cannot
  // depend on that context. It must go out exactly once.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].method, "POST");
  EXPECT_EQ(cancels[0].path, jobPath + "/cancel");
  EXPECT_EQ(cancels[0].header("X-QX-User-ID"), w().user);

  // Cancelling the download ends the whole call, and the restore stage is not entered.
  EXPECT_EQ(w().sim.count({.path = kRestorePath}), 0u);
  EXPECT_TRUE(artifactLockFree());
}

// The arguments are checked for both stages up front. A pair that could not be restored must not
// cost a download first.
TEST_F(WarmCachePrepareTest, RefusesAnInvalidBuiltInPairWithoutAskingTheHost) {
  struct Case {
    const char* name;
    std::vector<std::string> serials;
    std::function<void(RuntimeCacheDescriptors&)> change;
    std::string error;
  };
  const std::string a{hostsim::kThorA}, b{hostsim::kThorB};
  auto same = [](RuntimeCacheDescriptors&) {};
  // As in the restore, counts come before ranks and ranks before metadata; the URL rules are
  // added. Giving rank 1 the URL of rank 0 passes the host rule but names the blob of another
  // digest, so the path rule refuses it.
  const std::vector<Case> cases = {
      {"one device", {a}, same, kNeedTwoArchives},
      {"only rank 0", {a, b}, [](auto& d) { d.erase(1); }, kNeedTwoArchives},
      {"rank 1 keyed as 2", {a, b}, [](auto& d) { d[2] = d.at(1); d.erase(1); }, kIncompleteRanks},
      {"rank 1 says rank 0", {a, b}, [](auto& d) { d.at(1).Rank = 0; }, kIncompleteRanks},
      {"rank 1 of size 0", {a, b}, [](auto& d) { d.at(1).Size = 0; }, "rank1: runtime cache metadata is incomplete"},
      {"rank 0 off the CDN", {a, b}, [](auto& d) { d.at(0).URL = "https://mirror.example.com/x.tar.gz"; },
       "rank0: runtime cache must use the " + std::string(kCDNHost) + " CDN"},
      {"rank 1 URL of another blob", {a, b}, [](auto& d) { d.at(1).URL = d.at(0).URL; },
       "rank1: runtime cache CDN URL does not match its SHA256"},
      {"rank 0 for another image", {a, b}, [](auto& d) { d.at(0).RuntimeImageSHA256 = std::string(64, 'e'); },
       "rank0: runtime cache does not match the runtime image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeCacheDescriptors d = builtIn;
    c.change(d);
    w().sim.clearRequests();
    auto st = artifacts().prepareRuntimeCaches(Context::background(), c.serials, w().user, d, image, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(w().sim.count(), 0u);
    // Shows that a refused call leaves no lock behind.
    EXPECT_TRUE(artifactLockFree());
  }
}

// Only the download is allowed for at the start. The restore asks for its own capability when its
// turn comes, so a Host without it still performs the download before the call fails.
TEST_F(WarmCachePrepareTest, RestoreCapabilityIsCheckedAfterTheDownload) {
  w().sim.setCapabilities(capabilitiesWithout("cacheRestore"));
  auto st = artifacts().prepareRuntimeCaches(Context::background(), w().pair(), w().user, builtIn, image, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kNoRestoreCapability);
  // One start request and no restore request together fix the order: download, capability check,
  // restore.
  EXPECT_EQ(w().sim.count({.method = "POST", .path = "/artifacts/prepare"}), 1u);
  EXPECT_EQ(w().sim.count({.path = kRestorePath}), 0u);
  EXPECT_TRUE(artifactLockFree());
}

}  // namespace
}  // namespace vz
