// The deployments collection over real sockets: listing, and creation with
// its admission rules, against the simulated Host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/api_fixture.h"

namespace vz {
namespace {

using hostsim::Action;
using hostsim::Rule;
using nlohmann::json;
using testing::Answer;
using ::testing::HasSubstr;

// Drives the collection through HTTP against a service and a simulated Host that the fixture
// starts anew for each test. A test prepares its state through the API, by putting records
// straight into the store, or by scripting the simulator, and then checks the answer together with
// what the store or the simulator has seen. A 202 only means that the record is queued, so tests
// that need the outcome wait for the worker first. Refusals are checked for side effects as well:
// no record, and in places no device request.
class Collection : public testing::ApiFixture {};

TEST_F(Collection, ListIsEmptyThenHoldsOnlyTheCallersRecordsNewestFirst) {
  // The body is compared as text, so an empty list has to be an array with its newline, not null.
  auto empty = call("GET", "/api/v1/deployments");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // Start times rise by 10 s with i, and rec-1 belongs to someone else. The caller must therefore
  // see rec-2 and then rec-0, the reverse of the order in which they were stored.
  for (int i = 0; i < 3; ++i) {
    DeploymentRecord r;
    r.ID = "rec-" + std::to_string(i);
    r.UserID = i == 1 ? "user-2" : user;
    r.Status = RecordStatus::failed;
    r.StartedAt = Time::fromUnix(1'700'000'000 + i * 10, 0);
    putRecord(r);
  }
  for (const char* path : {"/api/v1/deployments", "/api/deployments"}) {
    auto list = call("GET", path);
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.json.size(), 2u);
    EXPECT_EQ(list.json[0]["id"], "rec-2");
    EXPECT_EQ(list.json[1]["id"], "rec-0");
    EXPECT_FALSE(list.json[0].contains("userId"));
  }
  auto other = call("GET", "/api/v1/deployments", "", "user-2");
  ASSERT_EQ(other.json.size(), 1u);
  EXPECT_EQ(other.json[0]["id"], "rec-1");
}

TEST_F(Collection, IdentityBeforeMethodAndOtherMethodsRefused) {
  // PUT is wrong for this path too, yet the missing identity has to win: 401 here, 405 once the
  // same request names a user. The empty last argument makes call leave the identity header out.
  auto noUser = call("PUT", "/api/v1/deployments", "", "");
  EXPECT_EQ(noUser.status, 401);
  EXPECT_EQ(noUser.json, (json{{"error", "user identity is required"}}));
  auto put = call("PUT", "/api/v1/deployments");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
}

TEST_F(Collection, CreateRunsTheDeploymentToSucceeded) {
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  // The id is 24 lowercase hexadecimal digits; finding no character outside that set proves it.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(created.json["status"], "queued");
  EXPECT_EQ(created.json["serialNumbers"], (json{a, b}));
  ASSERT_TRUE(waitForWorker(id));
  auto read = call("GET", "/api/v1/deployments/" + id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.json["status"], "succeeded") << read.json.value("error", "");
  EXPECT_EQ(read.json["apiUrl"], "http://192.168.50.21:19038/v1");
  // The record file holds it.
  RecordStore reread(server->dataPath(), clock);
  // This second store knows only what it loads from disk, so a match shows that the final status
  // was written and not merely held in memory.
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get(id)->Status, RecordStatus::succeeded);
}

TEST_F(Collection, LoneSurrogatesInRequestBodiesReadAsReplacementCharacters) {
  // Written as text: this library refuses them.
  auto created = call("POST", "/api/v1/deployments",
                      R"({"serialNumbers":["1425023071001","1425023071002"],"parameters":{"note":"\ud83d","tag":["\udcff"]}})");
  // The note ends in a high surrogate without its partner and the tag is a low one alone; both
  // must be accepted rather than refused as bad JSON.
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  ASSERT_TRUE(waitForWorker(id));
  auto renamed = call("PATCH", "/api/v1/deployments/" + id, R"({"deviceName":"Lab \ud83d\ud83d\ude00"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json["deviceName"], "Lab \xEF\xBF\xBD\xF0\x9F\x98\x80");
  EXPECT_EQ(stored(id)->DeviceName, "Lab \xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST_F(Collection, BadRequestsChangeNothingAndSendNothingToTheDevices) {
  struct Case {
    const char* name;
    std::string body;
    // 0 leaves the exact code open; the loop still requires 400 or more.
    int status;
    std::string error;  // "" any
  };
  std::vector<Case> cases = {
      {"unknown key", R"({"serialNumbers":["1425023071001","1425023071002"],"foo":1})", 400, "json: unknown field \"foo\""},
      {"wrong type", R"({"serialNumbers":"1425023071001"})", 400, ""},
      {"not JSON", "{", 400, ""},
      {"one device", R"({"serialNumbers":["1425023071001"]})", 400, ""},
      {"bad context length", R"({"serialNumbers":["1425023071001","1425023071002"],"contextLength":5})", 400, ""},
      {"unbound device", R"({"serialNumbers":["1425023071001","999"]})", 404, "Obrin 999 未绑定"},
      {"an Orin", R"({"serialNumbers":["1425023071001","1424122058003"]})", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the earlier traffic, so that the count below belongs to this case alone.
    sim.clearRequests();
    auto res = call("POST", "/api/v1/deployments", c.body);
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status) << res.body;
    }
    EXPECT_GE(res.status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(res.json["error"], c.error);
    }
    // Requests to the Host outside the device paths are allowed, since checking a binding may need
    // them.
    EXPECT_EQ(sim.count({.path = "/devices/*/**"}), 0u);
  }
  EXPECT_EQ(call("GET", "/api/v1/deployments").body, "[]\n");
}

TEST_F(Collection, BodyLargerThanOneMebibyteIsRefused) {
  // The filler alone is 1,048,576 bytes, so the JSON around it takes the body past the limit. The
  // text is well formed, which leaves its size as the reason for the refusal.
  std::string body = R"({"serialNumbers":["1425023071001","1425023071002"],"mode":")" + std::string(1 << 20, 'x') + "\"}";
  auto res = call("POST", "/api/v1/deployments", body);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json["error"], "http: request body too large");
  EXPECT_EQ(call("GET", "/api/v1/deployments").body, "[]\n");
}

TEST_F(Collection, ConfirmationProtocol) {
  sim.addService(b, "velkar-tp2-model", 100 * hostsim::kGiB);
  // Own service on rank 1 only.
  auto own = create();
  // Nothing in the request agrees to stopping the service, so the answer asks for confirmation and
  // names only the device where it was found.
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(own.json, (json{{"requiresConfirmation", true},
                            {"reasons", {"Thor-02：检测到本项目已有模型服务"}},
                            {"serialNumbers", {a, b}}}));

  // A protected service: a confirmation that misses one id, or names an extra one, is refused.
  sim.addService(a, "com.example.comfyui", 8 * hostsim::kGiB);
  sim.addOllamaProcess(b, {.pkgId = "com.example.ollama", .name = "q", .model = "q:1", .memoryUsage = 0});
  // While protected services block the request, the answer lists them alone: the project's own
  // service still runs on the second device but gives no reason here. The devices appear in pair
  // order.
  const json protectedBody = {{"blocked", true},
                              {"requiresConfirmation", true},
                              {"error", "检测到受保护的模型服务；请确认停止后再部署。"},
                              {"blockReasons", {"Thor-01：检测到受保护的模型服务：com.example.comfyui", "Thor-02：检测到其他模型服务：com.example.ollama"}},
                              {"reasons", {"Thor-01：检测到受保护的模型服务：com.example.comfyui", "Thor-02：检测到其他模型服务：com.example.ollama"}},
                              {"protectedProcessIds", {"com.example.comfyui", "com.example.ollama"}},
                              {"serialNumbers", {a, b}}};
  // In turn: no id, one of the two missing, and both present with an extra one. Setting the two
  // stop flags does not make up for a list that differs from what was found.
  for (json ids : {json::array(), json{"com.example.comfyui"}, json{"com.example.comfyui", "com.example.ollama", "x"}}) {
    SCOPED_TRACE(ids.dump());
    auto res = create({{"stopExisting", true}, {"stopProtected", true}, {"protectedProcessIds", ids}});
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.json, protectedBody);
  }
  auto unconfirmed = create({{"stopExisting", true}});
  EXPECT_EQ(unconfirmed.json, protectedBody);

  // Exact protected set confirmed, own service not: the own-services body.
  auto exact = create({{"stopProtected", true}, {"protectedProcessIds", {" com.example.ollama", "com.example.comfyui"}}});
  // The ids were sent in reverse order and one with a leading blank, so they must be compared as a
  // trimmed set. What remains is the question about the own service, which carries no error text.
  EXPECT_EQ(exact.status, 409);
  EXPECT_EQ(exact.json["requiresConfirmation"], true);
  EXPECT_FALSE(exact.json.contains("error"));

  // Everything confirmed, but the Host cannot stop selectively.
  sim.setCapabilities({{"protocolVersion", "1.0"}, {"capabilities", {{"selectiveProcessStop", false}}}});
  // The same request succeeds further down once the capability is back, so the capability alone
  // decides this refusal.
  auto noSelective = create({{"stopExisting", true}, {"stopProtected", true},
                             {"protectedProcessIds", {"com.example.ollama", "com.example.comfyui"}}});
  EXPECT_EQ(noSelective.status, 409);
  EXPECT_EQ(noSelective.json, (json{{"error", "主项目不支持按服务安全停止，拒绝执行 stop-all"}}));
  EXPECT_EQ(call("GET", "/api/v1/deployments").body, "[]\n");
  // Covers every refusal so far: none of them may have stopped anything on a device.
  EXPECT_EQ(sim.count({.method = "POST", .path = "/devices/*/process/stop"}), 0u);

  // With the capability back, the confirmed services are stopped by the worker.
  sim.setCapabilities(hostsim::HostSim::defaultCapabilities());
  auto accepted = create({{"stopExisting", true}, {"stopProtected", true},
                          {"protectedProcessIds", {"com.example.ollama", "com.example.comfyui"}}});
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  ASSERT_TRUE(waitForWorker(accepted.json["id"]));
  EXPECT_EQ(stored(accepted.json["id"])->Status, RecordStatus::succeeded) << stored(accepted.json["id"])->Error;
  EXPECT_FALSE(sim.serviceRunning(a, "com.example.comfyui"));
}

TEST_F(Collection, StopProtectedWithNothingFoundStillNeedsSelectiveStop) {
  // The capability is missing here rather than false, and must count as unsupported. Asking for
  // protected stops is enough to require it, even with no service running.
  sim.setCapabilities({{"protocolVersion", "1.0"}, {"capabilities", json::object()}});
  auto res = create({{"stopProtected", true}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json["error"], "主项目不支持按服务安全停止，拒绝执行 stop-all");
}

TEST_F(Collection, OnePairOneJobButTheReverseOrderIsAnotherPair) {
  // Holding the deploy requests keeps the first worker busy; otherwise it could finish before the
  // second create arrives and there would be no conflict to see.
  sim.script({.method = "POST", .path = "/devices/*/services/deploy", .times = Rule::kAlways, .action = Action::hold});
  auto first = create();
  ASSERT_EQ(first.status, 202);
  auto again = create();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json, (json{{"error", "该双机部署任务正在进行"}, {"deploymentId", first.json["id"]}}));
  // The order of the serial numbers is part of the pair's identity, so the running job for A, B
  // does not block B, A.
  auto reversed = create({{"serialNumbers", {b, a}}});
  EXPECT_EQ(reversed.status, 202) << reversed.body;
  EXPECT_NE(reversed.json["id"], first.json["id"]);
  // Both are cancelled while their requests are still held, so the workers wind down after the
  // release instead of carrying the deployments through.
  for (const auto& id : {first.json["id"], reversed.json["id"]}) {
    EXPECT_EQ(call("POST", "/api/v1/deployments/" + id.get<std::string>() + "/cancel").status, 200);
  }
  sim.releaseHeld();
  ASSERT_TRUE(waitForWorker(first.json["id"]));
  ASSERT_TRUE(waitForWorker(reversed.json["id"]));
}

TEST_F(Collection, AFailedRecordOfThePairIsReusedWithFreshLogs) {
  // Only the next deploy on this device fails, which lets the second create succeed without
  // resetting the simulator.
  sim.failNextDeploy(b, "container exited with code 1");
  auto first = create();
  ASSERT_EQ(first.status, 202);
  const std::string id = first.json["id"];
  ASSERT_TRUE(waitForWorker(id));
  ASSERT_EQ(stored(id)->Status, RecordStatus::failed);

  auto second = create();
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_EQ(second.json["id"], id);
  EXPECT_EQ(second.json["status"], "queued");
  EXPECT_FALSE(second.json.contains("error"));
  // The new worker may already have logged a line by the time of the answer, but nothing of the
  // failed run may remain.
  EXPECT_LE(second.json["logs"].size(), 1u);
  ASSERT_TRUE(waitForWorker(id));
  EXPECT_EQ(stored(id)->Status, RecordStatus::succeeded);
  // Reuse replaces the old record in place, so the pair still has a single entry.
  EXPECT_EQ(call("GET", "/api/v1/deployments").json.size(), 1u);
}

TEST_F(Collection, PendingCleanupAndAnEndingWorkerRefuseTheReuse) {
  DeploymentRecord r;
  r.ID = "pending";
  r.UserID = user;
  r.Status = RecordStatus::stopped;
  r.SerialNumbers = {a, b};
  // One device with files left to delete is enough to refuse the pair, although the record itself
  // is stopped.
  r.CleanupPendingSerialNumbers = {b};
  putRecord(r);
  auto res = create();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json["error"], "该双机部署仍有待清理的模型文件，请先重试删除");

  // Stored under the same id, this removes the cleanup obstacle, so the next refusal can come only
  // from the worker registered below.
  r.CleanupPendingSerialNumbers.clear();
  r.Status = RecordStatus::failed;
  putRecord(r);
  // Registers a worker without running one. This imitates the moment when a record already reads
  // failed while its worker has not yet ended.
  SignalPtr ending = server->workers().expect(r.ID);
  res = create();
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json["error"], "上一次部署正在结束，请稍后重试");
  // Takes the same signal that expect returned and ends the registration, after which the pair can
  // be deployed again.
  server->workers().complete(r.ID, ending);
  EXPECT_EQ(create().status, 202);
  ASSERT_TRUE(waitForWorker(r.ID));
}

TEST_F(Collection, FailedWriteLeavesTheTableAsItWas) {
  // A directory where the record file should go: every write fails.
  std::filesystem::remove(server->dataPath());
  // The file is removed first because a directory cannot be created over it.
  std::filesystem::create_directory(server->dataPath());
  auto res = create();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(call("GET", "/api/v1/deployments").body, "[]\n");
  // Looks past the caller's own list: no user's record may remain in memory after the failed
  // write.
  EXPECT_TRUE(server->store().all().empty());
  // A leftover registration would look like a worker still ending, which refuses a reuse as the
  // previous test shows.
  EXPECT_EQ(server->workers().expectedCount(), 0u);
}

}  // namespace
}  // namespace vz
