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
  r.Status = std::string(kStatusFailed);
  r.Stage = "failed";
  r.SerialNumbers = {a, b};
  r.StartedAt = Time::fromUnix(1'700'000'000, 0);
  putRecord(r);
  const std::string fileBefore = testing::readFile(server->dataPath());
  const Answer before = call("GET", "/api/v1/deployments/" + r.ID, "", r.UserID);
  ASSERT_EQ(before.status, 200) << before.body;

  struct Case {
    const char* name;
    std::string header;  // "": no header
    const char* env;     // nullptr: unset
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"header not UTF-8", "zax-\xff", nullptr, kUserIdentityNotUTF8},
      {"header with a C1 control", "zax-\xc2\x80", nullptr, kUserIdentityControl},
      {"header with a tab", "zax\tuser", nullptr, kUserIdentityControl},
      {"environment not UTF-8", "", "zax-\xff", kUserIdentityNotUTF8},
      {"environment with DEL", "", "zax\x7f", kUserIdentityControl},
  };
  sim.clearRequests();
  for (const Case& c : cases) {
    testing::ScopedEnv env("FENNIC_USER_ID", c.env);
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

}  // namespace
}  // namespace vz
