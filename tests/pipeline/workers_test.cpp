// The deployment and restart workers against the simulated Host: whole runs
// on every warm-cache path, the failures with their texts and compensation,
// cancellation at each stage, the worker deadline, and two workers at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "artifacts/cdn.h"
#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_cache_profile.h"
#include "product/product.h"
#include "base/strings.h"
#include "pipeline/pipeline.h"
#include "support/pipeline_peer.h"
#include "support/device_work.h"
#include "support/eventually.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using hostsim::Action;
using hostsim::Rule;
using testing::DeviceWork;
using testing::RecordSetup;
using testing::WorkerHarness;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs whole deployment workers against a simulated Host and judges them by the record, its log
// and the requests received. A test scripts faults or held requests, adds a record through the
// harness and starts a worker, which stages the image, picks a cache directory, starts rank 1 on
// the second device, then rank 0 on the first, and waits for health. Failure and cancel tests then
// look at which devices got a compensating stop. The simulated clock drives the worker's deadline,
// while the tests' own waits on signals use real time.
constexpr std::int64_t kDefaultContext = 1048576;  // the built-in caches were built for it
constexpr std::int64_t kColdContext = 262144;      // no built-in cache matches

using testing::eventually;

std::vector<std::string> logMessages(const DeploymentRecord& r) {
  std::vector<std::string> out;
  for (const auto& l : r.Logs) out.push_back(l.Message);
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The messages' positions must rise in this order.
void expectInOrder(const std::vector<std::string>& log, const std::vector<std::string>& want) {
  // Starts at -1 so that a first message at index 0 still counts as a rise. Each search takes a
  // message's first occurrence and others may lie between, so the check is for a subsequence, and
  // naming one message twice in want fails.
  std::ptrdiff_t last = -1;
  for (const auto& m : want) {
    auto it = std::find(log.begin(), log.end(), m);
    ASSERT_NE(it, log.end()) << "missing from the log: " << m;
    EXPECT_GT(it - log.begin(), last) << "out of order: " << m;
    last = it - log.begin();
  }
}

// The compose documents sent in deploys, by device.
std::vector<std::string> composesSent(hostsim::HostSim& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.requests({.method = "POST", .path = "/devices/*/services/deploy"})) {
    // An absent compose member yields an empty string here, so the caller's match fails with a
    // readable text instead of an exception.
    out.push_back(r.json().value("compose", ""));
  }
  return out;
}

// Fixture for whole runs on fast simulated transfers. The harness is built from w, so w is
// declared first; image serves both directory helpers.
class Workers : public ::testing::Test {
 protected:
  explicit Workers(hostsim::Options o = testing::fastSimOptions()) : w(std::move(o)), h(w) {}

  std::string coldDir(std::int64_t ctx) { return coldRuntimeCacheDirectory(image, 8, ctx); }
  std::string builtInDir() {
    auto rel = runtimeCacheReleasesForSettings(image, 8, kDefaultContext);
    EXPECT_TRUE(rel && rel->Match);
    return toLowerASCII(rel->Releases.at(0).Descriptor.Fingerprint);
  }

  RuntimeImageDescriptor image = runtimeImageDescriptor();
  DeviceWork w;
  WorkerHarness h;
};

TEST_F(Workers, DeploysWithTheBuiltInCachesWhenTheyMatch) {
  std::string id = h.add({.serials = w.pair()});
  auto r = h.run(id);
  EXPECT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
  EXPECT_EQ(r.Stage, RecordStage::ready);
  EXPECT_EQ(r.Progress, 100);
  EXPECT_EQ(r.APIURL, "http://192.168.50.21:19038/v1");
  EXPECT_EQ(r.ImageArchiveSHA256, image.SHA256);
  EXPECT_EQ(r.ImageArchiveSize, image.Size);
  // Services are listed in the order they started: rank 1 on the second device, then rank 0 on the
  // first, which also serves the API address above.
  EXPECT_EQ(r.ServiceSerialNumbers, (std::vector<std::string>{w.b, w.a}));
  expectInOrder(logMessages(r), {"检查双机环境和管理网", "从Fennic网盘准备通用运行镜像", "网盘 → Obrin：并行导入运行镜像完成",
                                 "查询网盘中匹配的 CUDA/Triton/FlashInfer 缓存",
                                 "网盘未命中匹配 CUDA 缓存，检查内置预热缓存", "准备匹配的内置 CUDA 缓存",
                                 "rank1/headless 节点已启动", "rank0/API 节点已启动", "确认 rank0 OpenAI API"});
  // The two transient import texts never reach the log.
  EXPECT_FALSE(contains(logMessages(r), "rank0：网盘 → Obrin：并行导入运行镜像"));
  EXPECT_FALSE(contains(logMessages(r), "rank1：网盘 → Obrin：并行导入运行镜像"));

  // Both ranks start on the built-in caches' directory; nothing is published.
  for (const auto& c : composesSent(w.sim)) {
    // A cold directory would carry the cold- prefix, so the two matches together pin the choice to
    // the built-in caches.
    EXPECT_THAT(c, HasSubstr(builtInDir()));
    EXPECT_THAT(c, ::testing::Not(HasSubstr("cold-")));
  }
  // One restore per device for the built-in caches. No export follows, since publishing is for
  // runs that started cold.
  EXPECT_EQ(w.sim.count({.path = "/devices/*/cache/restore"}), 2u);
  EXPECT_EQ(w.sim.count({.path = "/devices/*/cache/export"}), 0u);
  auto prepares = w.sim.requests({.method = "POST", .path = "/artifacts/prepare"});
  ASSERT_EQ(prepares.size(), 2u);
  // Two Host downloads in this order: the image first, then the caches, which are looked up once
  // the image is imported.
  EXPECT_TRUE(prepares[0].json()["artifacts"].contains("runtime-image"));
  EXPECT_TRUE(prepares[1].json()["artifacts"].contains("runtime-cache"));
  EXPECT_TRUE(w.sim.serviceRunning(w.a, std::string(kRankServiceID)));
  EXPECT_TRUE(w.sim.serviceRunning(w.b, std::string(kRankServiceID)));
  // The worker is gone from the tables.
  EXPECT_FALSE(w.workers->attached(id));
  EXPECT_FALSE(w.workers->ending(id));
}

TEST_F(Workers, ColdStartPublishesAndTheNextRunRestoresFromTheDrive) {
  std::string first = h.add({.serials = w.pair(), .contextLength = kColdContext});
  auto r = h.run(first);
  ASSERT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
  expectInOrder(logMessages(r), {"网盘未命中匹配 CUDA 缓存，检查内置预热缓存", "运行参数与内置 CUDA 缓存不匹配，使用隔离冷缓存",
                                 "确认 rank0 OpenAI API", "双机并行保存 CUDA/Triton/FlashInfer 冷启动缓存到网盘",
                                 "CUDA/Triton/FlashInfer 缓存已保存到网盘"});
  for (const auto& c : composesSent(w.sim)) EXPECT_THAT(c, HasSubstr(coldDir(kColdContext)));
  // The names are worked out from image, settings and rank and take no device serial, so a pair in
  // another order can find the files.
  auto expected = expectedRuntimeCacheArtifacts(image, 8, kColdContext);
  ASSERT_TRUE(expected);
  for (const auto& [rank, c] : *expected) {
    EXPECT_TRUE(w.sim.driveFile(std::string(runtimeStoragePath()), c.Name).has_value()) << c.Name;
  }
  EXPECT_EQ(r.CurrentFile, expected->at(0).Name);
  EXPECT_EQ(r.CompletedFiles, 2);

  // The second run on the pair in the other order finds them.
  ASSERT_TRUE(PipelineTestPeer(*w.pipeline).stopPair(Context(), w.user, w.pair()));
  w.sim.clearRequests();
  // Swapping the serials makes w.b rank 0, so the API address below moves from .21 to .22. The
  // drive hit must not depend on the order.
  std::string second = h.add({.serials = {w.b, w.a}, .contextLength = kColdContext});
  auto r2 = h.run(second);
  ASSERT_EQ(r2.Status, RecordStatus::succeeded) << r2.Error;
  EXPECT_TRUE(contains(logMessages(r2), "网盘命中匹配 CUDA 缓存，双机并行恢复"));
  EXPECT_EQ(w.sim.count({.path = "/devices/*/cache/export"}), 0u);
  // Both devices already hold the image: nothing staged again.
  EXPECT_EQ(w.sim.count({.path = "/artifacts/prepare"}), 0u);
  // Rank 0's fingerprint is searched in both documents, so both ranks must start on one directory
  // name.
  const std::string fingerprint = toLowerASCII(expected->at(0).Fingerprint);
  for (const auto& c : composesSent(w.sim)) {
    EXPECT_THAT(c, HasSubstr(fingerprint));
    EXPECT_THAT(c, ::testing::Not(HasSubstr("cold-")));
  }
  EXPECT_EQ(r2.APIURL, "http://192.168.50.22:19038/v1");
}

TEST_F(Workers, DriveHitWhoseRestoreFailsFallsBackToTheBuiltInCaches) {
  auto expected = expectedRuntimeCacheArtifacts(image, 8, kDefaultContext);
  ASSERT_TRUE(expected);
  for (const auto& [rank, c] : *expected) {
    // Puts files on the drive that the lookup accepts as a match, one per rank: name, fingerprint
    // and image digest come from the expected artifacts.
    w.sim.putDriveFile({.storagePath = runtimeStoragePath(), .name = c.Name, .size = 1 << 20,
                        .sha256 = std::string(64, rank == 0 ? 'a' : 'b'), .fingerprint = c.Fingerprint,
                        .runtimeImageSha256 = c.RuntimeImageSHA256, .layoutVersion = 1, .rank = int(rank)});
  }
  // Fails one restore request. The built-in caches go through the same route afterwards and
  // succeed, so a rule set to kAlways would turn this into a cold start.
  w.sim.script({.method = "POST", .path = "/devices/*/cache/restore", .serial = w.a, .status = 500,
                .body = hostsim::detailBody("tar: unexpected end of file")});
  auto r = h.run(h.add({.serials = w.pair()}));
  ASSERT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
  expectInOrder(logMessages(r), {"网盘命中匹配 CUDA 缓存，双机并行恢复", "网盘 CUDA 缓存恢复失败，使用隔离冷缓存",
                                 "准备匹配的内置 CUDA 缓存"});
  for (const auto& c : composesSent(w.sim)) EXPECT_THAT(c, HasSubstr(builtInDir()));
  EXPECT_EQ(w.sim.count({.path = "/devices/*/cache/export"}), 0u);
}

TEST_F(Workers, ColdFallbacksWhenNoCacheCanBeUsed) {
  struct Case {
    const char* name;
    std::function<void(RuntimeSettings&)> setUp;  // the operator's settings
    std::vector<Rule> rules;
    std::vector<std::string> messages;
    // Whether the final saved message is expected. An export is attempted in all the cases, as
    // each one starts cold.
    bool published;
  };
  std::vector<Case> cases = {
      {"no built-in caches at all",
       [](RuntimeSettings& runtime) { runtime.cachesDisabled = true; },
       {},
       {"网盘未命中匹配 CUDA 缓存，检查内置预热缓存", "未找到可用 CUDA 缓存，使用隔离冷缓存",
        "CUDA/Triton/FlashInfer 缓存已保存到网盘"},
       true},
      {"built-in metadata does not fit the image",
       [](RuntimeSettings& runtime) {
         const std::string sha(64, 'c');
         runtime.image = runtimeImageDescriptor({.URL = cdnBlobURL(sha), .SHA256 = sha});
       },
       {},
       {"内置 CUDA 缓存元数据无效，使用隔离冷缓存"},
       true},
      {"drive lookup fails, built-in download fails",
       nullptr,  // the image is already on both devices, so the one download is the caches'
       {{.method = "POST", .path = "/runtime-caches/lookup", .status = 500, .body = hostsim::detailBody("drive offline")},
        {.method = "POST", .path = "/artifacts/prepare", .status = 500, .body = hostsim::detailBody("drive offline")}},
       {"网盘 CUDA 缓存查询失败，检查内置预热缓存", "准备匹配的内置 CUDA 缓存", "内置 CUDA 缓存不可用，使用隔离冷缓存"},
       true},
      {"publishing fails after a healthy start",
       [](RuntimeSettings& runtime) { runtime.cachesDisabled = true; },
       {{.method = "POST", .path = "/devices/*/cache/export", .times = Rule::kAlways, .status = 507,
         .body = hostsim::detailBody("drive full")}},
       {"未找到可用 CUDA 缓存，使用隔离冷缓存", "双机并行保存 CUDA/Triton/FlashInfer 冷启动缓存到网盘",
        "CUDA 缓存保存失败，模型服务已可用"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeSettings runtime;
    if (c.setUp) c.setUp(runtime);
    DeviceWork fresh(testing::fastSimOptions(), testing::kClockRate, runtime);
    WorkerHarness fh(fresh);
    for (const auto& rule : c.rules) fresh.sim.script(rule);
    for (const auto& serial : fresh.pair()) {
      // Marks the image as loaded under the id from this case's settings. Otherwise the run would
      // have to download it first, and a scripted prepare failure would hit the image, which ends
      // the deployment, instead of the caches, which only makes it cold.
      fresh.sim.setImagePresent(serial, std::string(kRuntimeImageReference), runtime.image.ImageID);
    }
    auto r = fh.run(fh.add({.serials = fresh.pair()}));
    ASSERT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
    expectInOrder(logMessages(r), c.messages);
    // A failed export aborts the other, which the Host may not have seen.
    EXPECT_GE(fresh.sim.count({.method = "POST", .path = "/devices/*/cache/export"}), 1u);
    // Built from the case's own image, since one case replaces it and the directory depends on it.
    // A publishing failure does not change the result: the start stays cold and the run succeeds.
    const std::string cold = coldRuntimeCacheDirectory(runtime.image, 8, kDefaultContext);
    for (const auto& doc : composesSent(fresh.sim)) EXPECT_THAT(doc, HasSubstr(cold));
    EXPECT_EQ(contains(logMessages(r), "CUDA/Triton/FlashInfer 缓存已保存到网盘"), c.published);
  }
}

struct FailureCase {
  const char* name;
  RecordSetup setup;  // serials empty: the default pair
  std::function<void(DeviceWork&)> setUp;
  std::string error;  // the record's Error starts with this
  std::string compensation = "";  // the compensation's failure appended, if any
};
// Names the case in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Takes w and h from Workers and adds the parameter through the interface class; TestWithParam
// would bring in a second Test base.
class WorkerFailures : public Workers, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WorkerFailures, FailWithTheirTextAndStopBothDevices) {
  const FailureCase& c = GetParam();
  if (c.setUp) c.setUp(w);
  RecordSetup setup = c.setup;
  // The serial cases keep their own short or blank lists; the rest get the default pair.
  if (setup.serials.empty()) setup.serials = w.pair();
  auto r = h.run(h.add(setup));
  EXPECT_EQ(r.Status, RecordStatus::failed);
  EXPECT_EQ(r.Stage, RecordStage::failed);
  EXPECT_EQ(r.Message, "部署失败");
  EXPECT_THAT(r.Error, StartsWith(c.error));
  // The compensation text is joined to the error when a device's stop failed and the device could
  // not be shown idle, so the plain cases must not contain it.
  if (c.compensation.empty()) {
    EXPECT_THAT(r.Error, ::testing::Not(HasSubstr("双节点补偿停止")));
  } else {
    EXPECT_THAT(r.Error, HasSubstr("; 双节点补偿停止: " + c.compensation));
  }
  auto log = logMessages(r);
  ASSERT_GE(log.size(), 2u);
  // The last two entries are the fixed message and then the full error, compensation text
  // included.
  EXPECT_EQ(log[log.size() - 2], "部署失败");
  EXPECT_EQ(log.back(), r.Error);
  // The compensating stop reached every named device, in record order.
  std::vector<std::string> stopped;
  for (const auto& s : w.sim.requests({.method = "POST", .path = "/devices/*/process/stop"})) {
    if (s.json()["packageIds"] == nlohmann::json{"velkar-tp2-model"}) stopped.push_back(s.serial);
  }
  std::vector<std::string> named;
  for (const auto& s : setup.serials) {
    // A blank serial names no device: for {kA, " "} the expected stop list is just kA.
    if (!isBlank(s)) named.push_back(s);
  }
  // Must hold before the next line, where end() minus a larger count would point before the
  // beginning.
  ASSERT_GE(stopped.size(), named.size());
  EXPECT_EQ(std::vector<std::string>(stopped.end() - static_cast<std::ptrdiff_t>(named.size()), stopped.end()), named);
  EXPECT_FALSE(w.sim.serviceRunning(w.a, std::string(kRankServiceID)));
  EXPECT_FALSE(w.sim.serviceRunning(w.b, std::string(kRankServiceID)));
}

const std::string kA{hostsim::kThorA};
const std::string kB{hostsim::kThorB};

// Faults before the pair start still expect the compensating stop, so each case ends with nothing
// of the model running. Of these, only the offline device adds a compensation error.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerFailures,
    ::testing::Values(
        FailureCase{"one_serial", {.serials = {kA}}, nullptr, "部署记录缺少两台Obrin；请选择两台兼容 Thor 设备"},
        FailureCase{"blank_serial", {.serials = {kA, " "}}, nullptr, "部署记录缺少两台Obrin；请选择两台兼容 Thor 设备"},
        FailureCase{"bad_settings", {.contextLength = 1000}, nullptr, "部署记录中的运行参数无效: "},
        FailureCase{"device_offline", {}, [](DeviceWork& w) { w.sim.setOnline(w.b, false, "unreachable"); }, "Obrin Thor-02 离线",
                    // The offline device can be neither stopped nor checked.
                    kB + ": device " + kB + " is offline; 停止后状态复查失败: device " + kB + " is offline"},
        FailureCase{"management_address_not_an_IP", {},
                    [](DeviceWork& w) {
                      auto d = w.sim.devices();
                      for (auto& dev : d) {
                        if (dev.serialNumber == w.b) {
                          // A host name where the worker wants an IP literal; adding a device with
                          // a known serial replaces that device.
                          dev.ip = "thor-02.local";
                          w.sim.addDevice(dev);
                        }
                      }
                    },
                    "两台Obrin必须提供有效的管理网 IP"},
        FailureCase{"total_memory_too_small", {},
                    [](DeviceWork& w) {
                      for (auto dev : w.sim.devices()) {
                        if (dev.serialNumber == w.a) {
                          dev.memoryTotalBytes = 64 * hostsim::kGiB;
                          w.sim.addDevice(dev);
                        }
                      }
                    },
                    "Obrin Thor-01 总内存不足：需要至少 116.0 GiB，实际 64.0 GiB"},
        FailureCase{"status_unreadable", {},
                    [](DeviceWork& w) {
                      // Device a answers normally, so one unreadable device is enough to end the
                      // run; the worker does not start when it cannot tell what is running.
                      w.sim.script({.method = "GET", .path = "/devices/*/process/status", .serial = w.b,
                                    .status = 500, .body = hostsim::detailBody("agent busy")});
                    },
                    "重新检查冲突服务失败: agent busy"},
        FailureCase{"protected_not_confirmed", {},
                    [](DeviceWork& w) { w.sim.addService(w.a, "com.example.comfyui", 8 * hostsim::kGiB); },
                    "检测到未确认的受保护模型服务"},
        FailureCase{"protected_added_after_confirmation",
                    {.stopProtected = true, .protectedIDs = {"com.example.comfyui"}},
                    [](DeviceWork& w) {
                      w.sim.addService(w.a, "com.example.comfyui", 8 * hostsim::kGiB);
                      // comfyui was confirmed, whisper was not. A confirmation covers the listed
                      // ids, so one extra protected service refuses the run.
                      w.sim.addService(w.b, "com.example.whisper", 2 * hostsim::kGiB);
                    },
                    "检测到部署确认后新增的受保护模型服务"},
        FailureCase{"confirmed_stop_fails",
                    {.stopExisting = true},
                    [](DeviceWork& w) {
                      w.sim.addService(w.a, "velkar-debug", 8 * hostsim::kGiB);
                      // Fails the conflict stop of velkar-debug. The rule serves one request, so
                      // the compensating stop that follows gets through and no compensation text
                      // is expected.
                      w.sim.script({.method = "POST", .path = "/devices/*/process/stop", .serial = w.a,
                                    .status = 500, .body = hostsim::detailBody("agent busy")});
                    },
                    "停止冲突模型服务失败: agent busy"},
        FailureCase{"image_download_fails", {},
                    [](DeviceWork& w) { w.sim.failNextArtifactPreparation("aria2: checksum mismatch", 30); },
                    "准备运行镜像失败: aria2: checksum mismatch"},
        FailureCase{"rank0_fails_to_start", {},
                    [](DeviceWork& w) { w.sim.failNextDeploy(w.a, "container exited with code 1"); },
                    "rank0/API 启动失败: container exited with code 1"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Workers, CompensationFailureIsAppendedToTheError) {
  w.sim.failNextDeploy(w.b, "out of memory");
  // With kAlways the compensating stops fail on both devices, which leaves the follow-up status
  // check to decide whether anything still runs.
  w.sim.script({.method = "POST", .path = "/devices/*/process/stop", .times = Rule::kAlways, .status = 500,
                .body = hostsim::detailBody("agent busy")});
  auto r = h.run(h.add({.serials = w.pair()}));
  ASSERT_EQ(r.Status, RecordStatus::failed);
  // rank 1 runs nothing (its deploy failed); rank 0 never started: both
  // stops fail, but nothing runs, so the compensation counts as done.
  EXPECT_EQ(r.Error, "rank1/headless 启动失败: out of memory");

  DeviceWork w2;
  WorkerHarness h2(w2);
  // Now rank 0 fails instead. Rank 1 was started before it, so w2.b still runs the service after
  // the failed stop and is the one device named in the error.
  w2.sim.failNextDeploy(w2.a, "out of memory");
  w2.sim.script({.method = "POST", .path = "/devices/*/process/stop", .times = Rule::kAlways, .status = 500,
                 .body = hostsim::detailBody("agent busy")});
  auto r2 = h2.run(h2.add({.serials = w2.pair()}));
  ASSERT_EQ(r2.Status, RecordStatus::failed);
  // Rank 1 still runs after the failed stop.
  EXPECT_EQ(r2.Error, "rank0/API 启动失败: out of memory; 双节点补偿停止: " + w2.b + ": agent busy");
}

TEST_F(Workers, ConfirmedConflictsAreStoppedAndUnconfirmedOwnServicesLeftAlone) {
  // Own service, not confirmed: left running, the deployment goes on.
  w.sim.addService(w.b, "velkar-debug", 4 * hostsim::kGiB);
  auto r = h.run(h.add({.serials = w.pair()}));
  ASSERT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
  // An unconfirmed service of the project's own does not block here, although the start preflight
  // would ask about it.
  EXPECT_TRUE(w.sim.serviceRunning(w.b, "velkar-debug"));
  EXPECT_FALSE(contains(logMessages(r), "停止已确认的冲突模型服务"));

  // Confirmed: the own services and the exact protected ones are stopped,
  // each device with its own sorted list.
  DeviceWork w2;
  WorkerHarness h2(w2);
  w2.sim.addService(w2.b, "velkar-debug", 4 * hostsim::kGiB);
  w2.sim.addService(w2.b, "com.example.comfyui", 8 * hostsim::kGiB);
  w2.sim.addOllamaProcess(w2.b, {.pkgId = "com.example.ollama", .name = "qwen3", .model = "qwen3:32b",
                                 .memoryUsage = hostsim::kGiB});
  // The confirmed ids come unsorted and with stray spaces. They still match, and velkar-debug is
  // covered by stopExisting without being listed.
  auto r2 = h2.run(h2.add({.serials = w2.pair(), .stopExisting = true, .stopProtected = true,
                           .protectedIDs = {"com.example.ollama", " com.example.comfyui "}}));
  ASSERT_EQ(r2.Status, RecordStatus::succeeded) << r2.Error;
  EXPECT_TRUE(contains(logMessages(r2), "停止已确认的冲突模型服务"));
  auto stops = w2.sim.requests({.method = "POST", .path = "/devices/*/process/stop"});
  // One request for w2.b carries all three services; w2.a runs nothing to stop, and a successful
  // run sends no compensating stop.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].serial, w2.b);
  EXPECT_EQ(stops[0].json()["packageIds"],
            (nlohmann::json{"com.example.comfyui", "com.example.ollama", "velkar-debug"}));
  EXPECT_FALSE(w2.sim.serviceRunning(w2.b, "velkar-debug"));
  EXPECT_FALSE(w2.sim.serviceRunning(w2.b, "com.example.comfyui"));
}

TEST_F(Workers, RecordGoneOrCanceledBeforeTheStartIsLeftAlone) {
  std::string canceled = h.add({.serials = w.pair(), .status = RecordStatus::canceled});
  auto r = h.run(canceled);
  EXPECT_EQ(r.Status, RecordStatus::canceled);
  EXPECT_TRUE(r.Logs.empty());
  // No record has this id. The returned signal must still close, or anyone waiting on it would
  // hang.
  SignalPtr done = h.start("missing");
  EXPECT_TRUE(done->waitFor(5s));
  EXPECT_EQ(w.sim.count(), 0u);
  EXPECT_EQ(w.workers->attachedCount(), 0u);
  EXPECT_EQ(w.workers->expectedCount(), 0u);
}

TEST_F(Workers, ProgressNeverFallsAndFollowsTheBands) {
  // Watch the record file's progress while the worker runs.
  std::string id = h.add({.serials = w.pair()});
  SignalPtr done = h.start(id);
  std::vector<std::pair<std::int64_t, std::string>> seen;
  auto look = [&] {
    auto r = w.store->get(id);
    // Adds an entry just when progress or stage has changed, so repeated looks at one state leave
    // a single entry.
    if (seen.empty() || seen.back().first != r->Progress || seen.back().second != r->Stage.text()) {
      seen.emplace_back(r->Progress, std::string(r->Stage.text()));
    }
  };
  while (!done->closed()) {
    look();
    // Polling can miss a short-lived stage, which is why the checks below accept gaps and look at
    // order and range.
    std::this_thread::sleep_for(1ms);
  }
  // The worker may end between a look and the check of its signal.
  look();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, 100);
  // The stages seen appear in the pipeline's order, each in its band.
  const std::vector<std::string> order = {"checking",        "downloading", "checking_cache", "preparing_cache",
                                          "restoring_cache", "starting",    "health_check",   "ready"};
  std::ptrdiff_t last = -1;
  for (const auto& [p, stage] : seen) {
    auto it = std::find(order.begin(), order.end(), stage);
    if (it != order.end()) {
      // Equal is allowed because one stage gives several entries as its progress climbs. The max
      // keeps the index at 0 while last is still -1.
      EXPECT_GE(it - order.begin(), last) << stage << " after " << order[static_cast<std::size_t>(std::max<std::ptrdiff_t>(last, 0))];
      last = it - order.begin();
    }
    if (stage == "starting") {
      EXPECT_GE(p, 64);
      EXPECT_LE(p, 90);
    }
    if (stage == "checking_cache") {
      EXPECT_EQ(p, 60);
    }
    if (stage == "restoring_cache") {
      EXPECT_GE(p, 60);
      EXPECT_LE(p, 64);
    }
  }
  EXPECT_EQ(seen.back().second, "ready");
}

TEST(ArtifactProgressMapping, ImageAndCacheReportsMoveTheRecordInTheirBands) {
  struct Case {
    std::string phase;
    std::int64_t progress;
    // Tells the two completed rows apart: 100 without a loaded image gives 35 overall, while 60
    // with it gives 60.
    bool loaded;
    // The record's overall progress, worked out from phase and percentage. Downloads fit 10 +
    // progress / 5: 50 gives 20, 100 gives 30, and -5 is taken as 0 and gives 10. Verifying at 60
    // gives 33, which fits 30 + 60 / 20.
    std::int64_t overall;
    // The phase trimmed and in lower case, with an empty phase counted as downloading.
    std::string stage;
  };
  std::vector<Case> cases = {
      {"", 50, false, 20, "downloading"},         {"Queued", 0, false, 10, "queued"},
      {"downloading", 100, false, 30, "downloading"}, {"verifying", 60, false, 33, "verifying"},
      {"loading", 20, false, 35, "loading"},      {" Transferring ", 58, false, 58, "transferring"},
      {"completed", 100, false, 35, "completed"}, {"completed", 60, true, 60, "completed"},
      {"unpacking", 150, false, 100, "unpacking"}, {"downloading", -5, false, 10, "downloading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + " " + std::to_string(c.progress));
    DeploymentRecord r;
    ArtifactProgress p;
    p.Phase = c.phase;
    p.Progress = c.progress;
    p.ImageLoaded = c.loaded;
    p.Transfer.CurrentBytes = 7;
    p.Files = {{"runtime-image", "x.tar", "downloading", 7, 10, 70}};
    applyProgress(r, imageProgressReport(p));
    EXPECT_EQ(r.Progress, c.overall);
    EXPECT_EQ(r.Stage.text(), c.stage);
    // Progress within the phase keeps the reported percentage, clamped: 150 becomes 100 and -5
    // becomes 0.
    EXPECT_EQ(r.PhaseProgress, std::clamp<std::int64_t>(c.progress, 0, 100));
    // p.Message was never set, so this is the default text for an image report.
    EXPECT_EQ(r.Message, "准备通用运行镜像");
    EXPECT_EQ(r.Transfer.CurrentBytes, 7);
    ASSERT_TRUE(r.Files);
    EXPECT_EQ(r.Files->size(), 1u);
  }
  DeploymentRecord r;
  ArtifactProgress p;
  // Cache reports span 60 to 64: 60 + 50 * 4 / 100 = 62 here, and 100 gives 64 below. With no
  // phase the stage is preparing_cache.
  p.Progress = 50;
  p.Message = "  ";
  applyProgress(r, cacheProgressReport(p));
  EXPECT_EQ(r.Progress, 62);
  EXPECT_EQ(r.Stage, RecordStage::preparing_cache);
  EXPECT_EQ(r.Message, "");
  p.Phase = "Restoring_Cache";
  p.Progress = 100;
  applyProgress(r, cacheProgressReport(p));
  EXPECT_EQ(r.Progress, 64);
  EXPECT_EQ(r.Stage, StageWord::hostPhase("restoring_cache"));
}

// --- Cancellation at each stage ---------------------------------------------

struct CancelCase {
  const char* name;
  RecordSetup setup;
  std::function<void(DeviceWork&)> setUp;  // scripts the hold that marks the stage
  // Polled until true; the cancel lands right after that, so it decides the stage being tested.
  std::function<bool(DeviceWork&)> reached;
  bool compensated;  // both devices get the stop
};
// Names the case in test listings.
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class WorkerCancel : public ::testing::TestWithParam<CancelCase> {
 protected:
  // Real transfer speeds, so that jobs still run when the cancel lands.
  DeviceWork w{testing::slowSimOptions()};
  WorkerHarness h{w};
};

TEST_P(WorkerCancel, EndsPromptlyAndLeavesNothingRunningOnTheHost) {
  const CancelCase& c = GetParam();
  if (c.setUp) c.setUp(w);
  RecordSetup setup = c.setup;
  setup.serials = w.pair();
  std::string id = h.add(setup);
  SignalPtr done = h.start(id);
  ASSERT_TRUE(eventually([&] { return c.reached(w); }, 30s)) << "the stage was never reached";
  // Stops sent before the cancel, such as the conflict stop in the stopping case, are left out by
  // starting at this count.
  const auto stopsBefore = w.sim.count({.method = "POST", .path = "/devices/*/process/stop"});
  h.cancel(id);
  // Five real seconds while a scripted request may still be held: the worker has to drop the
  // request on cancel and not wait for its answer.
  ASSERT_TRUE(done->waitFor(5s)) << "the worker did not end";

  auto r = *w.store->get(id);
  EXPECT_EQ(r.Status, RecordStatus::canceled);
  EXPECT_EQ(r.Stage, RecordStage::canceled);
  EXPECT_EQ(r.Message, "部署已中止");
  // Jobs the Host began for downloads or imports must be cancelled there too, since they would go
  // on without the worker.
  EXPECT_EQ(w.sim.runningJobs(), std::vector<std::string>{});
  auto stops = w.sim.requests({.method = "POST", .path = "/devices/*/process/stop"});
  std::vector<std::string> stopped;
  for (std::size_t i = stopsBefore; i < stops.size(); ++i) stopped.push_back(stops[i].serial);
  if (c.compensated) {
    EXPECT_EQ(stopped, w.pair());
  } else {
    EXPECT_TRUE(stopped.empty());
    // In publishing the model is already healthy, so the cancel ends the saving of caches and
    // leaves the service up, though the record reads canceled.
    EXPECT_TRUE(w.sim.serviceRunning(w.a, std::string(kRankServiceID)));
  }
  EXPECT_FALSE(w.workers->attached(id));
  EXPECT_FALSE(w.workers->ending(id));
  w.sim.releaseHeld();
}

bool holding(DeviceWork& w) { return w.sim.waiting() > 0; }

// The cases hold a request at the stage under test or, for the image and health cases, wait until
// that stage's requests are seen. The image cases need no rule because slow transfers keep their
// jobs going. Publishing holds two exports, one per device.
INSTANTIATE_TEST_SUITE_P(
    Stages, WorkerCancel,
    ::testing::Values(
        CancelCase{"checking", {},
                   [](DeviceWork& w) { w.sim.script({.method = "GET", .path = "/devices/*/process/status", .action = Action::hold}); },
                   holding, true},
        CancelCase{"stopping", {.stopExisting = true},
                   [](DeviceWork& w) {
                     // Without a running own service there would be no conflict stop to hold.
                     w.sim.addService(w.a, "velkar-debug", hostsim::kGiB);
                     w.sim.script({.method = "POST", .path = "/devices/*/process/stop", .action = Action::hold});
                   },
                   holding, true},
        CancelCase{"image_download", {}, nullptr,
                   [](DeviceWork& w) { return w.sim.count({.method = "GET", .path = "/artifacts/prepare/*"}) > 0; }, true},
        CancelCase{"image_import", {}, nullptr,
                   [](DeviceWork& w) { return w.sim.count({.method = "GET", .path = "/devices/*/images/load/*"}) >= 2; },
                   true},
        CancelCase{"cache_restore", {},
                   [](DeviceWork& w) { w.sim.script({.method = "POST", .path = "/devices/*/cache/restore", .action = Action::hold}); },
                   holding, true},
        CancelCase{"rank1_deploy", {},
                   [](DeviceWork& w) { w.sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.b, .action = Action::hold}); },
                   holding, true},
        CancelCase{"rank0_deploy", {},
                   [](DeviceWork& w) { w.sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.a, .action = Action::hold}); },
                   holding, true},
        CancelCase{"health_wait", {},
                   [](DeviceWork& w) {
                     // Answered at once but never healthy, so the worker keeps polling; nothing
                     // waits, and the request count marks the stage instead.
                     w.sim.script({.method = "POST", .path = "/devices/*/services/health", .times = Rule::kAlways,
                                   .status = 200, .body = R"({"healthy":false})"});
                   },
                   [](DeviceWork& w) { return w.sim.count({.path = "/devices/*/services/health"}) > 0; }, true},
        CancelCase{"publishing", {.contextLength = kColdContext},
                   [](DeviceWork& w) { w.sim.script({.method = "POST", .path = "/devices/*/cache/export", .times = 2, .action = Action::hold}); },
                   holding, false}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// --- The deadline ------------------------------------------------------------

TEST_F(Workers, DeadlineEndsTheRunAsAFailureWithoutTheCanceledMark) {
  // The full 48-hour limit, kept on the service's clock: the worker waits
  // for health until the clock has moved 48 hours past its start.
  w.sim.script({.method = "POST", .path = "/devices/*/services/health", .times = Rule::kAlways, .status = 200,
                .body = R"({"healthy":false})"});
  const std::string id = h.add({.serials = w.pair()});
  SignalPtr done = h.start(id);
  // Two health requests show that the worker is in its wait loop before the clock is moved.
  ASSERT_TRUE(eventually([&] { return w.sim.count({.method = "POST", .path = "/devices/*/services/health"}) >= 2; },
                        30s));
  // The drive has moved the clock only minutes.
  EXPECT_FALSE(done->waitFor(50ms));
  // One jump of 48 hours passes the deadline wherever in the first minutes the wait stands, as the
  // limit counts from the worker's start.
  w.clock.advance(std::chrono::hours(48));
  ASSERT_TRUE(done->waitFor(10s)) << "the worker outlived its 48 hours";
  DeploymentRecord r = *w.store->get(id);
  // A deadline ends the context as a cancel does, but the record must read failed, with the
  // context's error after the health text.
  EXPECT_EQ(r.Status, RecordStatus::failed);
  EXPECT_EQ(r.Error, "模型 API 健康检查失败: context deadline exceeded");
  // The compensating stop has to work although the worker's own context has already ended.
  EXPECT_FALSE(w.sim.serviceRunning(w.a, std::string(kRankServiceID)));
  EXPECT_FALSE(w.sim.serviceRunning(w.b, std::string(kRankServiceID)));
}

TEST_F(Workers, DeadlineWhilePublishingLeavesTheRecordAsItStands) {
  w.sim.script({.method = "POST", .path = "/devices/*/cache/export", .times = 2, .action = Action::hold});
  // The cold context length is what makes the run export at all; a run on the built-in caches does
  // not reach this stage.
  const std::string id = h.add({.serials = w.pair(), .contextLength = kColdContext});
  SignalPtr done = h.start(id);
  ASSERT_TRUE(eventually([&] { return w.sim.waiting() == 2; }, 30s)) << "the exports were never held";
  w.clock.advance(std::chrono::hours(48));
  ASSERT_TRUE(done->waitFor(10s)) << "the worker outlived its 48 hours";
  DeploymentRecord r = *w.store->get(id);
  // No final state is written: the record stays deploying at publishing_cache, unlike the health
  // deadline above, and the model keeps running.
  EXPECT_EQ(r.Status, RecordStatus::deploying);
  EXPECT_EQ(r.Stage, RecordStage::publishing_cache);
  EXPECT_TRUE(w.sim.serviceRunning(w.a, std::string(kRankServiceID)));
  w.sim.releaseHeld();
}

// --- Two workers at once -----------------------------------------------------

TEST(TwoWorkers, DrivesDownloadsOneAtATimeButImportsTogether) {
  DeviceWork w{testing::slowSimOptions()};
  WorkerHarness h(w);
  // Adds a second pair of devices, so the two workers have no device in common and meet only at
  // the Host and the service.
  for (auto [serial, ip, fabric] : {std::tuple{"1425023071004", "192.168.50.24", "10.77.0.4"},
                                   std::tuple{"1425023071005", "192.168.50.25", "10.77.0.5"}}) {
    w.sim.addDevice({.serialNumber = serial, .name = std::string("Thor-") + serial, .ip = ip, .fabricIp = fabric,
                     .fabricInterface = std::string(hostsim::kFabricInterface)});
  }
  // The first download's polls are held: the second may not start its own.
  w.sim.script({.method = "GET", .path = "/artifacts/prepare/*", .action = Action::hold});
  std::string first = h.add({.serials = w.pair()});
  SignalPtr d1 = h.start(first);
  ASSERT_TRUE(eventually([&] { return w.sim.waiting() == 1; }));
  // Hold the first pair's imports too, once they begin.
  w.sim.script({.method = "POST", .path = "/devices/*/images/load", .serial = w.a, .action = Action::hold});
  std::string second = h.add({.serials = {"1425023071004", "1425023071005"}});
  SignalPtr d2 = h.start(second);
  // Gives the second worker real time to start a download if nothing held it back; the count must
  // still be one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.sim.count({.method = "POST", .path = "/artifacts/prepare"}), 1u);
  w.sim.releaseHeld();
  // While the first pair's import is held, the second pair imports.
  ASSERT_TRUE(eventually([&] { return w.sim.count({.method = "POST", .path = "/devices/*/images/load"}) >= 3; }, 30s));
  // The three imports just awaited cannot all be the first pair's, which has two devices. One
  // request still waiting shows that w.a's import is held meanwhile.
  EXPECT_TRUE(eventually([&] { return w.sim.waiting() == 1; }));
  // Has to come before the waits below, since the first worker cannot finish while its import is
  // held.
  w.sim.releaseHeld();
  ASSERT_TRUE(d1->waitFor(60s));
  ASSERT_TRUE(d2->waitFor(60s));
  EXPECT_EQ(w.store->get(first)->Status, RecordStatus::succeeded) << w.store->get(first)->Error;
  EXPECT_EQ(w.store->get(second)->Status, RecordStatus::succeeded) << w.store->get(second)->Error;
}

}  // namespace
}  // namespace vz
