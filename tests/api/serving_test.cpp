// The serving watchdog over real sockets: the service probes each succeeded
// deployment's model API through the simulated Host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "product/product.h"
#include "pipeline/serving_watchdog.h"
#include "support/loopback.h"
#include "support/promtool.h"

namespace vz::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr std::string_view kHealthPath = "/devices/*/services/health";

class Serving : public ApiFixture {
 protected:
  // The record's log lines of the watchdog, oldest first.
  std::vector<std::string> servingLines(const std::string& id) {
    std::vector<std::string> lines;
    const nlohmann::json record = read(id);
    for (const auto& l : record["logs"]) {
      std::string m = l["message"];
      if (m.starts_with("模型服务健康检查")) lines.push_back(m);
    }
    return lines;
  }
  std::size_t healthProbes(const std::string& serial) {
    return sim.count({.method = "POST", .path = std::string(kHealthPath), .serial = serial});
  }
  // Waits until the rounds have gone on past the present one.
  bool roundsPass(std::uint64_t n) {
    const std::uint64_t from = server->servingWatchdog()->rounds();
    return eventually([&] { return server->servingWatchdog()->rounds() >= from + n; });
  }
};

TEST_F(Serving, AFailingModelIsLoggedOnceAndItsRecoveryOnce) {
  const std::string id = succeeded();
  EXPECT_FALSE(read(id).contains("serving")) << "absent until the first probe";
  server->startServingWatchdog(2s);  // 100 ms on the fixture's clock

  ASSERT_TRUE(eventually([&] { return read(id).contains("serving"); }));
  nlohmann::json serving = read(id)["serving"];
  EXPECT_EQ(serving["ok"], true);
  EXPECT_FALSE(serving.contains("detail"));
  EXPECT_THAT(serving["checkedAt"].get<std::string>(), ::testing::MatchesRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));

  // Rank 0's model API stops answering for several rounds.
  sim.script({.method = "POST", .path = std::string(kHealthPath), .serial = a, .times = hostsim::Rule::kAlways,
              .status = 502, .body = hostsim::detailBody("model container exited")});
  ASSERT_TRUE(eventually([&] { return read(id)["serving"]["ok"] == false; }));
  ASSERT_TRUE(roundsPass(3));
  auto failing = read(id);
  EXPECT_EQ(failing["status"], "succeeded") << "the status never changes";
  EXPECT_EQ(failing["accessible"], true);
  EXPECT_THAT(failing["serving"]["detail"].get<std::string>(), HasSubstr("model container exited"));

  auto metrics = call("GET", "/metrics", "", "");
  EXPECT_THAT(metrics.body, HasSubstr("velkar_zax_serving{state=\"failing\"} 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("velkar_zax_serving{state=\"ok\"} 0\n"));
  EXPECT_EQ(promtoolProblems(metrics.body), "");

  sim.clearScripts();
  ASSERT_TRUE(eventually([&] { return read(id)["serving"]["ok"] == true; }));
  ASSERT_TRUE(roundsPass(3));
  EXPECT_FALSE(read(id)["serving"].contains("detail"));
  EXPECT_THAT(call("GET", "/metrics", "", "").body, HasSubstr("velkar_zax_serving{state=\"ok\"} 1\n"));

  auto lines = servingLines(id);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], StartsWith("模型服务健康检查失败: "));
  EXPECT_THAT(lines[0], HasSubstr("model container exited"));
  EXPECT_EQ(lines[1], "模型服务健康检查已恢复");
  // The log lines are stored; the check itself is not.
  std::string file = readFile(server->dataPath());
  EXPECT_THAT(file, HasSubstr("模型服务健康检查已恢复"));
  EXPECT_THAT(file, Not(HasSubstr("\"serving\"")));
}

TEST_F(Serving, AFirstProbeThatFailsIsLoggedAndAnswersCarryIt) {
  const std::string id = succeeded();
  sim.script({.method = "POST", .path = std::string(kHealthPath), .serial = a, .times = hostsim::Rule::kAlways,
              .action = hostsim::Action::drop});
  server->startServingWatchdog(2s);
  ASSERT_TRUE(eventually([&] { return read(id).contains("serving"); }));
  ASSERT_TRUE(roundsPass(2));
  auto one = read(id);
  EXPECT_EQ(one["serving"]["ok"], false);
  EXPECT_FALSE(one["serving"]["detail"].get<std::string>().empty());
  EXPECT_EQ(servingLines(id).size(), 1u);
  // The list and the event stream answer the same member.
  auto list = call("GET", "/api/v1/deployments");
  ASSERT_EQ(list.json.size(), 1u);
  EXPECT_EQ(list.json[0]["serving"]["ok"], false);
  // The probes go to rank 0 alone, as the owner.
  EXPECT_GT(healthProbes(a), 0u);
  EXPECT_EQ(healthProbes(b), 0u);
}

// Each failure the user is shown in its public words, the same in the
// answer's detail as in the log line: internal identifiers give way to the
// display name, and a probe that got no answer says what happened without
// the Host's address.
TEST_F(Serving, TheDetailSaysWhatFailedInPublicWordsWithoutTheHostsAddress) {
  const std::string id = succeeded();
  struct Case {
    const char* name;
    hostsim::Rule rule;
    std::string detail;
  };
  const nlohmann::json otherModel = {{"healthy", true},
                                     {"statusCode", 200},
                                     {"body", R"({"object":"list","data":[{"id":"some-other-model"}]})"}};
  const std::vector<Case> cases = {
      {"the model list lacks the served model",
       {.method = "POST", .path = std::string(kHealthPath), .serial = a, .times = hostsim::Rule::kAlways,
        .status = 200, .body = otherModel.dump()},
       "模型列表中没有 Velkar 未审查版"},
      {"the Host's own words name a service",
       {.method = "POST", .path = std::string(kHealthPath), .serial = a, .times = hostsim::Rule::kAlways,
        .status = 503, .body = hostsim::detailBody("velkar-tp2-model is restarting")},
       "Velkar 未审查版 is restarting"},
      // The probe's own limit (10 s) passes while the Host holds the answer.
      {"the probe times out",
       {.method = "POST", .path = std::string(kHealthPath), .serial = a, .times = hostsim::Rule::kAlways,
        .action = hostsim::Action::hold},
       "模型服务健康检查超时"},
      {"the Host closes the connection without an answer",
       {.method = "POST", .path = std::string(kHealthPath), .serial = a, .times = hostsim::Rule::kAlways,
        .action = hostsim::Action::drop},
       "主项目无响应"},
  };
  server->startServingWatchdog(2s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearScripts();
    sim.releaseHeld();
    sim.script(c.rule);
    std::string detail;
    EXPECT_TRUE(eventually([&] {
      const nlohmann::json serving = read(id).value("serving", nlohmann::json::object());
      detail = serving.value("detail", "");
      return detail == c.detail;
    })) << "detail: " << detail;
    for (const std::string& secret : {sim.baseURL(), std::string("127.0.0.1"), std::string("/model-host/"), a,
                                      std::string(kServedModelID), std::string(kRankServiceID)}) {
      EXPECT_THAT(detail, Not(HasSubstr(secret)));
    }
  }
  sim.clearScripts();
  sim.releaseHeld();
  // The first failure was logged with the detail the answers carry.
  auto lines = servingLines(id);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "模型服务健康检查失败: " + cases[0].detail);
}

TEST_F(Serving, OnlySucceededDeploymentsAreProbedAndAStopForgetsTheCheck) {
  const std::string id = succeeded();
  server->startServingWatchdog(2s);
  ASSERT_TRUE(eventually([&] { return read(id).contains("serving"); }));
  auto stopped = call("POST", "/api/v1/deployments/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(eventually([&] { return read(id)["status"] == "stopped"; }));
  ASSERT_TRUE(roundsPass(1));
  sim.clearRequests();
  ASSERT_TRUE(roundsPass(3));
  EXPECT_EQ(healthProbes(a), 0u) << "no probe while stopped";
  EXPECT_FALSE(read(id).contains("serving"));
  EXPECT_TRUE(servingLines(id).empty());
}

TEST_F(Serving, AProbeThatHangsIsNeverJoinedByAnotherAndShutdownEndsIt) {
  const std::string id = succeeded();
  sim.script({.method = "POST", .path = std::string(kHealthPath), .serial = a, .times = hostsim::Rule::kAlways,
              .action = hostsim::Action::hold});
  sim.clearRequests();
  // A probe limit far beyond any test's time: only the cancel can end it.
  server->startServingWatchdog(0s);
  auto watchdog = std::make_unique<ServingWatchdog>(
      server->store(), clock, 2s,
      [this](const Context& ctx, const DeploymentRecord& r) {
        return server->pipeline().probeServing(ctx, recordSerialNumbers(r)[0], r.UserID);
      },
      std::chrono::hours(24));
  ASSERT_TRUE(eventually([&] { return sim.waiting() == 1; }));
  // Many intervals later there is still the one probe.
  for (int i = 0; i < 10; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(healthProbes(a), 1u);
  EXPECT_EQ(watchdog->rounds(), 0u);
  watchdog->stop();
  EXPECT_EQ(watchdog->rounds(), 0u);
  EXPECT_TRUE(eventually([&] { return sim.waiting() == 0; })) << "the held probe's connection went away";
  EXPECT_FALSE(read(id).contains("serving")) << "a probe ended by shutdown says nothing";
}

}  // namespace
}  // namespace vz::testing
