// The caller's identity over real sockets: an identity that cannot name a
// user is refused by every endpoint that acts for one, before anything else
// happens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "http/conventions.h"

namespace vz {
namespace {

using nlohmann::json;
using testing::Answer;

class Identity : public testing::ApiFixture {
 protected:
  struct Call {
    std::string method;
    std::string path;
    std::string body;
  };
  // Every endpoint that acts for a user, on the record id.
  std::vector<Call> userCalls(const std::string& id) const {
    const std::string pair = json{{"serialNumbers", {a, b}}}.dump();
    const std::string item = "/api/v1/deployments/" + id;
    return {
        {"GET", "/api/v1/devices", ""},
        {"GET", "/api/devices", ""},
        {"GET", "/api/v1/deployments/requirements?serialNumber=" + a, ""},
        {"GET", "/api/v1/deployments", ""},
        {"POST", "/api/v1/deployments", pair},
        {"POST", "/api/deployments", pair},
        {"GET", "/api/v1/deployments/events", ""},
        {"GET", item, ""},
        {"PATCH", item, R"({"deviceName":"renamed"})"},
        {"DELETE", item, ""},
        {"POST", item + "/stop", ""},
        {"POST", item + "/start", ""},
        {"POST", item + "/retry", ""},
        {"POST", item + "/cancel", ""},
        {"GET", item + "/events", ""},
        {"GET", item + "/pi-agent-config", ""},
    };
  }
};

// The record file keeps text: "zax-\xff" would be stored as "zax-\uFFFD", and
// after a restart its records would belong to that other user. The request
// is refused instead, from the header or from FENNIC_USER_ID, and neither the
// Host nor the record file hears of it.
TEST_F(Identity, AnIdentityThatCannotNameAUserIsRefusedBeforeAnything) {
  // A record of the user that "zax-\xff" would turn into.
  DeploymentRecord r;
  r.ID = "rec-fffd";
  r.UserID = "zax-\xEF\xBF\xBD";
  r.Status = RecordStatus::failed;
  r.Stage = RecordStage::failed;
  r.SerialNumbers = {a, b};
  r.StartedAt = Time::fromUnix(1'700'000'000, 0);
  // With its identity filled in, a restart of the service leaves the file
  // as it is.
  populateRecordIdentity(r, kDefaultAPIKey);
  putRecord(r);
  const std::string fileBefore = testing::readFile(server->dataPath());
  const Answer before = call("GET", "/api/v1/deployments/" + r.ID, "", r.UserID);
  ASSERT_EQ(before.status, 200) << before.body;

  struct Case {
    const char* name;
    std::string header;  // "": no header
    const char* env;     // FENNIC_USER_ID; nullptr: unset
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"header not UTF-8", "zax-\xff", nullptr, kUserIdentityNotUTF8},
      {"header with a C1 control", "zax-\xc2\x80", nullptr, kUserIdentityControl},
      {"header with a tab", "zax\tuser", nullptr, kUserIdentityControl},
      {"environment not UTF-8", "", "zax-\xff", kUserIdentityNotUTF8},
      {"environment with DEL", "", "zax\x7f", kUserIdentityControl},
  };
  // A refusal answers at once; a limit keeps a stream that opens for an
  // identity let through from holding the test for the usual minute.
  auto shortClient = [&] { client = std::make_unique<HttpClient>(std::chrono::seconds(10)); };
  shortClient();
  sim.clearRequests();
  for (const Case& c : cases) {
    if (std::string env = c.env == nullptr ? "" : c.env; env != config.userID) {
      config.userID = env;
      restartService();
      shortClient();
    }
    for (const Call& e : userCalls(r.ID)) {
      SCOPED_TRACE(std::string(c.name) + ": " + e.method + " " + e.path);
      auto answer = call(e.method, e.path, e.body, c.header);
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_EQ(answer.json, (json{{"error", c.error}}));
    }
  }
  EXPECT_EQ(sim.count(), 0u) << "nothing reached the Host";
  EXPECT_EQ(testing::readFile(server->dataPath()), fileBefore) << "no record was written";
  EXPECT_EQ(server->store().all().size(), 1u);
  // The owner still sees the record as it was.
  EXPECT_EQ(call("GET", "/api/v1/deployments/" + r.ID, "", r.UserID).body, before.body);
}

// The case that was seen: "zax-\xff" created a deployment, the file stored
// its owner as "zax-\uFFFD", and after a restart that user listed it while
// its creator saw "[]". Now the creation is refused, and an identity that is
// accepted, however far from ASCII, owns its record across the restart.
TEST_F(Identity, RecordsKeepTheirOwnerAcrossARestart) {
  const std::string refused = "zax-\xff";
  const std::string replaced = "zax-\xEF\xBF\xBD";
  const std::string accepted = "用户 \xF0\x9F\x98\x80\xE2\x80\xA8甲";
  auto bindPair = [&](const std::string& owner) {
    for (hostsim::Device d : sim.devices()) {
      if (d.serialNumber != a && d.serialNumber != b) continue;
      d.userId = owner;
      sim.addDevice(d);
    }
  };
  bindPair(refused);
  auto refusedCreate = create({}, refused);
  EXPECT_EQ(refusedCreate.status, 400) << refusedCreate.body;
  if (refusedCreate.status == 202) ASSERT_TRUE(waitForWorker(refusedCreate.json.value("id", "")));

  bindPair(accepted);
  auto created = create({}, accepted);
  EXPECT_EQ(created.status, 202) << created.body;
  const std::string id = created.json.value("id", "");
  if (created.status == 202) ASSERT_TRUE(waitForWorker(id));

  // The process ends and starts again over the same record file.
  restartService();

  auto other = call("GET", "/api/v1/deployments", "", replaced);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "[]\n");
  EXPECT_EQ(call("GET", "/api/v1/deployments", "", refused).status, 400);
  auto mine = call("GET", "/api/v1/deployments", "", accepted);
  ASSERT_EQ(mine.status, 200) << mine.body;
  ASSERT_EQ(mine.json.size(), 1u) << mine.body;
  EXPECT_EQ(mine.json[0]["id"], id);
}

}  // namespace
}  // namespace vz
