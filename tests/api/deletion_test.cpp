// Deleting deployments over real sockets: the worker ended first, the
// devices cleaned one by one, failures kept for a repeated delete, and the
// coding-agent file removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "api/api_fixture.h"
#include "api/deployment_api.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using hostsim::Action;
using hostsim::Rule;
using nlohmann::json;

class Deletion : public testing::ApiFixture {
 protected:
  // Status and stage are passed separately because the choice of devices to clean depends on both.
  // ServiceSerialNumbers and CleanupPendingSerialNumbers stay empty, so a test that needs either
  // one sets it itself.
  DeploymentRecord record(const std::string& id, RecordStatus status, std::string_view stage) {
    DeploymentRecord r;
    r.ID = id;
    r.UserID = user;
    r.Status = status;
    r.Stage = StageWord::read(stage);
    r.SerialNumbers = {a, b};
    r.StartedAt = clock.now();
    return r;
  }
  // Gives one serial per DELETE since the last clearRequests, repeats included, so comparing it
  // with a list also catches a device that was asked twice.
  std::vector<std::string> deletedOn() {
    std::vector<std::string> out;
    for (const auto& r : sim.requests({.method = "DELETE", .path = "/devices/*/services/*"})) out.push_back(r.serial);
    return out;
  }
};

// A queued record with no service serials has no cleanup targets, so the Host must see no request
// of any kind, not merely no DELETE.
TEST_F(Deletion, RecordsThatNeverTouchedADeviceGoAtOnce) {
  putRecord(record("q", RecordStatus::queued, "queued"));
  auto res = call("DELETE", "/api/v1/deployments/q");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(stored("q"));
  EXPECT_EQ(sim.count(), 0u);
}

TEST_F(Deletion, TerminalRecordsCleanTheirDevices) {
  struct Case {
    RecordStatus status;
    std::string stage;
    std::vector<std::string> serviceSerials;
    std::vector<std::string> want;
  };
  // With no service serials a finished record cleans the whole pair, whatever its stage. With {b}
  // recorded, only b is asked.
  std::vector<Case> cases = {
      {RecordStatus::failed, "failed", {}, {a, b}},  // failed before any device was touched: both anyway
      {RecordStatus::canceled, "checking", {}, {a, b}},
      {RecordStatus::succeeded, "ready", {}, {a, b}},
      {RecordStatus::failed, "failed", {b}, {b}},  // where services went, when known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wordOf(c.status)) + "/" + c.stage);
    // Without this, deletedOn would also return the serials of the earlier cases.
    sim.clearRequests();
    auto r = record("t", c.status, c.stage);
    r.ServiceSerialNumbers = c.serviceSerials;
    putRecord(r);
    EXPECT_EQ(call("DELETE", "/api/v1/deployments/t").status, 204);
    EXPECT_EQ(deletedOn(), c.want);
    EXPECT_FALSE(stored("t"));
  }
  // Only the last case's requests are left here, and that case cleaned b alone, so the first path
  // must name b.
  auto paths = sim.requests({.method = "DELETE"});
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths[0].path, "/model-host/v1/devices/" + b + "/services/velkar-tp2-model");
}

TEST_F(Deletion, MissingServiceDirectoryInAnyLetterCaseCountsAsCleaned) {
  // The third text lacks a letter in "directory" and must still count as cleaned.
  for (std::string text : {"service directory not found", "Service Directory NOT Found: /srv", "service direcory not found"}) {
    SCOPED_TRACE(text);
    putRecord(record("t", RecordStatus::failed, "failed"));
    // Two answers cover one DELETE on each device of the pair, so the rule is used up before the
    // next text is scripted.
    sim.script({.method = "DELETE", .path = "/devices/*/services/*", .times = 2, .status = 404,
                .body = hostsim::detailBody(text)});
    EXPECT_EQ(call("DELETE", "/api/v1/deployments/t").status, 204);
    EXPECT_FALSE(stored("t"));
  }
  EXPECT_TRUE(isMissingServiceDirectoryError("x SERVICE DIRECORY NOT FOUND y"));
  EXPECT_FALSE(isMissingServiceDirectoryError("service not found"));
}

// Device a is cleaned and b answers 500. The record must then survive as stopped, with b alone
// pending, so that a second delete can finish the work.
TEST_F(Deletion, FailingDeviceIsKeptForARepeatedDelete) {
  putRecord(record("t", RecordStatus::succeeded, "ready"));
  // The rule sets no times, and the repeated delete at the end expects b to succeed, so it must
  // answer one request only.
  sim.script({.method = "DELETE", .path = "/devices/*/services/*", .serial = b, .status = 500,
              .body = hostsim::detailBody("disk busy")});
  auto res = call("DELETE", "/api/v1/deployments/t");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.json["error"], "删除Obrin " + b + " 上的 AI 模型文件失败: disk busy");
  auto r = stored("t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, RecordStatus::stopped);
  EXPECT_EQ(r->Message, "模型文件清理未完成，请重试删除");
  EXPECT_EQ(r->Error, "清理Obrin " + b + " 失败: disk busy");
  EXPECT_EQ(r->CleanupPendingSerialNumbers, std::vector<std::string>{b});
  std::vector<std::string> log;
  for (const auto& l : r->Logs) log.push_back(l.Message);
  EXPECT_THAT(log, ::testing::Contains("已清理Obrin " + a + " 上的模型文件"));
  EXPECT_EQ(log.back(), "模型文件清理未完成，请重试删除：disk busy");

  // While files await removal, the pair cannot be deployed or started.
  auto created = create();
  EXPECT_EQ(created.status, 409);
  EXPECT_EQ(created.json["error"], "该双机部署仍有待清理的模型文件，请先重试删除");
  EXPECT_EQ(call("POST", "/api/v1/deployments/t/start").json["error"], "模型正在等待清理，请完成删除后重新部署");
  // Retry is refused because of the status: the failed cleanup turned succeeded into stopped,
  // which is neither failed nor canceled.
  EXPECT_EQ(call("POST", "/api/v1/deployments/t/retry").json["error"], "只有失败或取消的部署才能重试");

  // Dropping the first attempt's requests lets deletedOn show that the second one goes to b alone
  // and leaves the cleaned a untouched.
  sim.clearRequests();
  EXPECT_EQ(call("DELETE", "/api/v1/deployments/t").status, 204);
  EXPECT_EQ(deletedOn(), std::vector<std::string>{b});
  EXPECT_FALSE(stored("t"));
}

TEST_F(Deletion, ARunningDeploymentIsCancelledAwaitedAndCleaned) {
  // Holding the deploy call on b keeps the worker in the middle of its run, so the delete meets a
  // live worker.
  sim.script({.method = "POST", .path = "/devices/*/services/deploy", .serial = b, .action = Action::hold});
  auto created = create();
  const std::string id = created.json["id"];
  // The delete must not start before the worker is blocked on b; otherwise it could arrive before
  // a service was sent there, and the expected targets would differ.
  ASSERT_TRUE(testing::eventually([&] { return sim.waiting() == 1; }));
  auto res = call("DELETE", "/api/v1/deployments/" + id);
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_FALSE(stored(id));
  // The worker's compensation came before the cleanup of both devices.
  auto all = sim.requests();
  // firstDelete starts at all.size() as a "none yet" mark and is set once, while lastStop moves on
  // to the latest stop request.
  std::size_t lastStop = 0, firstDelete = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].path.ends_with("/process/stop")) lastStop = i;
    if (all[i].method == "DELETE" && firstDelete == all.size()) firstDelete = i;
  }
  EXPECT_LT(lastStop, firstDelete);
  EXPECT_EQ(deletedOn(), (std::vector<std::string>{b}));  // the one device a service was sent to
  // Once the delete has answered, the worker registry must hold nothing for this id.
  EXPECT_FALSE(server->workers().ending(id));
  EXPECT_FALSE(server->workers().attached(id));
}

TEST_F(Deletion, RemovesTheAgentConfigFile) {
  auto created = create();
  const std::string id = created.json["id"];
  // The worker has to finish first, since the file's existence is checked next.
  ASSERT_TRUE(waitForWorker(id));
  const std::string file = dir.path() + "/pi-agent/" + id + "-models.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(call("DELETE", "/api/v1/deployments/" + id).status, 204);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(call("DELETE", "/api/v1/deployments/" + id).status, 404);
}

TEST_F(Deletion, CancelAndReadAnswerWhileADeletionWaitsOnTheHost) {
  putRecord(record("slow", RecordStatus::failed, "failed"));
  auto other = record("other", RecordStatus::deploying, "checking");
  // The same pair in reverse order, so the cancel below concerns the very devices the held
  // deletion is working on.
  other.SerialNumbers = {b, a};
  putRecord(other);
  sim.script({.method = "DELETE", .path = "/devices/*/services/*", .action = Action::hold});
  auto deleting = std::async(std::launch::async, [&] { return call("DELETE", "/api/v1/deployments/slow"); });
  ASSERT_TRUE(testing::eventually([&] { return sim.waiting() == 1; }));
  EXPECT_EQ(call("POST", "/api/v1/deployments/other/cancel").json["status"], "canceled");
  EXPECT_EQ(call("GET", "/api/v1/deployments/slow").json["message"], "正在删除两台Obrin上的模型文件");
  // A zero wait that times out proves the delete was still pending after the cancel and the read
  // had both been answered.
  EXPECT_EQ(deleting.wait_for(0s), std::future_status::timeout);
  // The release must come before get(), which would otherwise block on the held request.
  sim.releaseHeld();
  EXPECT_EQ(deleting.get().status, 204);
}

// The order of precedence is pending serials, then service serials, then what status and stage
// imply.
TEST(CleanupTargets, FollowTheRecordAndTheStageItHadWhenTheDeletionBegan) {
  DeploymentRecord r;
  r.SerialNumbers = {"A", "B"};
  EXPECT_EQ(cleanupTargetsForRecord(RecordStatus::queued, StageWord::read("queued"), r), std::vector<std::string>{});
  // The stage word is padded and capitalised here, and must still be read as transferring, where
  // both devices may hold files.
  EXPECT_EQ(cleanupTargetsForRecord(RecordStatus::deploying, StageWord::read(" Transferring "), r), (std::vector<std::string>{"A", "B"}));
  // A deployment still checking has touched nothing. The same stage on a canceled record cleans
  // both devices, as TerminalRecordsCleanTheirDevices shows.
  EXPECT_EQ(cleanupTargetsForRecord(RecordStatus::deploying, StageWord::read("checking"), r), std::vector<std::string>{});
  EXPECT_EQ(cleanupTargetsForRecord(RecordStatus::stopped, StageWord::read("stopped"), r), (std::vector<std::string>{"A", "B"}));
  // A known service serial overrides the queued status, which gave no targets above.
  r.ServiceSerialNumbers = {"B"};
  EXPECT_EQ(cleanupTargetsForRecord(RecordStatus::queued, StageWord::read("queued"), r), std::vector<std::string>{"B"});
  // The pending list wins even though ServiceSerialNumbers still names B.
  r.CleanupPendingSerialNumbers = {"A"};
  EXPECT_EQ(cleanupTargetsForRecord(RecordStatus::failed, StageWord::read("failed"), r), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace vz
