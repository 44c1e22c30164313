// The model service on a device: deploy with progress, health, stop and
// delete.
#include <gmock/gmock.h>

#include <atomic>
#include <optional>

#include "sim_fixture.h"

namespace vz::hostsim::test {
namespace {

using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;

// Exercises the life of the model service on simulated devices: deploy, progress, health probe,
// stop, delete and failure. A deploy request blocks until the service is up or has failed, so
// tests that look inside it send it from a second thread and poll progress from the main one.
// DeployTest lengthens the stages to make that window wide enough; the other tests use faster
// options and look only at the state after the answer. HTTP answers are checked against the
// simulator's own view of running services and directories.
const std::string kProgress = "/services/progress?serviceId=velkar-tp2-model";

// Fixture for tests that must act while a deploy is still running.
class DeployTest : public SimTest {
 protected:
  // Static because it is called to build the argument of the base constructor, before the fixture
  // object exists.
  static Options stages() {
    Options o = fastOptions();
    // Long enough for polls about 30 ms apart to see a stage several times.
    o.deployStageTime = 400ms;
    return o;
  }
  DeployTest() : SimTest(stages()) {}

  // Deploys rank on device and waits for the answer.
  Reply deploy(const std::string& serial, int rank) {
    return post("/devices/" + serial + "/services/deploy", deployBody(rank));
  }

  // Asks the Host to probe the API port on the device. The HTTP status tells whether the probe was
  // carried out; the service's state is in "healthy".
  Reply probe(const std::string& serial) {
    return post("/devices/" + serial + "/services/health", {{"port", 19038}, {"path", "/v1/models"}});
  }

  // The served model IDs in a healthy probe's body.
  static std::vector<std::string> servedModels(const Reply& r) {
    std::vector<std::string> ids;
    // The model API's reply is a string inside the Host's JSON and needs a second parse. With
    // exceptions off, bad text gives a value that is not an object, so the result is an empty list
    // and not a throw.
    Json body = Json::parse(r.json.value("body", ""), nullptr, false);
    if (body.is_object() && body["data"].is_array()) {
      for (const auto& m : body["data"]) ids.push_back(m.value("id", ""));
    }
    return ids;
  }
};

TEST_F(DeployTest, DeployBlocksWhileProgressMovesThroughTheStages) {
  // Baseline before any deploy: the probe itself works, the service refuses, and no progress
  // record exists.
  Reply before = probe(kA);
  ASSERT_EQ(before.status, 200);
  EXPECT_FALSE(before.json["healthy"].get<bool>());
  EXPECT_THAT(before.json["error"].get<std::string>(), HasSubstr("connection refused"));
  EXPECT_EQ(get("/devices/" + kA + kProgress).status, 404);

  // answeredAt and answer are plain variables. The thread writes them before it sets this flag,
  // and the main thread reads them only after join, so they need no lock.
  std::atomic<bool> answered{false};
  Steady::time_point answeredAt;
  Reply answer;
  // The blocking request gets a client of its own, with a timeout well above the expected deploy
  // time, and leaves the fixture's calls free for polling.
  HttpClient deployClient(60s);
  std::thread caller([&] {
    // Built by hand because it bypasses post(), so the content type and the user header must be
    // set here.
    HttpRequest req{.method = "POST",
                    .url = sim().url("/devices/" + kA + "/services/deploy"),
                    .headers = {{"Content-Type", "application/json"}, {"X-QX-User-ID", kUser}},
                    .body = deployBody(0).dump()};
    auto res = deployClient.send(Context::background(), req);
    answeredAt = Steady::now();
    if (res) {
      answer.status = res->status;
      answer.json = Json::parse(res->body, nullptr, false);
    }
    answered = true;
  });

  // Follow the progress until the deploy has answered. The deploy cannot
  // have answered before a poll sent earlier than it saw "deploying".
  std::vector<std::string> stages;
  std::optional<Steady::time_point> lastDeployingSent;
  // Bounds the loop if the deploy never answers; join then still waits for the request to end.
  auto end = Steady::now() + 30s;
  while (!answered && Steady::now() < end) {
    // Taken before both calls. The instant before sending is the one that surely precedes a
    // "deploying" answer, which the comparison with answeredAt relies on.
    Steady::time_point sent = Steady::now();
    // The probe goes first: when the progress read after it still says
    // "deploying", the probe was answered while the deploy was running.
    Reply health = probe(kA);
    Reply r = get("/devices/" + kA + kProgress);
    if (r.status == 200) {
      EXPECT_EQ(r.json["serviceId"], kService);
      EXPECT_GT(r.json["startedAt"].get<std::int64_t>(), 1700000000);
      EXPECT_FALSE(r.json.value("message", "").empty());
      if (r.json["status"] == "deploying") {
        lastDeployingSent = sent;
        // phaseProgress is left out at the very start of a stage, when it is 0.
        EXPECT_LT(r.json.value("phaseProgress", 0), 100);
        EXPECT_GE(r.json.value("phaseProgress", 0), 0);
        EXPECT_LT(r.json["progress"].get<int>(), 100);
        EXPECT_FALSE(health.json["healthy"].get<bool>()) << "healthy before the deploy finished";
      }
      // Keeps a stage only when it changes, so preparing, preparing, pulling is stored as two
      // entries.
      if (stages.empty() || stages.back() != r.json["stage"].get<std::string>()) {
        stages.push_back(r.json["stage"]);
      }
    }
    std::this_thread::sleep_for(30ms);
  }
  caller.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answer.status, 200);
  // Guards the dereference below, and fails the test if polling missed the deploy, as nothing
  // would then be proved about blocking.
  ASSERT_TRUE(lastDeployingSent.has_value()) << "never saw the deploy in progress";
  EXPECT_GT(answeredAt, *lastDeployingSent);
  // The stages come in order.
  const std::vector<std::string> order = {"preparing", "pulling", "starting", "completed"};
  // Each search starts at the last match, so a stage missed between polls is accepted but a step
  // back is not. After preparing and starting, at is 2; a later pulling, at index 1, is no longer
  // found and fails.
  std::size_t at = 0;
  for (const auto& s : stages) {
    auto it = std::find(order.begin() + static_cast<long>(at), order.end(), s);
    ASSERT_NE(it, order.end()) << "stage " << s << " out of order";
    at = static_cast<std::size_t>(it - order.begin());
  }

  Reply done = get("/devices/" + kA + kProgress);
  EXPECT_EQ(done.json["stage"], "completed");
  EXPECT_EQ(done.json["status"], "succeeded");
  EXPECT_EQ(done.json["progress"], 100);
  EXPECT_EQ(done.json["phaseProgress"], 100);
  // Equality is allowed, as a short deploy can start and finish on the same tick of the clock.
  EXPECT_GE(done.json["finishedAt"].get<std::int64_t>(), done.json["startedAt"].get<std::int64_t>());
  EXPECT_FALSE(done.json.contains("error"));

  Reply healthy = probe(kA);
  EXPECT_TRUE(healthy.json["healthy"].get<bool>()) << healthy.body;
  EXPECT_EQ(healthy.json["statusCode"], 200);
  EXPECT_THAT(servedModels(healthy), ::testing::ElementsAre("velkar-uncensored"));

  Reply status = get("/devices/" + kA + "/process/status");
  EXPECT_EQ(status.json["services"][kService]["memoryUsage"], 120259084288);
  Reply res = get("/devices/" + kA + "/resources");
  // The device's use is a 6 GiB base plus the service's share. 120259084288 bytes are 112 GiB, so
  // 118 GiB in total.
  EXPECT_EQ(res.json["memoryUsedBytes"].get<std::uint64_t>(), 6 * kGiB + 120259084288);
  Reply disk = get("/devices/" + kA + "/services/" + kService + "/resources");
  ASSERT_EQ(disk.status, 200);
  // The extra parentheses keep the commas in the braces from being read as macro arguments.
  EXPECT_EQ(keys(disk.json), (std::set<std::string>{"diskUsageBytes", "reclaimableBytes", "estimated"}));
  EXPECT_GT(disk.json["diskUsageBytes"].get<std::int64_t>(), 0);
}

using QuickDeployTest = SimTest;

// Rank 1 is running and still fails the probe, so a failed probe does not mean that the service is
// down. On rank 0 the port counts too: 8000 is refused where 19038 answers.
TEST_F(QuickDeployTest, OnlyTheApiRankAnswersTheProbe) {
  ASSERT_EQ(post("/devices/" + kB + "/services/deploy", deployBody(1)).status, 200);
  Reply rank1 = post("/devices/" + kB + "/services/health", {{"port", 19038}, {"path", "/v1/models"}});
  EXPECT_FALSE(rank1.json["healthy"].get<bool>());
  EXPECT_TRUE(sim().serviceRunning(kB, kService));

  ASSERT_EQ(post("/devices/" + kA + "/services/deploy", deployBody(0)).status, 200);
  Reply rank0 = post("/devices/" + kA + "/services/health", {{"port", 19038}, {"path", "/v1/models"}});
  EXPECT_TRUE(rank0.json["healthy"].get<bool>());
  Reply otherPort = post("/devices/" + kA + "/services/health", {{"port", 8000}, {"path", "/v1/models"}});
  EXPECT_FALSE(otherPort.json["healthy"].get<bool>());
}

// Fixture in which a deployed model does not become healthy within the test.
class HealthDelayTest : public SimTest {
 protected:
  static Options loadingForever() {
    Options o = fastOptions();
    // An hour outlasts the test, so no timing can let the API turn healthy.
    o.healthDelay = std::chrono::hours(1);
    return o;
  }
  HealthDelayTest() : SimTest(loadingForever()) {}
};

TEST_F(HealthDelayTest, ApiIsNotHealthyWhileTheModelLoads) {
  ASSERT_EQ(post("/devices/" + kA + "/services/deploy", deployBody(0)).status, 200);
  EXPECT_TRUE(sim().serviceRunning(kA, kService));
  // Completion and health are separate: the deploy has ended while health still reads "starting".
  // A caller that needs the API must go on probing.
  Reply progress = get("/devices/" + kA + kProgress);
  EXPECT_EQ(progress.json["stage"], "completed");
  EXPECT_EQ(progress.json["health"], "starting");
  Reply probe = post("/devices/" + kA + "/services/health", {{"port", 19038}, {"path", "/v1/models"}});
  EXPECT_FALSE(probe.json["healthy"].get<bool>()) << probe.body;
  EXPECT_TRUE(probe.json.contains("error"));
}

TEST_F(QuickDeployTest, StopEndsTheServiceButKeepsItsFiles) {
  ASSERT_EQ(post("/devices/" + kA + "/services/deploy", deployBody(0)).status, 200);
  // packageIds takes service IDs, here the one deployed above.
  Reply stop = post("/devices/" + kA + "/process/stop", {{"packageIds", {kService}}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(get("/devices/" + kA + "/process/status").json["services"], Json::object());
  EXPECT_FALSE(sim().serviceRunning(kA, kService));
  EXPECT_TRUE(sim().serviceDirectoryExists(kA, kService));
  EXPECT_FALSE(post("/devices/" + kA + "/services/health", {{"port", 19038}, {"path", "/v1/models"}})
                   .json["healthy"]
                   .get<bool>());
  // Back to the 6 GiB base: the service's memory is released, while its directory and disk figures
  // remain.
  EXPECT_EQ(get("/devices/" + kA + "/resources").json["memoryUsedBytes"].get<std::uint64_t>(), 6 * kGiB);
  EXPECT_EQ(get("/devices/" + kA + "/services/" + kService + "/resources").status, 200);
  // Deployed again from its files, it runs again.
  ASSERT_EQ(post("/devices/" + kA + "/services/deploy", deployBody(0)).status, 200);
  EXPECT_TRUE(sim().serviceRunning(kA, kService));
}

TEST_F(QuickDeployTest, DeleteRemovesTheServiceAndARepeatFindsNoDirectory) {
  ASSERT_EQ(post("/devices/" + kA + "/services/deploy", deployBody(0)).status, 200);
  Reply first = call("DELETE", "/devices/" + kA + "/services/" + kService);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(sim().serviceDirectoryExists(kA, kService));
  EXPECT_EQ(get("/devices/" + kA + "/process/status").json["services"], Json::object());

  // The second delete is told apart by 404 and its detail, so a caller can treat it as already
  // done. Disk figures and progress go with the directory.
  Reply second = call("DELETE", "/devices/" + kA + "/services/" + kService);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.json, Json({{"detail", "service directory not found"}}));
  EXPECT_EQ(get("/devices/" + kA + "/services/" + kService + "/resources").status, 404);
  EXPECT_EQ(get("/devices/" + kA + kProgress).status, 404);
}

TEST_F(QuickDeployTest, ScriptedDeployFailureShowsInProgressAndAnswer) {
  // The last argument names the stage in which the deploy breaks off.
  sim().failNextDeploy(kB, "container model exited with code 1", "starting");
  Reply r = post("/devices/" + kB + "/services/deploy", deployBody(1));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json, Json({{"detail", "container model exited with code 1"}}));
  Reply p = get("/devices/" + kB + kProgress);
  EXPECT_EQ(p.json["stage"], "failed");
  EXPECT_EQ(p.json["status"], "failed");
  EXPECT_EQ(p.json["error"], "container model exited with code 1");
  // "stage" now reads "failed", so this number is what still tells where it stopped: preparing 1,
  // pulling 2, starting 3.
  EXPECT_EQ(p.json["current"], 3);  // it failed in the third stage, "starting"
  EXPECT_GT(p.json["startedAt"].get<std::int64_t>(), 0);
  EXPECT_FALSE(sim().serviceRunning(kB, kService));
  // Only the next deploy fails.
  EXPECT_EQ(post("/devices/" + kB + "/services/deploy", deployBody(1)).status, 200);
}

TEST_F(DeployTest, StopDuringADeployFailsIt) {
  // Filled by the thread and read only after join. Capturing it by reference requires the thread
  // to end before this function does.
  std::optional<Reply> answer;
  std::thread caller([&] { answer = deploy(kA, 0); });
  // Waits for a progress record, which shows that the deploy has begun; a stop sent earlier might
  // find nothing to end.
  pollUntil("/devices/" + kA + kProgress, [](const Reply& r) { return r.status == 200; });
  Reply stop = post("/devices/" + kA + "/process/stop", {{"packageIds", {kService}}});
  // Not an ASSERT: returning before join would destroy a joinable thread, which terminates the
  // whole test program.
  EXPECT_EQ(stop.status, 200);
  caller.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 500);
  EXPECT_THAT(answer->json.value("detail", ""), HasSubstr("stopped"));
  EXPECT_FALSE(sim().serviceRunning(kA, kService));
  Reply p = get("/devices/" + kA + kProgress);
  EXPECT_EQ(p.json["status"], "failed");
  // The blocked caller and anyone polling must be given the same reason.
  EXPECT_EQ(p.json["error"], answer->json["detail"]);
}

TEST_F(QuickDeployTest, DeployNeedsItsServiceAndCompose) {
  // Each request lacks one required member, and either gap gives 400. Progress without a serviceId
  // is 400 as well, unlike the 404 for a service that has no record.
  Reply noCompose = post("/devices/" + kA + "/services/deploy", {{"serviceId", kService}});
  EXPECT_EQ(noCompose.status, 400);
  Reply noService = post("/devices/" + kA + "/services/deploy", {{"compose", compose(0)}});
  EXPECT_EQ(noService.status, 400);
  Reply noQuery = get("/devices/" + kA + "/services/progress");
  EXPECT_EQ(noQuery.status, 400);
  // A refused deploy must leave nothing on the device.
  EXPECT_FALSE(sim().serviceDirectoryExists(kA, kService));
}

}  // namespace
}  // namespace vz::hostsim::test
