// Bringing the pair up and down against the simulated Host: the order of the
// ranks, the deploy requests, the progress written into the record, the
// failure detail, the health wait, and stopping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "product/product.h"
#include "pipeline/compose.h"
#include "pipeline/pipeline.h"
#include "support/pipeline_peer.h"
#include "support/device_work.h"
#include "support/eventually.h"
#include "support/simulated_clock.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using hostsim::Action;
using hostsim::Rule;
using testing::DeviceWork;
using ::testing::HasSubstr;

// A settings pair that composeForRankWithCacheSettings accepts. The refusal test swaps only the 8
// for 99 and expects an error.
constexpr std::int64_t kSeqs = 8;
constexpr std::int64_t kContext = 262144;
// A single path component, with no separator or control character. The refusal test shows the
// forms that are turned down.
const std::string kCacheDir = "cold-" + std::string(64, 'a');
const std::string kRecord = "rec-1";

// Polls because these tests run the pipeline on another thread. Callers must assert the result: a
// false return is the only sign that the condition never came true.
bool waitUntil(const std::function<bool()>& pred) { return testing::eventually(pred, 10s, 10ms); }

// Fixture holding a simulated Host, the pair's devices in rank order and one record in the
// deploying state. Tests reach the pipeline's internal steps through PipelineTestPeer and judge
// them by the requests the Host received and by what the store holds afterwards.
class PairServices : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may index devices[0] and
  // devices[1] without checking the size.
  void SetUp() override {
    auto found = w.devices->fetchDevices(Context(), w.user);
    ASSERT_TRUE(found) << found.error().text();
    for (const auto& serial : w.pair()) {
      // Looked up by serial in the order of w.pair(), not taken in the order of the fetch, because
      // the position in devices is the rank.
      auto d = findDeviceIn(*found, serial);
      ASSERT_TRUE(d.has_value()) << serial;
      devices.push_back(*d);
    }
    // The record must exist and still be deploying, since marking a device on a missing or ended
    // record is refused as canceled.
    addRecord(kRecord, RecordStatus::deploying);
  }

  // StartedAt comes from the simulated clock, the same one the pipeline is given.
  void addRecord(const std::string& id, RecordStatus status) {
    {
      DeploymentRecord r;
      r.ID = id;
      r.Status = status;
      r.UserID = w.user;
      r.StartedAt = w.clock.now();
      r.SerialNumbers = w.pair();
      (void)w.store->TEST_put(r);
    }
  }

  // Returns a snapshot by value, so a test must call it again to see later progress. The id must
  // exist, because the lookup result is dereferenced unchecked.
  DeploymentRecord record(const std::string& id = kRecord) { return *w.store->get(id); }

  // Blocks until both ranks are deployed or one fails. Tests that hold a request at the Host
  // therefore run it through std::async and release or cancel from the test thread.
  Status start(const Context& ctx, std::string_view cacheDir = kCacheDir) {
    return PipelineTestPeer(*w.pipeline).startPairServices(ctx, kRecord, w.user, kSeqs, kContext, devices, cacheDir);
  }

  DeviceWork w;
  std::vector<Device> devices;  // A (rank 0), B (rank 1)
};

// The whole successful path: rank 1 is deployed first, then rank 0, and each step leaves its trace
// in the record.
TEST_F(PairServices, DeploysRankOneThenRankZeroAndRecordsWhereServicesWent) {
  ASSERT_TRUE(start(Context()));

  auto deploys = w.sim.requests({.method = "POST", .path = "/devices/*/services/deploy"});
  ASSERT_EQ(deploys.size(), 2u);
  EXPECT_EQ(deploys[0].serial, w.b);
  EXPECT_EQ(deploys[1].serial, w.a);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Requests arrive in the reverse of rank order: request 0 belongs to rank 1 and devices[1],
    // request 1 to rank 0 and devices[0].
    const int rank = i == 0 ? 1 : 0;
    auto body = deploys[i].json();
    EXPECT_EQ(body["serviceId"], "velkar-tp2-model");
    EXPECT_EQ(body["forceRecreate"], false);
    EXPECT_EQ(body["dirOverWrite"], true);
    EXPECT_FALSE(body.contains("extraEnv"));
    EXPECT_EQ(deploys[i].header("X-QX-User-ID"), w.user);
    // The document is the rank's own, for this device and cache directory.
    auto fabric = fabricPair(devices, rank);
    // Both ranks get devices[0] as master, while the fabric entries depend on the rank: index 0 is
    // its own address, 1 the peer's, 2 the master's.
    const RankAddresses values{.ExpectedSerial = devices[rank].SerialNumber,
                               .ManagementIP = devices[rank].IP,
                               .MasterIP = devices[0].IP,
                               .FabricIP = fabric[0],
                               .FabricInterface = devices[rank].FabricInterface,
                               .FabricMasterIP = fabric[2],
                               .FabricPeerIP = fabric[1]};
    // The expected text comes from the same compose function the product offers, so this checks
    // which rank, addresses and cache directory were passed in, not the wording of the document.
    auto want = composeForRankWithCacheSettings(kSeqs, kContext, rank, kCacheDir, values);
    ASSERT_TRUE(want);
    EXPECT_EQ(body["compose"], *want);
  }
  EXPECT_TRUE(w.sim.serviceRunning(w.a, "velkar-tp2-model"));
  EXPECT_TRUE(w.sim.serviceRunning(w.b, "velkar-tp2-model"));

  auto r = record();
  EXPECT_EQ(r.ServiceSerialNumbers, (std::vector<std::string>{w.b, w.a}));
  EXPECT_EQ(r.Stage, RecordStage::starting);
  EXPECT_EQ(r.Message, "rank0/API 节点已启动");
  // Rank 1 fills 64 to 77 and rank 0 fills 77 to 90, so 90 is the end of the second band.
  EXPECT_EQ(r.Progress, 90);
  EXPECT_EQ(r.PhaseProgress, 100);
  // Starting the services does not end the deployment. The health wait is a separate step, so the
  // status must still be deploying here.
  EXPECT_EQ(r.Status, RecordStatus::deploying);
  std::vector<std::string> log;
  for (const auto& l : r.Logs) log.push_back(l.Message);
  // A missing message yields log.size(), an index past every real entry. The strict chain below,
  // closed by the comparison with log.size(), therefore proves that all four messages exist as
  // well as their order.
  auto at = [&](const std::string& m) { return std::find(log.begin(), log.end(), m) - log.begin(); };
  EXPECT_LT(at("启动 rank1/headless 节点"), at("rank1/headless 节点已启动"));
  EXPECT_LT(at("rank1/headless 节点已启动"), at("启动 rank0/API 节点"));
  EXPECT_LT(at("启动 rank0/API 节点"), at("rank0/API 节点已启动"));
  EXPECT_LT(at("rank0/API 节点已启动"), static_cast<std::ptrdiff_t>(log.size()));
  // The Host's progress was read while the deploys ran.
  EXPECT_GE(w.sim.count({.method = "GET", .path = "/devices/*/services/progress"}), 2u);
  for (const auto& p : w.sim.requests({.method = "GET", .path = "/devices/*/services/progress"})) {
    EXPECT_EQ(p.rawQuery, "serviceId=velkar-tp2-model");
  }
}

// Arguments are checked before the first request and before the record is marked, so a refusal
// leaves both the Host and the record untouched.
TEST_F(PairServices, RefusesBadArgumentsBeforeSendingAnything) {
  struct Case {
    const char* name;
    std::size_t deviceCount;
    std::string cacheDir;
    // Empty means that an error is expected but its text is not compared. It also selects the call
    // with 99 sequences below.
    std::string error;
  };
  // The NUL case passes its length of 6 explicitly, because a plain literal would end at the NUL
  // and become the valid name "cold".
  std::vector<Case> cases = {
      {"one device", 1, kCacheDir, "启动模型服务需要两台Obrin"},
      {"three devices", 3, kCacheDir, "启动模型服务需要两台Obrin"},
      {"empty directory", 2, "", "运行缓存目录无效"},
      {"with a slash", 2, "cold/" + std::string(8, 'a'), "运行缓存目录无效"},
      {"with a backslash", 2, "cold\\a", "运行缓存目录无效"},
      {"with a line feed", 2, "cold\na", "运行缓存目录无效"},
      {"with a carriage return", 2, "cold\ra", "运行缓存目录无效"},
      {"with a NUL", 2, std::string("cold\0a", 6), "运行缓存目录无效"},
      {"dot dot", 2, "..", "运行缓存目录无效"},
      {"invalid settings", 2, kCacheDir, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fetching devices in SetUp already sent requests, so the log is emptied to make the zero
    // count below speak for this case alone.
    w.sim.clearRequests();
    std::vector<Device> ds(devices.begin(), devices.end());
    // A count of 1 drops rank 1, 2 changes nothing, and 3 appends a second copy of rank 0's
    // device.
    ds.resize(c.deviceCount, devices[0]);
    Status st = c.error.empty()
                    ? PipelineTestPeer(*w.pipeline).startPairServices(Context(), kRecord, w.user, 99, kContext, ds, c.cacheDir)
                    : PipelineTestPeer(*w.pipeline).startPairServices(Context(), kRecord, w.user, kSeqs, kContext, ds, c.cacheDir);
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(w.sim.count(), 0u);
    // Checked after every case on the same record, so a mark left by any refused call would show
    // up.
    EXPECT_TRUE(record().ServiceSerialNumbers.empty());
  }
}

// The Host's own reason wins, with the service id replaced by the public name, and rank 0 is never
// sent. B stays listed although its deploy failed, because a device is marked before its deploy
// request goes out.
TEST_F(PairServices, FailedRankOneStopsThePlanWithTheHostsReason) {
  w.sim.failNextDeploy(w.b, "container velkar-tp2-model exited with code 1", "pulling");
  auto st = start(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rank1/headless 启动失败: container Velkar 未审查版 exited with code 1");
  EXPECT_EQ(w.sim.count({.method = "POST", .path = "/devices/*/services/deploy"}), 1u);
  EXPECT_EQ(record().ServiceSerialNumbers, std::vector<std::string>{w.b});
}

// With a phase figure of 0 the overall progress of 40 is used in its place, and a blank stage or
// message falls back to the starting stage and the step's own text.
TEST_F(PairServices, ProgressOfEachRankFillsItsBand) {
  // The Host reports 40 % without a phase figure, stage or message.
  w.sim.script({.method = "GET", .path = "/devices/*/services/progress", .times = Rule::kAlways, .status = 200,
                .body = R"({"serviceId":"velkar-tp2-model","stage":" ","message":"","progress":40,"phaseProgress":0})"});
  // Each rank's deploy is held separately, so the test can inspect the record in the middle of
  // rank 1 and again in the middle of rank 0.
  w.sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.b, .action = Action::hold});
  w.sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.a, .action = Action::hold});
  auto run = std::async(std::launch::async, [&] { return start(Context()); });

  ASSERT_TRUE(waitUntil([&] { return record().PhaseProgress == 40; }));
  auto r = record();
  EXPECT_EQ(r.Stage, RecordStage::starting);
  EXPECT_EQ(r.Message, "rank1/headless：启动 rank1/headless 节点");
  // Integer arithmetic: 40 * 13 / 100 is 5, so rank 1 shows 69 within its band of 64 to 77.
  EXPECT_EQ(r.Progress, 64 + 40 * 13 / 100);

  w.sim.releaseHeld();
  // Waits on the overall figure, since PhaseProgress may still be the 40 left by rank 1. Only rank
  // 0's band can give 77 + 5 = 82.
  ASSERT_TRUE(waitUntil([&] { return record().Progress == 77 + 40 * 13 / 100; }));
  r = record();
  EXPECT_EQ(r.Progress, 82);
  EXPECT_EQ(r.PhaseProgress, 40);
  EXPECT_EQ(r.Message, "rank0/API：启动 rank0/API 节点");
  w.sim.releaseHeld();
  ASSERT_TRUE(run.get());
  EXPECT_EQ(record().Progress, 90);
  // One read per second while a deploy runs.
  for (auto d : w.clock.sleeps()) EXPECT_EQ(d, 1s);
}

// Progress is read on the ticks of a 1-second ticker, also when a read takes
// most of a second; a tick that comes while a read runs is skipped.
TEST(DeployProgress, ReadsStartOnTicksAndTicksDuringAReadAreSkipped) {
  // A deploy that outlasts the test.
  hostsim::HostSim sim(hostsim::Options{.deployStageTime = 60s});
  ASSERT_TRUE(sim.start()) << sim.error();
  testing::TempDir dir;
  testing::SimulatedClock clock;
  HostApi host(sim.baseURL(), clock);
  RecordStore store(dir.path() + "/deployments.json", clock);
  TokenLock artifactLock;
  RuntimeArtifacts artifacts(host, artifactLock, clock);
  DeviceInventory devices(host);
  WorkerRegistry workers;
  // Built from the objects above, so it is declared last and destroyed first.
  Pipeline pipeline(host, store, devices, artifacts, workers, clock);
  const std::string user(hostsim::kDefaultUser), serial(hostsim::kThorB);

  // Every progress read waits until released.
  sim.script({.method = "GET", .path = "/devices/*/services/progress", .times = Rule::kAlways, .action = Action::hold});
  // Counts reads that reached the Host, including one still held. Reads that were answered are
  // counted by handled.
  auto reads = [&] { return sim.count({.method = "GET", .path = "/devices/*/services/progress"}); };
  // Atomic because the progress callback raises it off the test thread while the test polls it.
  std::atomic<int> handled{0};
  DeployServiceRequest request;
  request.Compose = "services: {}\n";
  WithCancel wc = withCancel(Context());
  auto run = std::async(std::launch::async, [&] {
    return PipelineTestPeer(pipeline).deployServiceWithProgress(wc.ctx, serial, user,
                                              [&](const HostServiceDeployStatus&) { ++handled; }, request);
  });
  // A future from std::async blocks in its destructor until the task ends. This object is declared
  // after run and so destroyed before it, which cancels the deploy first when an ASSERT returns
  // early. On the normal path cancel is simply called a second time.
  struct CancelOnExit {
    const CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{wc.cancel};
  // The ticker must be asleep before the clock first moves. Otherwise its first tick would be
  // counted from a later time and every step below would shift.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  // The deploy is under way at the Host, so its progress reads answer.
  ASSERT_TRUE(waitUntil([&] { return sim.serviceDirectoryExists(serial, std::string(kRankServiceID)); }));

  // Each step moves the clock, then waits for what the step must bring: the
  // ticker asleep toward its next tick, and the reads begun so far, held.
  struct Step {
    // Relative to the step before; the times t in the table are the running sums.
    std::chrono::milliseconds advance;
    std::size_t sleepCalls;  // of the ticker, one per tick and one at its start
    std::size_t reads;
    bool releaseRead;  // the read in flight then answers
  };
  // sleepCalls and reads are running totals. At t = 3.0 the ticker count rises from 3 to 4 while
  // reads stays at 2, which is the skipped tick. Read 2 begins at 2.0, only 0.3 s after read 1
  // ended, which shows that reads follow the ticks and not a pause counted from the end of the
  // last read.
  const Step steps[] = {
      {1000ms, 2, 1, false},  // t = 1.0: tick 1, read 1 begins
      {700ms, 2, 1, true},    // t = 1.7: read 1 ends
      {300ms, 3, 2, false},   // t = 2.0: tick 2, read 2 begins at once
      {1000ms, 4, 2, false},  // t = 3.0: tick 3 comes during read 2: skipped
      {500ms, 4, 2, true},    // t = 3.5: read 2 ends
      {500ms, 5, 3, true},    // t = 4.0: tick 4, read 3 begins; it ends
      {1000ms, 6, 4, true},   // t = 5.0: tick 5, read 4
  };
  int released = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.advance.count()) + " ms later");
    clock.advance(step.advance);
    // Waiting for the ticker first means the tick has passed before the reads are counted, which
    // matters where no new read is expected.
    ASSERT_TRUE(clock.waitForSleepCalls(step.sleepCalls));
    // One waiting request shows that the newest read is held at the Host, so a release in this
    // step has something to answer.
    ASSERT_TRUE(waitUntil([&] { return reads() == step.reads && sim.waiting() == 1; }))
        << reads() << " reads, " << sim.waiting() << " waiting";
    if (step.releaseRead) {
      sim.releaseHeld();
      ++released;
      // The answer must be handled before the clock moves again, or the next tick could still find
      // the read running and be skipped.
      ASSERT_TRUE(waitUntil([&] { return handled == released; }));
    }
  }
  // The simulated deploy stages last 60 s, so the call would not end by itself; cancelling is what
  // makes run.get() return.
  wc.cancel();
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::canceled));
  // Cancelling starts no closing read: the total is still that of the last step.
  EXPECT_EQ(reads(), 4u);
}

// When the Host does send a stage, message and phase figure, they are used: the stage goes through
// StageWord, and the message is trimmed, given the public name and prefixed with the rank.
TEST_F(PairServices, HostStageAndMessageShownInPublicWords) {
  w.sim.script({.method = "GET", .path = "/devices/*/services/progress", .times = Rule::kAlways, .status = 200,
                .body = R"({"stage":"pulling","message":" pulling velkar-tp2-model ","progress":10,"phaseProgress":70})"});
  w.sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.b, .action = Action::hold});
  auto run = std::async(std::launch::async, [&] { return start(Context()); });
  ASSERT_TRUE(waitUntil([&] { return record().PhaseProgress == 70; }));
  auto r = record();
  EXPECT_EQ(r.Stage, StageWord::hostPhase("pulling"));
  EXPECT_EQ(r.Message, "rank1/headless：pulling Velkar 未审查版");
  // The phase figure outranks the overall one: 70 * 13 / 100 is 9, giving 73. The overall 10 would
  // have given 65.
  EXPECT_EQ(r.Progress, 64 + 70 * 13 / 100);
  w.sim.releaseHeld();
  ASSERT_TRUE(run.get());
}

TEST_F(PairServices, CancelDuringADeployReturnsAtOnce) {
  w.sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.b, .action = Action::hold});
  WithCancel wc = withCancel(Context());
  auto run = std::async(std::launch::async, [&] { return start(wc.ctx); });
  // One waiting request means rank 1's deploy has reached the Host, so the cancel lands during the
  // deploy and not before it.
  ASSERT_TRUE(waitUntil([&] { return w.sim.waiting() == 1; }));
  // Measured on the real clock, because the simulated one says nothing about how long a thread was
  // blocked.
  auto cancelled = std::chrono::steady_clock::now();
  wc.cancel();
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  auto st = run.get();
  ASSERT_FALSE(st);
  // The rank's prefix is added to the text only; the code stays canceled, so callers can still
  // tell a cancel from a failure.
  EXPECT_TRUE(st.error().is(Code::canceled));
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("rank1/headless 启动失败: "));
  EXPECT_EQ(w.sim.count({.method = "POST", .path = "/devices/*/services/deploy", .serial = w.a}), 0u);
}

// The choice runs in order: a non-blank Host error, unless its start time places it in an earlier
// attempt; then the deploy error; then a general text. Whichever is chosen has internal names
// replaced by the public one.
TEST_F(PairServices, FailureDetailPrefersTheHostsErrorOfThisAttempt) {
  // The start of the attempt under test; it hides the fixture's start() within this test.
  const Time start = w.clock.now();
  const std::int64_t t = start.unixSeconds();
  struct Case {
    const char* name;
    std::optional<Rule> progress;
    std::optional<Error> deployError;
    std::string want;
  };
  // startedAt is in Unix seconds, and 0 stands for no start time, which does not disqualify the
  // error. An error from 30 s before the attempt still counts, one from 600 s before does not.
  auto answer = [](std::string error, std::int64_t startedAt) {
    return Rule{.method = "GET", .path = "/devices/*/services/progress", .status = 200,
                .body = nlohmann::json{{"error", error}, {"startedAt", startedAt}}.dump()};
  };
  std::vector<Case> cases = {
      {"Host error, no start time", answer("image velkar-tp2-model missing", 0), Error("deploy 500"),
       "image Velkar 未审查版 missing"},
      {"Host error of this attempt", answer("oom", t - 10), Error("deploy 500"), "oom"},
      {"Host error 30 s earlier still counts", answer("oom", t - 30), Error("deploy 500"), "oom"},
      {"Host error of an earlier attempt", answer("old failure", t - 600), Error("deploy velkar-uncensored 500"),
       "deploy Velkar 未审查版 500"},
      {"blank Host error", answer("  ", t), Error("deploy 500"), "deploy 500"},
      {"progress unreadable", Rule{.method = "GET", .path = "/devices/*/services/progress", .status = 500},
       Error("deploy 500"), "deploy 500"},
      {"nothing known", answer("", 0), std::nullopt, "模型服务启动失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops whatever rule the previous case left, so each case sees only its own answer.
    w.sim.clearScripts();
    if (c.progress) w.sim.script(*c.progress);
    EXPECT_EQ(PipelineTestPeer(*w.pipeline).serviceFailureDetail(w.a, w.user, start, c.deployError), c.want);
  }
}

// Marking is idempotent and keeps the order of first marks: B, B, A is stored as B, A.
TEST_F(PairServices, MarkingADeploymentPersistsOnceAndRefusesEndedRecords) {
  ASSERT_TRUE(PipelineTestPeer(*w.pipeline).markServiceDeployment(kRecord, w.b));
  ASSERT_TRUE(PipelineTestPeer(*w.pipeline).markServiceDeployment(kRecord, w.b));
  ASSERT_TRUE(PipelineTestPeer(*w.pipeline).markServiceDeployment(kRecord, w.a));
  EXPECT_EQ(record().ServiceSerialNumbers, (std::vector<std::string>{w.b, w.a}));
  // Written to the file before any deploy is sent.
  RecordStore reread(w.store->dataPath(), w.clock);
  // A second store loaded from the same path sees only what is on disk, so this proves the mark
  // was written and not just kept in memory.
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get(kRecord)->ServiceSerialNumbers, (std::vector<std::string>{w.b, w.a}));

  for (auto status : {RecordStatus::canceled, RecordStatus::succeeded, RecordStatus::failed, RecordStatus::stopped}) {
    SCOPED_TRACE(status);
    // Puts the same id again with the next status, starting each round with an empty list of
    // services.
    addRecord("ended", status);
    auto st = PipelineTestPeer(*w.pipeline).markServiceDeployment("ended", w.a);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(Code::canceled));
    EXPECT_TRUE(record("ended").ServiceSerialNumbers.empty());
  }
  // A record that does not exist gives the same canceled code as an ended one.
  auto missing = PipelineTestPeer(*w.pipeline).markServiceDeployment("missing", w.a);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Code::canceled));
}

TEST_F(PairServices, MarkingADeploymentThatCannotBeWrittenLeavesTheRecordAsItWas) {
  // A directory where the record file should go makes every write fail.
  std::filesystem::remove(w.store->dataPath());
  std::filesystem::create_directory(w.store->dataPath());
  auto st = PipelineTestPeer(*w.pipeline).markServiceDeployment(kRecord, w.b);
  ASSERT_FALSE(st);
  // A write failure must not look like a cancel, which is what an ended or missing record gives.
  EXPECT_FALSE(st.error().isContextEnd());
  // The store's own copy is unchanged too, so memory and file do not drift apart after a failed
  // write.
  EXPECT_TRUE(record().ServiceSerialNumbers.empty());
}

// A healthy flag alone is not enough: the probe's body is itself JSON inside a string, and its
// data list must contain the served model's id, at any position. Every other answer, even a 503,
// leads to another probe.
TEST_F(PairServices, HealthWaitsForTheServedModel) {
  const std::string probe = "/devices/*/services/health";
  // Healthy, but another model; then not healthy; then an unreadable body.
  w.sim.script({.method = "POST", .path = probe, .status = 200,
                .body = R"({"healthy":true,"statusCode":200,"body":"{\"data\":[{\"id\":\"other\"}]}"})"});
  w.sim.script({.method = "POST", .path = probe, .status = 200, .body = R"({"healthy":false,"error":"refused"})"});
  w.sim.script({.method = "POST", .path = probe, .status = 200, .body = R"({"healthy":true,"body":"not json"})"});
  w.sim.script({.method = "POST", .path = probe, .status = 503});
  w.sim.script({.method = "POST", .path = probe, .status = 200,
                .body = R"({"healthy":true,"body":"{\"object\":\"list\",\"data\":[{\"id\":\"x\"},{\"id\":\"velkar-uncensored\"}]}"})"});
  ASSERT_TRUE(PipelineTestPeer(*w.pipeline).waitHealthy(Context(), w.a, w.user));
  auto probes = w.sim.requests({.method = "POST", .path = probe});
  ASSERT_EQ(probes.size(), 5u);
  EXPECT_EQ(probes[0].serial, w.a);
  // The extra parentheses keep the preprocessor from splitting the braces at their commas.
  EXPECT_EQ(probes[0].json(), (nlohmann::json{{"port", 19038}, {"path", "/v1/models"}}));
  auto sleeps = w.clock.sleeps();
  // Five probes have four pauses between them, with none before the first or after the last.
  EXPECT_EQ(sleeps, std::vector<std::chrono::nanoseconds>(4, 2s));
}

// The result is the context's error. The last probe is named only if the probe call itself failed;
// an answer of healthy false is an ordinary "not yet" and adds nothing.
TEST_F(PairServices, HealthWaitEndsWithTheContextAndNamesAFailedLastProbe) {
  struct Case {
    const char* name;
    Rule rule;
    std::string want;
  };
  std::vector<Case> cases = {
      {"last probe failed",
       {.method = "POST", .path = "/devices/*/services/health", .times = Rule::kAlways, .status = 502,
        .body = R"({"detail":"device offline"})"},
       "context canceled (last probe: device offline)"},
      {"last probe answered unhealthy",
       {.method = "POST", .path = "/devices/*/services/health", .times = Rule::kAlways, .status = 200,
        .body = R"({"healthy":false})"},
       "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.sim.clearScripts();
    w.sim.clearRequests();
    w.sim.script(c.rule);
    WithCancel wc = withCancel(Context());
    auto run = std::async(std::launch::async, [&] { return PipelineTestPeer(*w.pipeline).waitHealthy(wc.ctx, w.a, w.user); });
    // A second probe shows that the first has been answered, so there is a last result to report
    // when the cancel comes.
    ASSERT_TRUE(waitUntil([&] { return w.sim.count({.path = "/devices/*/services/health"}) >= 2; }));
    wc.cancel();
    ASSERT_EQ(run.wait_for(1s), std::future_status::ready);
    auto st = run.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(st.error().is(Code::canceled));
  }
}

TEST_F(PairServices, HealthyAfterARealDeploy) {
  ASSERT_TRUE(start(Context()));
  EXPECT_TRUE(PipelineTestPeer(*w.pipeline).waitHealthy(Context(), w.a, w.user));
  // Rank 1 is headless and answers no probe.
  ScopedContext brief(withTimeout(Context(), 300ms));
  // A timeout must surface as deadline, distinct from the canceled code of an explicit cancel.
  auto st = PipelineTestPeer(*w.pipeline).waitHealthy(brief.ctx(), w.b, w.user);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::deadline));
}

// Reuses the fixture so that the stopping tests appear as a suite of their own.
class Stopping : public PairServices {};

// A stop request that fails is not yet a failure. One status read then decides: if nothing of the
// package is left, the stop counts as done; otherwise the stop's error is returned, with the
// status read's error appended when that failed too.
TEST_F(Stopping, StopServicesDecidesByWhatStillRuns) {
  const std::string stop = "/devices/*/process/stop";
  const std::string status = "/devices/*/process/status";
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    // Runs after the clearing stop, so what it places on the device is still there for the stop
    // under test.
    std::function<void()> setUp;
    std::string error;  // "" success
    std::size_t statusReads;
  };
  // The Ollama case is recognised by its pkgId, since its name and model do not match the package.
  std::vector<Case> cases = {
      {"stop answered", {}, nullptr, "", 0},
      {"stop failed, nothing runs any more", {{.method = "POST", .path = stop, .status = 504, .body = R"({"detail":"agent timeout"})"}},
       nullptr, "", 1},
      {"stop failed, service still holds memory", {{.method = "POST", .path = stop, .status = 504, .body = R"({"detail":"agent timeout"})"}},
       [&] { w.sim.addService(w.a, "velkar-tp2-model", 1 << 30); }, "agent timeout", 1},
      {"stop failed, an Ollama process of the package runs",
       {{.method = "POST", .path = stop, .status = 500, .body = R"({"detail":"busy"})"}},
       [&] { w.sim.addOllamaProcess(w.a, {.pkgId = "velkar-tp2-model", .name = "x", .model = "m", .memoryUsage = 1}); },
       "busy", 1},
      {"stop and status read failed",
       {{.method = "POST", .path = stop, .status = 500, .body = R"({"detail":"busy"})"},
        {.method = "GET", .path = status, .status = 502, .body = R"({"detail":"device offline"})"}},
       nullptr, "busy; 停止后状态复查失败: device offline", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a device where nothing of the package runs.
    w.sim.clearScripts();
    // Must come before the case's rules are scripted, or this stop would use up the failure meant
    // for the one under test.
    ASSERT_TRUE(PipelineTestPeer(*w.pipeline).stopServices(Context(), w.a, w.user, {"velkar-tp2-model"}));
    w.sim.clearRequests();
    for (const auto& r : c.rules) w.sim.script(r);
    if (c.setUp) c.setUp();
    // The ids are sent to the Host exactly as given, but the check of what still runs has to match
    // the padded id to the real one, and the blank one must match nothing.
    auto st = PipelineTestPeer(*w.pipeline).stopServices(Context(), w.a, w.user, {" velkar-tp2-model ", "  "});
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(w.sim.count({.method = "GET", .path = status}), c.statusReads);
    auto stops = w.sim.requests({.method = "POST", .path = stop});
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].json()["packageIds"], (nlohmann::json{" velkar-tp2-model ", "  "}));
  }
}

// Every listed device is tried even after a failure, and the errors are joined in list order, each
// prefixed with its serial.
TEST_F(Stopping, StopPairGoesDeviceByDeviceAndReportsEveryFailure) {
  ASSERT_TRUE(start(Context()));
  // Empty list: nothing sent.
  w.sim.clearRequests();
  ASSERT_TRUE(PipelineTestPeer(*w.pipeline).stopPair(Context(), w.user, {}));
  EXPECT_EQ(w.sim.count(), 0u);

  // A blank entry is skipped.
  ASSERT_TRUE(PipelineTestPeer(*w.pipeline).stopPair(Context(), w.user, {"  ", w.b}));
  auto stops = w.sim.requests({.method = "POST", .path = "/devices/*/process/stop"});
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].serial, w.b);
  EXPECT_EQ(stops[0].json(), (nlohmann::json{{"packageIds", {"velkar-tp2-model"}}}));
  EXPECT_FALSE(w.sim.serviceRunning(w.b, "velkar-tp2-model"));
  // A keeps running, which the next part relies on: when its stop fails, the status read finds the
  // service and the error stands.
  EXPECT_TRUE(w.sim.serviceRunning(w.a, "velkar-tp2-model"));

  // The first device fails for good, the second is still stopped.
  w.sim.clearRequests();
  w.sim.script({.method = "POST", .path = "/devices/*/process/stop", .serial = w.a, .status = 500,
                .body = R"({"detail":"agent busy"})"});
  auto st = PipelineTestPeer(*w.pipeline).stopPair(Context(), w.user, {w.a, w.b});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), w.a + ": agent busy");
  auto order = w.sim.requests({.method = "POST", .path = "/devices/*/process/stop"});
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].serial, w.a);
  EXPECT_EQ(order[1].serial, w.b);

  // Both fail: joined in order.
  w.sim.addService(w.b, "velkar-tp2-model", 1 << 30);
  // No serial is given, so the two uses cover one stop for each device.
  w.sim.script({.method = "POST", .path = "/devices/*/process/stop", .times = 2, .status = 500,
                .body = R"({"detail":"agent busy"})"});
  st = PipelineTestPeer(*w.pipeline).stopPair(Context(), w.user, {w.a, w.b});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), w.a + ": agent busy; " + w.b + ": agent busy");
}

}  // namespace
}  // namespace vz
