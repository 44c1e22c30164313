// One deployment and its actions over real sockets: path parsing, read,
// rename, cancel, stop, start, retry and the coding-agent configuration,
// with two users and against the simulated Host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "api/api_fixture.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using hostsim::Action;
using hostsim::Rule;
using nlohmann::json;
using testing::Answer;
using ::testing::HasSubstr;

// Drives the endpoints of one deployment over HTTP and checks up to three places where an effect
// can show: the answer, the stored record and the requests the simulated Host counted. A test
// starts either from a record put straight into the store, which has no worker behind it, or from
// deployed(), which runs a real creation to its end. Create, start and retry answer 202 while a
// worker carries on, so tests wait for that worker before they read the final state. Where an
// operation must be caught halfway, a script holds its Host call, and the test waits until the
// call has arrived before it acts.
class Item : public testing::ApiFixture {
 protected:
  // Only builds the record; nothing is stored until putRecord. The stage is read from the status's
  // own word, so the two agree. The pair, concurrency and context length are values that start and
  // retry accept, so a test can spoil one of them and know which check refused it.
  DeploymentRecord record(const std::string& id, RecordStatus status, const std::string& owner = "") {
    DeploymentRecord r;
    r.ID = id;
    r.UserID = owner.empty() ? user : owner;
    r.Status = status;
    r.Stage = StageWord::read(wordOf(status));
    r.SerialNumbers = {a, b};
    r.SerialNumber = a;
    r.Concurrency = 8;
    r.ContextLength = 1048576;
    r.StartedAt = clock.now();
    return r;
  }

  // A deployment that ran to "succeeded" through the API.
  std::string deployed() {
    // The 202 comes before the deployment is done, so the stored status is read only after the
    // worker has ended. The checks are EXPECT because gtest's ASSERT macros need a function that
    // returns void.
    auto created = create();
    EXPECT_EQ(created.status, 202) << created.body;
    std::string id = created.json.value("id", "");
    EXPECT_TRUE(waitForWorker(id));
    EXPECT_EQ(stored(id)->Status, RecordStatus::succeeded);
    return id;
  }

  // Without an action there is no trailing slash: path("r1") ends in "/r1" and path("r1", "stop")
  // in "/r1/stop".
  std::string path(const std::string& id, const std::string& action = "") {
    return "/api/v1/deployments/" + id + (action.empty() ? "" : "/" + action);
  }
};

TEST_F(Item, PathParsing) {
  putRecord(record("r1", RecordStatus::failed));
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // "" not checked
  };
  // Three refusals are kept apart. An unknown action is a plain-text 404 even though r1 exists, a
  // known action with the wrong method is a 405, and an unknown record is a JSON 404.
  std::vector<Case> cases = {
      {"GET", "/api/v1/deployments/", 400, "{\"error\":\"deployment id is required\"}\n"},
      {"POST", "/api/deployments/", 400, "{\"error\":\"deployment id is required\"}\n"},
      {"GET", "/api/v1/deployments/r1/restart", 404, "404 page not found\n"},
      {"POST", "/api/v1/deployments/r1/restart", 404, "404 page not found\n"},
      {"GET", "/api/v1/deployments/r1/stop", 405, ""},
      {"PUT", "/api/v1/deployments/r1/cancel", 405, ""},
      {"POST", "/api/v1/deployments/r1/pi-agent-config", 405, ""},
      {"PUT", "/api/v1/deployments/r1", 405, ""},
      {"GET", "/api/v1/deployments/r1", 200, ""},
      {"GET", "/api/deployments/r1", 200, ""},
      {"GET", "/api/v1/deployments/r1/a/b", 200, ""},  // more segments: the first names the record
      {"GET", "/api/v1/deployments/missing", 404, "{\"error\":\"deployment not found\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = call(c.method, c.path);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    // The table leaves the body of a 405 blank, which skips the comparison above, so its emptiness
    // is checked here.
    if (c.status == 405) {
      EXPECT_EQ(res.body, "");
    }
    if (c.status == 200) {
      EXPECT_EQ(res.json["id"], "r1");
    }
  }
  // The last argument is the caller's identity. Left empty, the request gets 401 although the
  // record exists.
  EXPECT_EQ(call("GET", "/api/v1/deployments/r1", "", "").status, 401);
}

TEST_F(Item, AnotherUsersRecordIsMissingForEveryOperation) {
  // The owner is user-2 while the calls below go out as the fixture's user. The record is
  // succeeded, a status in which a stop would really act, so a missed owner check would show in
  // the status or at the Host.
  putRecord(record("theirs", RecordStatus::succeeded, "user-2"));
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"GET", ""}, {"PATCH", ""}, {"DELETE", ""}, {"POST", "cancel"}, {"POST", "stop"},
      {"POST", "start"}, {"POST", "retry"}, {"GET", "pi-agent-config"}};
  for (const auto& [method, action] : ops) {
    SCOPED_TRACE(method + " " + action);
    // A rename needs a valid body here, since a bad one is answered with 400 and would hide the
    // 404 under test.
    auto res = call(method, path("theirs", action), method == "PATCH" ? R"({"deviceName":"x"})" : "");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.json, (json{{"error", "deployment not found"}}));
  }
  auto r = stored("theirs");
  EXPECT_EQ(r->Status, RecordStatus::succeeded);
  EXPECT_TRUE(r->DeviceName.empty());
  EXPECT_EQ(sim.count({.path = "/devices/**"}), 0u);
}

TEST_F(Item, RenameStoresTheTrimmedNameAndRefusesBlankOnes) {
  putRecord(record("r1", RecordStatus::succeeded));
  // A blank name, a wrong type, an extra key, an empty body and a missing deviceName all get the
  // same message.
  for (std::string body : {R"({"deviceName":"   "})", R"({"deviceName":1})", R"({"deviceName":"x","y":1})", "",
                           R"({"other":"x"})"}) {
    SCOPED_TRACE(body);
    auto res = call("PATCH", path("r1"), body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json, (json{{"error", "deviceName is required"}}));
  }
  auto ok = call("PATCH", path("r1"), R"({"deviceName":"  Lab pair  "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json["deviceName"], "Lab pair");
  // A second store loaded from the same file shows that the new name reached the disk and not just
  // the service's memory.
  RecordStore reread(server->dataPath(), clock);
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.get("r1")->DeviceName, "Lab pair");
}

TEST_F(Item, CancelInEachStatus) {
  // No worker stands behind these records, so the request itself has to move them to canceled and
  // write the log line.
  for (auto status : {RecordStatus::queued, RecordStatus::deploying, RecordStatus::starting}) {
    SCOPED_TRACE(status);
    putRecord(record("r1", status));
    auto res = call("POST", path("r1", "cancel"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json["status"], "canceled");
    EXPECT_EQ(res.json["stage"], "canceled");
    EXPECT_EQ(res.json["message"], "部署已中止");
    EXPECT_EQ(stored("r1")->Logs.back().Message, "部署已中止");
  }
  // In a settled status cancel still answers 200 but changes nothing. Each record is put with no
  // logs, so a log left empty shows that the request was not recorded either.
  for (auto status : {RecordStatus::succeeded, RecordStatus::failed, RecordStatus::stopped, RecordStatus::canceled}) {
    SCOPED_TRACE(status);
    putRecord(record("r1", status));
    auto res = call("POST", path("r1", "cancel"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json["status"], std::string(wordOf(status)));
    EXPECT_TRUE(stored("r1")->Logs.empty());
  }
  EXPECT_EQ(sim.count(), 0u);
}

TEST_F(Item, CancelEndsARunningWorker) {
  // Holding the deploy call on b keeps the worker in the middle of its work. Once one call is
  // waiting, the cancel is sure to meet a running worker.
  sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = b, .action = Action::hold});
  auto created = create();
  const std::string id = created.json["id"];
  ASSERT_TRUE(testing::eventually([&] { return sim.waiting() == 1; }));
  auto res = call("POST", path(id, "cancel"));
  EXPECT_EQ(res.json["status"], "canceled");
  // The cancel can answer before the worker has finished. Counting the stops without this wait
  // would race with them, and the worker could still overwrite the canceled status.
  ASSERT_TRUE(waitForWorker(id));
  EXPECT_EQ(stored(id)->Status, RecordStatus::canceled);
  // The compensating stop reached both devices.
  EXPECT_EQ(sim.count({.method = "POST", .path = "/devices/*/process/stop", .serial = a}), 1u);
  EXPECT_EQ(sim.count({.method = "POST", .path = "/devices/*/process/stop", .serial = b}), 1u);
}

TEST_F(Item, StopAndStartBringThePairDownAndUpAgain) {
  const std::string id = deployed();
  // The deployment made Host requests of its own. They are dropped so that the count of 2 below is
  // the stop alone, one request for each device.
  sim.clearRequests();
  auto stopped = call("POST", path(id, "stop"));
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json["status"], "stopped");
  EXPECT_EQ(stopped.json["message"], "AI 模型已停止，模型文件已保留");
  EXPECT_FALSE(sim.serviceRunning(a, "velkar-tp2-model"));
  EXPECT_FALSE(sim.serviceRunning(b, "velkar-tp2-model"));
  EXPECT_EQ(sim.count({.method = "POST", .path = "/devices/*/process/stop"}), 2u);

  // Stopping again, or starting a running one, asks nothing of the Host.
  sim.clearRequests();
  EXPECT_EQ(call("POST", path(id, "stop")).json["status"], "stopped");
  EXPECT_EQ(sim.count(), 0u);

  auto started = call("POST", path(id, "start"));
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(started.json["status"], "starting");
  EXPECT_EQ(started.json["progress"], 64);
  EXPECT_EQ(started.json["elapsedSeconds"], 0);
  ASSERT_TRUE(waitForWorker(id));
  EXPECT_EQ(stored(id)->Status, RecordStatus::succeeded);
  // Counted since the last clear, so it covers the whole restart: the model files were kept, and
  // no artifact is asked for again.
  EXPECT_EQ(sim.count({.path = "/artifacts/**"}), 0u);

  sim.clearRequests();
  // A start that has work to do answers 202; on a running model it answers 200 with the record as
  // it is.
  auto again = call("POST", path(id, "start"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json["status"], "succeeded");
  EXPECT_EQ(sim.count(), 0u);
}

TEST_F(Item, StopAndStartRefusals) {
  putRecord(record("failed", RecordStatus::failed));
  EXPECT_EQ(call("POST", path("failed", "stop")).json["error"], "只有已启动的 AI 模型可以暂停");
  EXPECT_EQ(call("POST", path("failed", "start")).json["error"], "只有已暂停的 AI 模型可以启动");

  // Each record from here on is stopped, as a start requires, and differs from a startable one in
  // a single point, so each message can be tied to its check.
  auto pending = record("pending", RecordStatus::stopped);
  pending.CleanupPendingSerialNumbers = {b};
  putRecord(pending);
  EXPECT_EQ(call("POST", path("pending", "start")).json["error"], "模型正在等待清理，请完成删除后重新部署");

  auto single = record("single", RecordStatus::stopped);
  single.SerialNumbers = {a};
  putRecord(single);
  EXPECT_EQ(call("POST", path("single", "start")).json["error"], "部署记录缺少两台Obrin，无法重新启动");

  auto badSettings = record("settings", RecordStatus::stopped);
  badSettings.ContextLength = 5;
  putRecord(badSettings);
  EXPECT_THAT(call("POST", path("settings", "start")).json.value("error", ""),
              ::testing::StartsWith("部署记录中的运行参数无效: "));

  putRecord(record("stopped", RecordStatus::stopped));
  auto unknownKey = call("POST", path("stopped", "start"), R"({"stopExisting":true,"bogus":1})");
  EXPECT_EQ(unknownKey.status, 400);
  // Marks a worker for this id as under way without running one. Until complete() is called with
  // the same signal, a start must be refused, or two workers would act on one record.
  SignalPtr ending = server->workers().expect("stopped");
  EXPECT_EQ(call("POST", path("stopped", "start")).json["error"], "上一次启动正在结束，请稍后重试");
  server->workers().complete("stopped", ending);
  EXPECT_EQ(sim.count({.path = "/devices/*/**"}), 0u);
}

TEST_F(Item, StartAnswersThePreflightBodyUnchanged) {
  putRecord(record("stopped", RecordStatus::stopped));
  // One other service on a single device is enough for the refusal. The start has an empty body,
  // so nothing in it agrees to stopping what is there.
  sim.addService(a, "velkar-debug", hostsim::kGiB);
  auto res = call("POST", path("stopped", "start"), "");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json, (json{{"error", "检测到当前模型服务；请确认停止后再启动。"},
                            {"reasons", {"Thor-01：检测到本项目已有模型服务"}},
                            {"requiresConfirmation", true}}));
  EXPECT_EQ(stored("stopped")->Status, RecordStatus::stopped);
}

TEST_F(Item, StopFailureOnTheHostIsABadGateway) {
  const std::string id = deployed();
  sim.script({.method = "POST", .path = "/devices/*/process/stop", .serial = a, .status = 500,
              .body = hostsim::detailBody("agent busy")});
  auto res = call("POST", path(id, "stop"));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.json["error"], "停止模型服务失败: " + a + ": agent busy");
  // The record must stay succeeded after a failed stop: a stop is refused for a failed record, so
  // another status could leave the model running with no way to stop it.
  EXPECT_EQ(stored(id)->Status, RecordStatus::succeeded);
}

TEST_F(Item, RetryRunsAFailedOrCanceledDeploymentAgain) {
  auto canceled = record("c", RecordStatus::canceled);
  // An old error is planted so that its absence from the answer shows that the retry cleared it.
  canceled.Error = "old";
  putRecord(canceled);
  auto res = call("POST", path("c", "retry"));
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(res.json["status"], "queued");
  EXPECT_EQ(res.json["progress"], 0);
  EXPECT_FALSE(res.json.contains("error"));
  EXPECT_EQ(res.json["logs"].back()["message"], "用户请求重试部署");
  ASSERT_TRUE(waitForWorker("c"));
  EXPECT_EQ(stored("c")->Status, RecordStatus::succeeded);

  for (auto status : {RecordStatus::succeeded, RecordStatus::stopped}) {
    putRecord(record("x", status));
    EXPECT_EQ(call("POST", path("x", "retry")).json["error"], "只有失败或取消的部署才能重试");
  }
  auto pending = record("p", RecordStatus::failed);
  // The status alone would allow a retry; the device still waiting for cleanup is what refuses it.
  pending.CleanupPendingSerialNumbers = {a};
  putRecord(pending);
  EXPECT_EQ(call("POST", path("p", "retry")).json["error"], "模型文件正在等待清理，无法重试部署");
}

TEST_F(Item, PiAgentConfigOnceThereIsAnAPIURL) {
  auto queued = record("queued", RecordStatus::queued);
  queued.SerialNumbers = {b, a};  // another pair: the deployment below is not refused
  putRecord(queued);
  auto early = call("GET", path("queued", "pi-agent-config"));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.json["error"], "部署完成后才能生成 Pi Agent 配置");

  const std::string id = deployed();
  // Stopping first shows that the configuration depends on the API URL and not on a running model.
  ASSERT_EQ(call("POST", path(id, "stop")).status, 200);
  auto res = call("GET", path(id, "pi-agent-config"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["path"], "~/.pi/agent/models.json");
  EXPECT_EQ(res.json["generated"], true);
  EXPECT_EQ(res.json["config"]["providers"]["velkar"]["baseUrl"], "http://192.168.50.21:19038/v1");
  const std::string file = dir.path() + "/pi-agent/" + id + "-models.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Item, CancelAndReadAnswerWhileAStopHoldsTheStartLock) {
  const std::string id = deployed();
  putRecord(record("other", RecordStatus::deploying));
  sim.script({.method = "POST", .path = "/devices/*/process/stop", .action = Action::hold});
  // The stop blocks until its Host call is released, so it runs on a thread of its own while this
  // one makes the other calls.
  auto stopping = std::async(std::launch::async, [&] { return call("POST", path(id, "stop")); });
  ASSERT_TRUE(testing::eventually([&] { return sim.waiting() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("POST", path("other", "cancel")).json["status"], "canceled");
  EXPECT_EQ(call("GET", path(id)).status, 200);
  EXPECT_EQ(call("PATCH", path(id), R"({"deviceName":"n"})").status, 200);
  EXPECT_EQ(call("GET", path(id, "pi-agent-config")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A wait of zero only asks whether the stop has finished. That it has not shows the four answers
  // came while it was still held; the release must come before get(), which would otherwise wait
  // on the held call.
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  sim.releaseHeld();
  EXPECT_EQ(stopping.get().status, 200);
}

// A stop holds the start lock for the whole request. When its client goes
// away, the Host call ends at once and the lock is free for the next caller;
// the record stays as a failed stop leaves it.
TEST_F(Item, AStopWhoseClientLeftFreesTheStartLock) {
  const std::string id = deployed();
  sim.script({.method = "POST", .path = "/devices/*/process/stop", .action = Action::hold});
  {
    testing::RawConnection leaving(loop->port());
    ASSERT_TRUE(leaving.send("POST " + path(id, "stop") + " HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: " + user +
                             "\r\nContent-Length: 0\r\n\r\n"));
    // The client may leave only once its stop has reached the Host. Leaving earlier would not show
    // that a call in progress is ended.
    ASSERT_TRUE(testing::eventually([&] { return sim.waiting() == 1; }));
  }
  // The held Host call was the leaving client's: it ends, and so does the
  // hold at the simulated Host once the service closed that connection.
  ASSERT_TRUE(testing::eventually([&] { return sim.waiting() == 0; }));
  EXPECT_EQ(stored(id)->Status, RecordStatus::succeeded);

  // The short limit turns a lock that was never freed into a failure after 5 s instead of a long
  // wait. The 200 also needs the record to be still succeeded, as checked above.
  HttpClient quick(std::chrono::milliseconds(5000));
  HttpRequest stop;
  stop.method = "POST";
  stop.url = loop->url(path(id, "stop"));
  stop.headers.emplace_back("X-QX-User-ID", user);
  auto res = quick.send(Context::background(), stop);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(stored(id)->Status, RecordStatus::stopped);
}

}  // namespace
}  // namespace vz
