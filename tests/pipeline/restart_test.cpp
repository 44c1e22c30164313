// Starting a stopped deployment again: the preflight's answers, and the
// restart worker's outcomes against the simulated Host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_cache_profile.h"
#include "product/product.h"
#include "base/json.h"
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

using Strings = std::vector<std::string>;

// Checks what starting a stopped deployment answers and how its worker ends. The preflight cases
// change the simulated devices, fetch them, call startPreflight directly and compare the whole
// optional answer. The Restart tests go further: a record is deployed once, the pair is stopped,
// the record is put back to starting, and the restart worker runs on it. The request log is
// cleared before that run, so counts and stop lists describe the restart alone. This helper gives
// one device new memory figures by adding a changed copy under the same serial.
void setDeviceMemory(DeviceWork& w, const std::string& serial, std::uint64_t total, std::uint64_t used) {
  for (auto d : w.sim.devices()) {
    if (d.serialNumber == serial) {
      d.memoryTotalBytes = total;
      d.memoryBaseUsedBytes = used;
      w.sim.addDevice(d);
    }
  }
}

struct PreflightCase {
  const char* name;
  std::function<void(DeviceWork&)> setUp;
  deployRequest req;
  std::optional<AdmissionAnswer> want;  // nullopt: proceed
  // True when the preflight must have asked the Host for its capabilities, which the cases below
  // expect once a confirmed stop has something to end.
  bool selectiveStopAsked;
};
// Names the case in test listings.
void PrintTo(const PreflightCase& c, std::ostream* os) { *os << c.name; }

class StartPreflight : public ::testing::TestWithParam<PreflightCase> {};

TEST_P(StartPreflight, Answers) {
  const PreflightCase& c = GetParam();
  DeviceWork w;
  if (c.setUp) c.setUp(w);
  // Fetched after the set-up, because the pair handed to the preflight is copied from this list
  // and has to carry the changed memory.
  auto devices = w.devices->fetchDevices(Context(), w.user);
  ASSERT_TRUE(devices);
  std::vector<Device> pair = {*findDeviceIn(*devices, w.a), *findDeviceIn(*devices, w.b)};
  auto answer = PipelineTestPeer(*w.pipeline).startPreflight(Context(), w.user, pair, c.req);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, c.want);
  EXPECT_EQ(w.sim.count({.path = "/capabilities"}) > 0, c.selectiveStopAsked);
}

const std::string kA{hostsim::kThorA};
const std::string kB{hostsim::kThorB};
constexpr auto kGiB = hostsim::kGiB;

AdmissionAnswer protectedShape(Strings reasons, Strings ids) {
  AdmissionAnswer a;
  // Both flags together mark a refusal that a confirmation can lift. A memory shortage sets
  // Blocked as well, but no confirmation helps there.
  a.Blocked = true;
  a.RequiresConfirmation = true;
  a.Error = "检测到受保护的模型服务；请确认停止后再启动。";
  a.BlockReasons = reasons;
  a.Reasons = reasons;
  a.ProtectedProcessIDs = ids;
  return a;
}

deployRequest confirming(bool stopExisting, bool stopProtected, Strings ids) {
  deployRequest r;
  r.StopExisting = stopExisting;
  r.StopProtected = stopProtected;
  r.ProtectedProcessIDs = std::move(ids);
  return r;
}

// The naming lambda makes each case name part of the test name, so GoogleTest needs them unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StartPreflight,
    ::testing::Values(
        PreflightCase{"nothing_running", nullptr, {}, std::nullopt, false},
        PreflightCase{"protected_unconfirmed",
                      [](DeviceWork& w) { w.sim.addService(kB, "com.example.comfyui", 8 * kGiB); }, {},
                      protectedShape({"Thor-02：检测到受保护的模型服务：com.example.comfyui"}, {"com.example.comfyui"}),
                      false},
        PreflightCase{"confirmed_one_but_two_run",
                      [](DeviceWork& w) {
                        // Two services run and one of them was confirmed. The answer lists both
                        // ids again, not just the missing one, so the next confirmation can cover
                        // the whole set.
                        w.sim.addService(kA, "com.example.comfyui", 8 * kGiB);
                        w.sim.addOllamaProcess(kB, {.pkgId = "com.example.ollama", .name = "q", .model = "q:1", .memoryUsage = kGiB});
                      },
                      confirming(false, true, {"com.example.comfyui"}),
                      protectedShape({"Thor-01：检测到受保护的模型服务：com.example.comfyui",
                                      "Thor-02：检测到其他模型服务：com.example.ollama"},
                                     {"com.example.comfyui", "com.example.ollama"}),
                      false},
        PreflightCase{"confirmed_one_that_stopped_while_another_runs",
                      [](DeviceWork& w) { w.sim.addService(kA, "com.example.whisper", kGiB); },
                      confirming(false, true, {"com.example.comfyui"}),
                      protectedShape({"Thor-01：检测到受保护的模型服务：com.example.whisper"}, {"com.example.whisper"}),
                      false},
        PreflightCase{"confirmed_one_that_stopped_and_nothing_runs", nullptr,
                      confirming(false, true, {"com.example.comfyui"}), std::nullopt, false},
        PreflightCase{"exact_confirmation_proceeds",
                      [](DeviceWork& w) { w.sim.addService(kA, "com.example.comfyui", 8 * kGiB); },
                      confirming(false, true, {" com.example.comfyui ", ""}), std::nullopt, true},
        PreflightCase{"own_service_unconfirmed",
                      [](DeviceWork& w) {
                        // Two own services on one device give one reason. Going by the 20 GiB left
                        // beside a 102 GiB service in the case below, these 101 GiB leave about 21
                        // GiB, short of the required 116, yet the answer asks for confirmation and
                        // reports no shortage.
                        w.sim.addService(kB, "velkar-tp2-model", 100 * kGiB);
                        w.sim.addService(kB, "velkar-debug", kGiB);
                      },
                      {},
                      [] {
                        AdmissionAnswer a;
                        // Blocked is left unset: own services need a confirmation but are no hard
                        // refusal.
                        a.RequiresConfirmation = true;
                        a.Error = "检测到当前模型服务；请确认停止后再启动。";
                        a.Reasons = Strings{"Thor-02：检测到本项目已有模型服务"};
                        return a;
                      }(),
                      false},
        PreflightCase{"device_to_be_freed_is_exempt_from_memory",
                      [](DeviceWork& w) { w.sim.addService(kA, "velkar-tp2-model", 102 * kGiB); },  // 20 GiB free
                      confirming(true, false, {}), std::nullopt, true},
        PreflightCase{"free_memory_short_on_a_device_that_keeps_its_services",
                      [](DeviceWork& w) { setDeviceMemory(w, kB, 128 * kGiB, 30 * kGiB); }, {},
                      [] {
                        // 128 GiB total less 30 GiB used leaves 98 GiB, under the required 116
                        // GiB. No service runs on the device, so a stop could free nothing.
                        AdmissionAnswer a;
                        a.Blocked = true;
                        // An explicit false, while the total-memory case below leaves the member
                        // unset; the comparison covers the whole answer.
                        a.RequiresConfirmation = false;
                        a.Error = "Obrin可用内存不足，无法启动模型服务。";
                        a.BlockReasons = Strings{"Thor-02 可用内存不足：需要至少 116.0 GiB，当前 98.0 GiB"};
                        a.Reasons = a.BlockReasons;
                        return a;
                      }(),
                      false},
        PreflightCase{"total_memory_too_small",
                      [](DeviceWork& w) { setDeviceMemory(w, kA, 64 * kGiB, 6 * kGiB); }, {},
                      [] {
                        // Total memory is judged by itself: 64 GiB is under 116 GiB whatever is
                        // free, and this answer carries its text in Error without any reason
                        // lists.
                        AdmissionAnswer a;
                        a.Blocked = true;
                        a.Error = "Obrin Thor-01 总内存不足：需要至少 116.0 GiB，实际 64.0 GiB";
                        return a;
                      }(),
                      false},
        PreflightCase{"resources_unreadable_pass",
                      [](DeviceWork& w) {
                        // The rule answers every resources request with 500. Unknown free memory
                        // does not hold the start back, unlike the unreadable process status
                        // tested below.
                        w.sim.script({.method = "GET", .path = "/devices/*/resources", .times = Rule::kAlways,
                                      .status = 500});
                      },
                      {}, std::nullopt, false}),
    [](const ::testing::TestParamInfo<PreflightCase>& info) { return std::string(info.param.name); });

TEST(StartPreflightErrors, StatusAndCapabilityFailuresAreErrors) {
  DeviceWork w;
  auto devices = w.devices->fetchDevices(Context(), w.user);
  ASSERT_TRUE(devices);
  std::vector<Device> pair = {*findDeviceIn(*devices, w.a), *findDeviceIn(*devices, w.b)};

  w.sim.script({.method = "GET", .path = "/devices/*/process/status", .serial = w.b, .status = 500,
                .body = hostsim::detailBody("agent busy")});
  auto answer = PipelineTestPeer(*w.pipeline).startPreflight(Context(), w.user, pair, {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "检查Obrin Thor-02 上的冲突服务失败: agent busy");

  // No service runs here, yet StopExisting alone makes the preflight check the capability; with
  // StopProtected alone and nothing running, the case above proceeds without asking.
  w.sim.setCapabilities({{"protocolVersion", "1.0"}, {"capabilities", {{"selectiveProcessStop", false}}}});
  answer = PipelineTestPeer(*w.pipeline).startPreflight(Context(), w.user, pair, confirming(true, false, {}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "主项目不支持按服务安全停止，拒绝执行 stop-all");
}

TEST(StartPreflightAnswerJSON, WritesOnlyTheMembersSetInAscendingOrder) {
  AdmissionAnswer a;
  a.RequiresConfirmation = true;
  a.Error = "检测到当前模型服务；请确认停止后再启动。";
  a.Reasons = Strings{"Thor-02：检测到本项目已有模型服务"};
  // The whole string is compared, so both the key order and the missing blocked member count:
  // unset is left out, not written as false.
  EXPECT_EQ(json::encode(a),
            R"({"error":"检测到当前模型服务；请确认停止后再启动。","reasons":["Thor-02：检测到本项目已有模型服务"],"requiresConfirmation":true})");
  auto p = protectedShape({"r"}, {"x"});
  EXPECT_EQ(json::encode(p),
            R"({"blockReasons":["r"],"blocked":true,"error":"检测到受保护的模型服务；请确认停止后再启动。","protectedProcessIds":["x"],"reasons":["r"],"requiresConfirmation":true})");
}

// --- The restart worker -------------------------------------------------------

class Restart : public ::testing::Test {
 protected:
  // A deployment that ran and was stopped, set to "starting" as the start
  // action leaves it.
  std::string stoppedDeployment(RecordSetup setup = {}) {
    if (setup.serials.empty()) setup.serials = w.pair();
    std::string id = h.add(setup);
    auto first = h.run(id);
    // EXPECT is used since GoogleTest's fatal assertions need a function returning void, and this
    // one returns the id.
    EXPECT_EQ(first.Status, RecordStatus::succeeded) << first.Error;
    EXPECT_TRUE(PipelineTestPeer(*w.pipeline).stopPair(Context(), w.user, w.pair()));
    {
      DeploymentRecord r = *w.store->get(id);
      r.Status = RecordStatus::starting;
      r.Stage = RecordStage::starting;
      r.Message = "正在启动 AI 模型";
      // 64 is the low end of the starting band, which runs to 90, so the restart resumes where a
      // deployment reaches this stage.
      r.Progress = 64;
      r.PhaseProgress = 0;
      r.StartedAt = w.clock.now();
      r.StopExisting = setup.stopExisting;
      r.StopProtected = setup.stopProtected;
      r.ProtectedProcessIDs = setup.protectedIDs;
      (void)w.store->TEST_put(r);
    }
    // Drops the requests of the first deployment and the stop. Without this the zero counts for
    // staging would fail on the first run's image import.
    w.sim.clearRequests();
    return id;
  }

  // Declared before h, which is built from it: members are initialized in this order and destroyed
  // in reverse.
  DeviceWork w;
  WorkerHarness h{w};
};

TEST_F(Restart, StartsThePairAgainWithoutStaging) {
  std::string id = stoppedDeployment();
  // The second argument picks the restart worker instead of the deployment worker.
  auto r = h.run(id, true);
  ASSERT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
  EXPECT_EQ(r.Stage, RecordStage::ready);
  EXPECT_EQ(r.APIURL, "http://192.168.50.21:19038/v1");
  EXPECT_TRUE(w.sim.serviceRunning(w.a, std::string(kRankServiceID)));
  EXPECT_TRUE(w.sim.serviceRunning(w.b, std::string(kRankServiceID)));
  EXPECT_EQ(w.sim.count({.path = "/artifacts/**"}), 0u);
  EXPECT_EQ(w.sim.count({.path = "**/images/**"}), 0u);
  EXPECT_EQ(w.sim.count({.path = "**/cache/**"}), 0u);
  EXPECT_EQ(w.sim.count({.path = "/runtime-caches/**"}), 0u);
  // The built-in caches fit the default settings: their directory is used.
  auto releases = runtimeCacheReleasesForSettings(runtimeImageDescriptor(), 8, 1048576);
  ASSERT_TRUE(releases && releases->Match);
  const std::string dir = toLowerASCII(releases->Releases.at(0).Descriptor.Fingerprint);
  auto deploys = w.sim.requests({.method = "POST", .path = "/devices/*/services/deploy"});
  ASSERT_EQ(deploys.size(), 2u);
  for (const auto& d : deploys) EXPECT_THAT(d.json().value("compose", ""), HasSubstr(dir));
}

// A context length of 262144 does not fit the built-in caches, which match at 1048576 in the test
// above, so the restart must name the cold directory derived from these settings.
TEST_F(Restart, OtherSettingsStartOnTheColdDirectoryEvenAfterADriveRestore) {
  std::string id = stoppedDeployment({.contextLength = 262144});
  auto r = h.run(id, true);
  ASSERT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
  const std::string cold = coldRuntimeCacheDirectory(runtimeImageDescriptor(), 8, 262144);
  for (const auto& d : w.sim.requests({.method = "POST", .path = "/devices/*/services/deploy"})) {
    EXPECT_THAT(d.json().value("compose", ""), HasSubstr(cold));
  }
}

TEST_F(Restart, FailuresPutTheRecordBackToStopped) {
  struct Case {
    const char* name;
    RecordSetup setup;
    std::function<void(DeviceWork&)> setUp;
    std::string error;
  };
  std::vector<Case> cases = {
      {"health never confirmed", {},
       [](DeviceWork& w) {
         // Set after the first run, so that run keeps the normal limit. The health answer never
         // turns true, and the deadline is what ends the wait.
         PipelineTestPeer(*w.pipeline).setWorkerTimeout(30s);  // past the pair start, on the simulated clock
         w.sim.script({.method = "POST", .path = "/devices/*/services/health", .times = Rule::kAlways, .status = 200,
                       .body = R"({"healthy":false})"});
       },
       "模型 API 健康检查失败: "},
      {"protected service new since the confirmation",
       {.stopProtected = true, .protectedIDs = {"com.example.comfyui"}},
       [](DeviceWork& w) {
         // Only comfyui was confirmed. The unconfirmed whisper on the other device is enough to
         // refuse the start.
         w.sim.addService(w.a, "com.example.comfyui", 8 * kGiB);
         w.sim.addService(w.b, "com.example.whisper", kGiB);
       },
       "检测到启动确认后新增的受保护模型服务"},
      {"protected service not confirmed", {},
       [](DeviceWork& w) { w.sim.addService(w.b, "com.example.whisper", kGiB); }, "检测到未确认的受保护模型服务"},
      {"selective stop withdrawn", {.stopExisting = true},
       [](DeviceWork& w) {
         w.sim.addService(w.a, "velkar-debug", kGiB);
         w.sim.setCapabilities({{"protocolVersion", "1.0"}, {"capabilities", {{"selectiveProcessStop", false}}}});
       },
       "主项目不支持按服务安全停止，拒绝执行 stop-all"},
      {"status re-check fails", {},
       [](DeviceWork& w) {
         w.sim.script({.method = "GET", .path = "/devices/*/process/status", .status = 500,
                       .body = hostsim::detailBody("agent busy")});
       },
       "重新检查冲突服务失败: agent busy"},
      {"memory still short after the stops", {},
       [](DeviceWork& w) { setDeviceMemory(w, w.b, 128 * kGiB, 30 * kGiB); },
       "Obrin Thor-02 可用内存不足：需要至少 116.0 GiB，当前 98.0 GiB"},
      {"rank 1 fails to start", {},
       [](DeviceWork& w) { w.sim.failNextDeploy(w.b, "container exited with code 1"); },
       "rank1/headless 启动失败: container exited with code 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own simulator and harness, so one case's rules, memory figures or
    // services do not reach the next.
    DeviceWork fresh;
    WorkerHarness fh(fresh);
    // A record that ran once, was stopped, and is being started.
    RecordSetup setup = c.setup;
    setup.serials = fresh.pair();
    std::string id = fh.add(setup);
    ASSERT_EQ(fh.run(id).Status, RecordStatus::succeeded);
    ASSERT_TRUE(PipelineTestPeer(*fresh.pipeline).stopPair(Context(), fresh.user, fresh.pair()));
    {
      DeploymentRecord r = *fresh.store->get(id);
      r.Status = RecordStatus::starting;
      r.Stage = RecordStage::starting;
      (void)fresh.store->TEST_put(r);
    }
    // The fault goes in after the first run has succeeded. Clearing the log next leaves the
    // scripted rules in place and keeps earlier stops out of the list checked below.
    if (c.setUp) c.setUp(fresh);
    fresh.sim.clearRequests();
    auto r = fh.run(id, true);
    EXPECT_EQ(r.Status, RecordStatus::stopped);
    EXPECT_EQ(r.Stage, RecordStage::stopped);
    EXPECT_EQ(r.Message, "AI 模型启动失败，模型文件已保留");
    EXPECT_THAT(r.Error, StartsWith(c.error));
    EXPECT_FALSE(r.Accessible);
    EXPECT_EQ(r.MemoryUsageBytes, 0u);
    auto log = r.Logs;
    // Guards the index below: size() is unsigned, so size() - 2 would wrap round on a shorter log.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].Message, "AI 模型启动失败，模型文件已保留");
    // The compensating stop reached both devices.
    Strings stopped;
    for (const auto& s : fresh.sim.requests({.method = "POST", .path = "/devices/*/process/stop"})) {
      // The filter keeps the stops that name the model's own service and skips stops of
      // conflicting services such as velkar-debug. The braces make a one-element JSON array.
      if (s.json()["packageIds"] == nlohmann::json{"velkar-tp2-model"}) stopped.push_back(s.serial);
    }
    EXPECT_EQ(stopped, fresh.pair());
    EXPECT_FALSE(fresh.sim.serviceRunning(fresh.a, std::string(kRankServiceID)));
    // The staged image stays.
    EXPECT_TRUE(fresh.sim.imagePresent(fresh.a, std::string(kRuntimeImageReference)));
  }
}

TEST_F(Restart, ConfirmedServicesAreStoppedBeforeTheStart) {
  std::string id = stoppedDeployment({.stopExisting = true, .stopProtected = true,
                                      .protectedIDs = {"com.example.comfyui"}});
  // Added after the first deployment, which carries the same confirmations and would otherwise
  // have stopped these services itself.
  w.sim.addService(w.a, "velkar-debug", kGiB);
  w.sim.addService(w.b, "com.example.comfyui", 8 * kGiB);
  auto r = h.run(id, true);
  ASSERT_EQ(r.Status, RecordStatus::succeeded) << r.Error;
  auto stops = w.sim.requests({.method = "POST", .path = "/devices/*/process/stop"});
  // Exactly two: one conflict stop per device in pair order, and no compensating stop after a
  // success.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].serial, w.a);
  EXPECT_EQ(stops[0].json()["packageIds"], nlohmann::json{"velkar-debug"});
  EXPECT_EQ(stops[1].serial, w.b);
  EXPECT_EQ(stops[1].json()["packageIds"], nlohmann::json{"com.example.comfyui"});
  // Selective stop asked before each stop.
  EXPECT_EQ(w.sim.count({.path = "/capabilities"}), 2u);
}

TEST_F(Restart, RecordNoLongerStartingIsLeftAlone) {
  // A restart acts on a record that is still starting. In these states the worker ends before it
  // sends the Host a single request or writes a log line.
  for (auto status : {RecordStatus::stopped, RecordStatus::canceled, RecordStatus::queued}) {
    SCOPED_TRACE(status);
    std::string id = h.add({.serials = w.pair(), .status = status});
    auto r = h.run(id, true);
    EXPECT_EQ(r.Status, status);
    EXPECT_TRUE(r.Logs.empty());
  }
  EXPECT_EQ(w.sim.count(), 0u);
}

TEST_F(Restart, SingleDeviceRecordCannotRestart) {
  std::string id = h.add({.serials = {w.a}, .status = RecordStatus::starting});
  auto r = h.run(id, true);
  EXPECT_EQ(r.Status, RecordStatus::stopped);
  EXPECT_EQ(r.Error, "部署记录缺少两台Obrin，无法重新启动");
  auto stops = w.sim.requests({.method = "POST", .path = "/devices/*/process/stop"});
  // Even this early failure runs the compensating stop, on the one device the record names.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].serial, w.a);
}

TEST_F(Restart, CancelDuringTheStartKeepsTheCancelAndStopsBothDevices) {
  std::string id = stoppedDeployment();
  // Rank 1 runs on w.b and is deployed first, so holding this request stops the worker halfway
  // through the pair start.
  w.sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.b, .action = Action::hold});
  SignalPtr done = h.start(id, true);
  testing::eventually([&] { return w.sim.waiting() != 0; }, 5s);
  ASSERT_EQ(w.sim.waiting(), 1);
  // The request is still held at this point, so the worker has to end on the cancel and not on an
  // answer. The cancel's mark stays; the record does not fall back to stopped as after a failure.
  h.cancel(id);
  ASSERT_TRUE(done->waitFor(5s));
  auto r = *w.store->get(id);
  EXPECT_EQ(r.Status, RecordStatus::canceled);
  Strings stopped;
  for (const auto& s : w.sim.requests({.method = "POST", .path = "/devices/*/process/stop"})) stopped.push_back(s.serial);
  EXPECT_EQ(stopped, w.pair());
  w.sim.releaseHeld();
}

}  // namespace
}  // namespace vz
