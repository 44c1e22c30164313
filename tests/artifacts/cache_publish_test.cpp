// Publishing the warm caches a cold start built: both devices pack their
// caches onto the network drive under the names of the run's settings, and
// the service checks what the Host says it stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "artifacts/runtime_artifacts.h"
#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_image.h"
#include "product/product.h"
#include "support/device_work.h"

namespace vz {
namespace {

using ::testing::StartsWith;
using hostsim::Action;
using hostsim::Rule;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kStoragePath = "AI 模型/Velkar 未审查版";
const std::string kServiceID = "velkar-tp2-model";
const std::string kExportPath = "/devices/*/cache/export";
// Goes into the expected names and into each publish call, which have to agree for the names to
// match. compose() writes the same number as --max-model-len.
constexpr std::int64_t kContextLength = 1048576;

const std::string kNeedTwoDevices = "发布 CUDA 缓存需要 rank0 和 rank1 两台Obrin";

// Changes ASCII letters only. That is enough for hexadecimal text and archive names, whose digits
// and dashes stay as they are.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// A compose document of the form the service renders, reduced to what the
// simulated Host reads from it; rank 1 runs headless.
std::string compose(int rank) {
  std::string doc =
      "services:\n  model:\n    image: registry.example.com/velkar/velkar:runtime-0.2.0-arm64\n"
      "    network_mode: host\n    command: >\n      vllm serve /models/velkar --served-model-name velkar-uncensored"
      " --port 19038 --max-model-len 1048576 --tensor-parallel-size 2 --node-rank " +
      std::to_string(rank);
  // Added before the final line feed, so that the option still belongs to the folded command line
  // above it.
  if (rank == 1) doc += " --headless";
  return doc + "\n";
}

// Runs call on a thread of its own. When it has not returned within limit,
// records a failure and stops the simulated Host, which ends every request it
// still holds, so that a call that waits forever cannot hang the test program.
template <class F>
auto returnsWithin(std::chrono::milliseconds limit, hostsim::HostSim& sim, F call) {
  // The launch policy forces a real thread. A deferred call would not start until get(), and the
  // time limit would then mean nothing.
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not return within " << limit.count() << " ms";
    sim.stop();
  }
  // Waits for the call to end even after a timeout, which is why the simulated Host has to be
  // stopped first. The caller still receives the result and can go on with its checks.
  return running.get();
}

// SetUp works out the names and fingerprints the run's settings lead to, and fresh() builds the
// simulated Host with its clients. A test then either runs the service on both devices, so that
// there are caches to export, or scripts the export answers, and calls publish(). The result is
// held against the expected artifacts and the Host's requests and drive.
class CachePublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image = runtimeImageDescriptor();
    ASSERT_TRUE(validateRuntimeImageDescriptor(image));
    // The expected names come from the image, the concurrency and the context length, the same
    // values publish() passes, so no test has to spell out a name.
    auto exp = expectedRuntimeCacheArtifacts(image, kFixedConcurrency, kContextLength);
    ASSERT_TRUE(exp) << exp.error().text();
    expected = *exp;
    fresh();
  }

  void fresh() {
    // The old set is torn down before the new one is built. Assigning alone would construct the
    // second while the first still existed.
    work.reset();
    work = std::make_unique<testing::DeviceWork>();
  }

  // The reference is good until the next fresh(), which destroys the object behind it.
  testing::DeviceWork& w() { return *work; }

  // Runs the model service once on the device, so that it built its caches.
  void deploy(const std::string& serial, int rank) {
    DeployServiceRequest req;
    req.ServiceID = kServiceID;
    req.Compose = compose(rank);
    auto st = w().host->deployService(Context::background(), serial, req, w().user);
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(st) << st.error().text();
  }
  // Gives rank 1 to device b and rank 0 to device a, matching their places in pair(). The requests
  // are then cleared, so that tests see only what publishing sends.
  void deployPair() {
    deploy(w().b, 1);
    deploy(w().a, 0);
    w().sim.clearRequests();
  }

  // The place of a serial number in the list is its rank: the first device exports as rank 0, the
  // second as rank 1.
  Result<RuntimeCacheArtifacts> publish(const std::vector<std::string>& serials) {
    return w().artifacts->publishRuntimeCaches(Context::background(), serials, w().user, image, kFixedConcurrency,
                                               kContextLength);
  }

  // An export answer for the rank as a well-behaved Host writes it.
  Json exportAnswer(std::int64_t rank) const {
    const RuntimeCacheArtifact& e = expected.at(rank);
    Json j = Json::object();
    // Rank 0's answer has no rank member at all, so reading one must not be a condition for
    // success.
    if (rank != 0) j["rank"] = rank;
    j["name"] = e.Name;
    // Sizes and checksums differ between the ranks, 1500000000 against 1500000001 and a against b,
    // so that mixed-up answers would show.
    j["size"] = 1500000000 + rank;
    j["sha256"] = std::string(64, rank == 0 ? 'a' : 'b');
    j["fingerprint"] = e.Fingerprint;
    j["runtimeImageSha256"] = e.RuntimeImageSHA256;
    j["layoutVersion"] = 1;
    j["exported"] = true;
    return j;
  }

  RuntimeImageDescriptor image;
  RuntimeCacheArtifacts expected;
  std::unique_ptr<testing::DeviceWork> work;
};

TEST_F(CachePublishTest, BothDevicesExportUnderTheSettingsNames) {
  deployPair();
  auto published = publish(w().pair());
  ASSERT_TRUE(published) << published.error().text();
  ASSERT_EQ(published->size(), 2u);

  const std::vector<std::string> serials = w().pair();
  for (std::int64_t rank : {0, 1}) {
    SCOPED_TRACE(rank);
    const RuntimeCacheArtifact& want = expected.at(rank);
    auto sent = w().sim.requests({.method = "POST", .path = kExportPath, .serial = serials[rank]});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-QX-User-ID"), w().user);
    // The whole body is compared. It holds no rank, so the Host learns which archive is meant from
    // the name alone.
    EXPECT_EQ(sent[0].json(), Json({{"storagePath", kStoragePath},
                                    {"serviceId", kServiceID},
                                    {"name", want.Name},
                                    {"fingerprint", want.Fingerprint},
                                    {"runtimeImageSha256", want.RuntimeImageSHA256}}));

    // Size and checksum are checked against the file on the simulated drive, since they cannot be
    // known before the export.
    auto onDrive = w().sim.driveFile(kStoragePath, want.Name);
    ASSERT_TRUE(onDrive.has_value());
    const RuntimeCacheArtifact& got = published->at(rank);
    EXPECT_EQ(got.Rank, rank);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Size, onDrive->size);
    EXPECT_EQ(got.SHA256, onDrive->sha256);
    EXPECT_EQ(got.Fingerprint, want.Fingerprint);
    EXPECT_EQ(got.RuntimeImageSHA256, want.RuntimeImageSHA256);
    EXPECT_EQ(got.LayoutVersion, 1);
  }
  // Two different archives show that one device's answer was not used for both ranks.
  EXPECT_NE(published->at(0).SHA256, published->at(1).SHA256);

  // Publishing again finds the same archives there: reused, same result.
  auto again = publish(w().pair());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *published);
}

// Ties the three steps together: what publishing returns is what the lookup finds by the expected
// names, and what the restore accepts.
TEST_F(CachePublishTest, PublishedPairIsFoundAndRestoredByTheNextRun) {
  deployPair();
  auto published = publish(w().pair());
  ASSERT_TRUE(published) << published.error().text();

  auto found = w().artifacts->lookupRuntimeCaches(Context::background(), w().user, expected, image);
  ASSERT_TRUE(found) << found.error().text();
  // A lookup can succeed without finding anything, so Found is checked apart from the error.
  ASSERT_TRUE(found->Found);
  EXPECT_EQ(found->Caches, *published);

  // Restored into the other order of devices, as a later run might pair them.
  auto st = w().artifacts->restoreRuntimeCaches(Context::background(), {w().b, w().a}, w().user, found->Caches, image,
                                                {});
  EXPECT_TRUE(st) << st.error().text();
}

TEST_F(CachePublishTest, NeedsExactlyTwoDevices) {
  const std::string a{hostsim::kThorA}, b{hostsim::kThorB}, orin{hostsim::kOrin};
  // None, one and three devices are refused alike. The third list holds a valid pair, but the
  // surplus device is not quietly dropped.
  for (const auto& serials : std::vector<std::vector<std::string>>{{}, {a}, {a, b, orin}}) {
    SCOPED_TRACE(serials.size());
    auto published = publish(serials);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().text(), kNeedTwoDevices);
    // Counts requests of any kind, so the refusal comes before even the capabilities are asked
    // for.
    EXPECT_EQ(w().sim.count(), 0u);
  }
}

// A capability that is absent counts the same as one that is false. Both devices have run the
// service, so nothing else stands in the way of the export.
TEST_F(CachePublishTest, NeedsTheExportCapability) {
  deployPair();
  Json off = hostsim::HostSim::defaultCapabilities();
  off["capabilities"]["cacheExport"] = false;
  Json missing = hostsim::HostSim::defaultCapabilities();
  missing["capabilities"].erase("cacheExport");
  for (const Json& caps : {off, missing}) {
    SCOPED_TRACE(caps.dump());
    w().sim.setCapabilities(caps);
    w().sim.clearRequests();
    auto published = publish(w().pair());
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().text(), "主项目未提供 CUDA 缓存导出能力");
    // One request in each round shows that the capabilities are read again for each publish and
    // not remembered from the one before.
    EXPECT_EQ(w().sim.count({.method = "GET", .path = "/capabilities"}), 1u);
    EXPECT_EQ(w().sim.count({.path = kExportPath}), 0u);
  }
}

TEST_F(CachePublishTest, DeviceWithoutARunServiceFails) {
  // Only rank 1's device ran the service: rank 0 has nothing to export.
  deploy(w().b, 1);
  auto published = publish(w().pair());
  ASSERT_FALSE(published);
  // Rank 1 does have caches to export, yet the publish as a whole fails: one archive without the
  // other is no result.
  EXPECT_EQ(published.error().text(), "rank0 CUDA 缓存发布失败: service directory not found");
}

// The name must match exactly, while fingerprint and image checksum may differ in letter case. The
// reported rank is ignored. An answer that fits so far but has an unusable size or checksum gets
// the more detailed error.
TEST_F(CachePublishTest, JudgesWhatTheHostSaysItStored) {
  // Both devices' answers are scripted; each case changes one rank's.
  struct Case {
    const char* name;
    std::int64_t rank;
    std::function<void(Json&)> change;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"as written", 0, [](Json&) {}, ""},
      {"reused instead of exported", 1, [](Json& j) { j["exported"] = false; j["reused"] = true; }, ""},
      {"fingerprint in upper case", 0, [](Json& j) { j["fingerprint"] = upper(j["fingerprint"]); }, ""},
      {"image checksum in upper case", 1,
       [](Json& j) { j["runtimeImageSha256"] = upper(j["runtimeImageSha256"]); }, ""},
      {"no rank reported by rank 1's device", 1, [](Json& j) { j.erase("rank"); }, ""},
      {"rank 1 reported by rank 0's device", 0, [](Json& j) { j["rank"] = 1; }, ""},
      {"neither exported nor reused", 0, [](Json& j) { j["exported"] = false; }, "rank0 CUDA 缓存发布结果无效"},
      {"name in another letter case", 0, [](Json& j) { j["name"] = upper(j["name"]); }, "rank0 CUDA 缓存发布结果无效"},
      {"another name", 1, [](Json& j) { j["name"] = "velkar-tp2-model-other-rank1.tar.gz"; },
       "rank1 CUDA 缓存发布结果无效"},
      {"rank 0's name from rank 1's device", 1,
       [this](Json& j) { j["name"] = expected.at(0).Name; }, "rank1 CUDA 缓存发布结果无效"},
      {"another fingerprint", 1, [](Json& j) { j["fingerprint"] = std::string(64, 'c'); },
       "rank1 CUDA 缓存发布结果无效"},
      {"another image", 0, [](Json& j) { j["runtimeImageSha256"] = std::string(64, 'd'); },
       "rank0 CUDA 缓存发布结果无效"},
      {"layout 2", 0, [](Json& j) { j["layoutVersion"] = 2; }, "rank0 CUDA 缓存发布结果无效"},
      {"no layout", 1, [](Json& j) { j.erase("layoutVersion"); }, "rank1 CUDA 缓存发布结果无效"},
      {"size 0", 1, [](Json& j) { j["size"] = 0; },
       "rank1 CUDA 缓存发布结果无效: runtime cache metadata is incomplete"},
      {"no checksum", 0, [](Json& j) { j.erase("sha256"); },
       "rank0 CUDA 缓存发布结果无效: runtime cache metadata is incomplete"},
      {"checksum not hexadecimal", 0, [](Json& j) { j["sha256"] = std::string(64, 'z'); },
       "rank0 CUDA 缓存发布结果无效: runtime cache SHA256 is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Host for each case, so that no script or stored file of the last one can answer.
    fresh();
    const std::vector<std::string> serials = w().pair();
    std::vector<Json> answers = {exportAnswer(0), exportAnswer(1)};
    c.change(answers[static_cast<std::size_t>(c.rank)]);
    // Both answers are scripted, so the service need not run on the devices first.
    for (std::size_t i = 0; i < 2; ++i) {
      w().sim.script({.method = "POST", .path = kExportPath, .serial = serials[i], .status = 200,
                      .body = answers[i].dump()});
    }
    auto published = publish(serials);
    if (!c.error.empty()) {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(published) << published.error().text();
    ASSERT_EQ(published->size(), 2u);
    for (std::int64_t rank : {0, 1}) {
      SCOPED_TRACE(rank);
      const Json& a = answers[static_cast<std::size_t>(rank)];
      const RuntimeCacheArtifact& got = published->at(rank);
      // The rank comes from the device's place in the list. This holds even where rank 0's device
      // claimed rank 1 or rank 1's device named none.
      EXPECT_EQ(got.Rank, rank);
      EXPECT_EQ(got.Name, expected.at(rank).Name);
      // Size and checksum are taken over from the Host's answer; they are the two values the
      // service cannot know beforehand.
      EXPECT_EQ(got.Size, a["size"].get<std::int64_t>());
      EXPECT_EQ(got.SHA256, a["sha256"].get<std::string>());
      EXPECT_EQ(got.LayoutVersion, 1);
    }
  }
}

TEST_F(CachePublishTest, HostErrorNamesTheRank) {
  struct Case {
    const char* name;
    std::int64_t rank;
    Rule rule;
    std::string error;
    // Set where the text after the prefix comes from a broken answer or connection and its wording
    // is not fixed.
    bool prefixOnly = false;
  };
  const std::string a{hostsim::kThorA}, b{hostsim::kThorB};
  const std::vector<Case> cases = {
      {"rank 1 refused",
       1,
       {.method = "POST", .path = kExportPath, .serial = b, .status = 409,
        .body = hostsim::detailBody("no compiled cache in the service directory")},
       "rank1 CUDA 缓存发布失败: no compiled cache in the service directory"},
      {"rank 0 answered garbage", 0, {.method = "POST", .path = kExportPath, .serial = a, .action = Action::invalidJson},
       "rank0 CUDA 缓存发布失败: ", true},
      {"rank 0's connection dropped",
       0,
       {.method = "POST", .path = kExportPath, .serial = a, .times = Rule::kAlways, .action = Action::drop},
       "rank0 CUDA 缓存发布失败: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Both devices have caches to export, so the scripted rule is the only cause of the failure.
    deployPair();
    w().sim.script(c.rule);
    auto published = publish(w().pair());
    ASSERT_FALSE(published);
    if (c.prefixOnly) {
      EXPECT_THAT(published.error().text(), StartsWith(c.error));
      // The prefix alone would not do: some cause has to follow it.
      EXPECT_GT(published.error().text().size(), c.error.size());
    } else {
      EXPECT_EQ(published.error().text(), c.error);
    }
  }
}

TEST_F(CachePublishTest, FirstFailureAbortsTheOtherExport) {
  // One device fails after a moment; the other's export would never answer.
  for (std::int64_t failing : {0, 1}) {
    SCOPED_TRACE(failing);
    fresh();
    const std::vector<std::string> serials = w().pair();
    const std::string& bad = serials[static_cast<std::size_t>(failing)];
    const std::string& held = serials[static_cast<std::size_t>(1 - failing)];
    w().sim.script({.method = "POST", .path = kExportPath, .serial = held, .action = Action::hold});
    // The delay gives the other export time to reach the Host and be held there, so the failure
    // meets a request already under way.
    w().sim.script({.method = "POST",
                    .path = kExportPath,
                    .serial = bad,
                    .delay = 300ms,
                    .status = 500,
                    .body = hostsim::detailBody("disk full")});
    // The failure comes after 300 ms, so 2 s leaves ample room. Waiting for the held export would
    // run past the limit.
    auto published = returnsWithin(2s, w().sim, [&] { return publish(serials); });
    ASSERT_FALSE(published);
    // The error is that of the device which failed, not the abort this caused on the other. With
    // failing = 1 it begins with rank1, although rank 0 comes first in the list.
    EXPECT_EQ(published.error().text(), "rank" + std::to_string(failing) + " CUDA 缓存发布失败: disk full");
    EXPECT_EQ(w().sim.count({.method = "POST", .path = kExportPath, .serial = held}), 1u);
  }
}

}  // namespace
}  // namespace vz
