// Automatic recovery over real sockets: the simulated Host's model stops
// answering, the serving watchdog sees it, and the service restarts the
// pair through the stop and start actions' own code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.h"
#include "product/product.h"
#include "support/loopback.h"

namespace vz::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kBegin1 = "模型服务连续 3 次健康检查失败，开始自动恢复（第 1 次）";
constexpr std::string_view kSucceeded = "自动恢复成功";

class AutoRecovery : public ApiFixture {
 protected:
  // Recovery on, and the watchdog probing every 2 s (100 ms of real time).
  void watch(bool recover = true) {
    if (recover) server->enableAutoRecovery();
    server->startServingWatchdog(2s);
  }
  // The record's log lines of the recovery, oldest first.
  std::vector<std::string> recoveryLines(const std::string& id) {
    std::vector<std::string> lines;
    const nlohmann::json record = read(id);
    for (const auto& l : record["logs"]) {
      std::string m = l["message"];
      if (m.starts_with("模型服务连续") || m.starts_with("自动恢复")) lines.push_back(m);
    }
    return lines;
  }
  std::size_t linesEqual(const std::string& id, std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : recoveryLines(id)) n += line == text;
    return n;
  }
  std::size_t linesEnding(const std::string& id, std::string_view tail) {
    std::size_t n = 0;
    for (const auto& line : recoveryLines(id)) n += line.starts_with("模型服务连续") && line.ends_with(tail);
    return n;
  }
  // The Host's stops and deploys, in order, as "stop <serial>" or
  // "deploy <serial>".
  std::vector<std::string> pairCalls() {
    std::vector<std::string> calls;
    for (const auto& r : sim.requests({.method = "POST"})) {
      if (r.path.ends_with("/process/stop")) calls.push_back("stop " + r.serial);
      if (r.path.ends_with("/services/deploy")) calls.push_back("deploy " + r.serial);
    }
    return calls;
  }
  bool rankRunning(const std::string& serial) { return sim.serviceRunning(serial, std::string(kRankServiceID)); }
  std::string metricsText() { return call("GET", "/metrics", "", "").body; }
  bool roundsPass(std::uint64_t n) {
    const std::uint64_t from = server->servingWatchdog()->rounds();
    return eventually([&] { return server->servingWatchdog()->rounds() >= from + n; });
  }
};

TEST_F(AutoRecovery, ARankThatStopsAnsweringIsRestartedThroughStopAndStart) {
  const std::string id = succeeded();
  sim.clearRequests();
  watch();
  ASSERT_TRUE(sim.stallModel(a));

  ASSERT_TRUE(eventually([&] { return linesEqual(id, kSucceeded) == 1; })) << read(id).dump();
  EXPECT_THAT(recoveryLines(id), ElementsAre(std::string(kBegin1), std::string(kSucceeded)));
  const nlohmann::json r = read(id);
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["accessible"], true);

  // succeeded → stopped → starting → succeeded, in the stop and start
  // actions' own words.
  std::vector<std::string> trail;
  bool begun = false;
  for (const auto& l : r["logs"]) {
    std::string m = l["message"];
    if (m == kBegin1) begun = true;
    if (begun && (m == "AI 模型已停止，模型文件已保留" || m == "正在启动 AI 模型" || m == kSucceeded)) {
      trail.push_back(m);
    }
  }
  EXPECT_THAT(trail, ElementsAre("AI 模型已停止，模型文件已保留", "正在启动 AI 模型", std::string(kSucceeded)));
  // Both ranks stopped, then rank 1 (on B) before rank 0 (on A).
  EXPECT_THAT(pairCalls(), ElementsAre("stop " + a, "stop " + b, "deploy " + b, "deploy " + a));

  const nlohmann::json recovery = r["recovery"];
  EXPECT_EQ(recovery["attempts"], 1);
  EXPECT_TRUE(parseRFC3339(recovery["lastAt"].get<std::string>()).has_value());
  EXPECT_FALSE(recovery.contains("nextAt"));
  EXPECT_FALSE(recovery.contains("gaveUp"));
  // Kept in the file as well.
  EXPECT_EQ(stored(id)->Recovery->attempts, 1);

  // The model answers again, and stays recovered.
  ASSERT_TRUE(eventually([&] { return read(id)["serving"]["ok"] == true; }));
  const std::string m = metricsText();
  EXPECT_THAT(m, HasSubstr("velkar_zax_recoveries_total{outcome=\"succeeded\"} 1\n"));
  EXPECT_THAT(m, HasSubstr("velkar_zax_recoveries_total{outcome=\"failed\"} 0\n"));
  EXPECT_THAT(m, HasSubstr("velkar_zax_recoveries_running 0\n"));
}

TEST_F(AutoRecovery, AModelThatStaysDownIsRecoveredThriceAtTheBackoffsTimesThenGivenUp) {
  const std::string id = succeeded();
  watch();
  const std::chrono::nanoseconds waits[] = {1min, 5min};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // After a wait, more than 3 probes have failed by the time it begins.
    const std::string begin = "开始自动恢复（第 " + std::to_string(attempt) + " 次）";
    ASSERT_TRUE(sim.stallModel(a));
    if (attempt > 1) {
      // The next recovery waits, and says until when.
      ASSERT_TRUE(eventually([&] { return read(id)["recovery"].contains("nextAt"); })) << read(id).dump();
      const nlohmann::json recovery = read(id)["recovery"];
      const Time lastAt = *parseRFC3339(recovery["lastAt"].get<std::string>());
      const Time nextAt = *parseRFC3339(recovery["nextAt"].get<std::string>());
      EXPECT_EQ(nextAt.since(lastAt), waits[attempt - 2]);
      EXPECT_EQ(linesEnding(id, begin), 0u) << "not before its time";
      clock.advance(nextAt.since(clock.now()));
    }
    ASSERT_TRUE(eventually([&] { return linesEqual(id, kSucceeded) == static_cast<std::size_t>(attempt); }))
        << read(id).dump();
    EXPECT_EQ(linesEnding(id, begin), 1u);
    EXPECT_EQ(read(id)["recovery"]["attempts"], attempt);
  }
  // Each recovery began no sooner than its wait after the one before ended.
  const nlohmann::json logs = read(id)["logs"];
  std::vector<Time> begins, ends;
  for (const auto& l : logs) {
    std::string m = l["message"];
    if (m.starts_with("模型服务连续")) begins.push_back(*parseRFC3339(l["timestamp"].get<std::string>()));
    if (m == kSucceeded) ends.push_back(*parseRFC3339(l["timestamp"].get<std::string>()));
  }
  ASSERT_EQ(begins.size(), 3u);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_GE(begins[1].since(ends[0]), 1min);
  EXPECT_GE(begins[2].since(ends[1]), 5min);

  // A fourth failure: the service gives up and leaves the record as it is.
  ASSERT_TRUE(sim.stallModel(a));
  const std::string gaveUp = "自动恢复已停止：24 小时内已尝试 3 次，请手动处理";
  ASSERT_TRUE(eventually([&] { return linesEqual(id, gaveUp) == 1; })) << read(id).dump();
  clock.advance(1h);
  ASSERT_TRUE(roundsPass(5));
  const nlohmann::json r = read(id);
  EXPECT_EQ(linesEqual(id, gaveUp), 1u) << "said once";
  EXPECT_EQ(recoveryLines(id).size(), 7u) << "no fourth recovery";
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["serving"]["ok"], false);
  EXPECT_EQ(r["recovery"]["attempts"], 3);
  EXPECT_EQ(r["recovery"]["gaveUp"], true);
  EXPECT_FALSE(r["recovery"].contains("nextAt"));

  // The user's stop and start forget it all.
  EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);
  EXPECT_FALSE(read(id).contains("recovery"));
}

TEST_F(AutoRecovery, EndsAtThePreflightWhenAnotherServiceHoldsTheMemory) {
  const std::string id = succeeded();
  watch();
  ASSERT_TRUE(sim.stallModel(a));
  // Another package now runs on B, with most of its memory.
  ASSERT_TRUE(sim.addService(b, "com.example.comfyui", std::uint64_t{100} << 30));

  ASSERT_TRUE(eventually([&] { return server->recovery()->ended(Recovery::Outcome::refused) == 1; }));
  const nlohmann::json r = read(id);
  EXPECT_EQ(r["status"], "stopped") << "the record stays stopped";
  const auto lines = recoveryLines(id);
  ASSERT_EQ(lines.size(), 2u) << r.dump();
  EXPECT_EQ(lines[0], kBegin1);
  EXPECT_THAT(lines[1], ::testing::StartsWith("自动恢复未完成: "));
  EXPECT_THAT(lines[1], HasSubstr("请确认停止后再启动"));
  EXPECT_TRUE(sim.serviceRunning(b, "com.example.comfyui")) << "never stops another service";
  for (const auto& req : sim.requests({.method = "POST", .path = "/devices/*/process/stop"})) {
    EXPECT_THAT(req.body, Not(HasSubstr("comfyui")));
  }
  EXPECT_FALSE(rankRunning(a));
  EXPECT_FALSE(rankRunning(b));
  EXPECT_THAT(metricsText(), HasSubstr("velkar_zax_recoveries_total{outcome=\"refused\"} 1\n"));
}

TEST_F(AutoRecovery, TheUsersCancelOrDeleteWinsWithNothingLeftRunning) {
  struct Case {
    const char* name;
    const char* method;
    const char* suffix;
    long status;
  };
  const Case cases[] = {{"cancel", "POST", "/cancel", 200}, {"delete", "DELETE", "", 204}};
  // One record for both: the cancel first, then a retry and the delete.
  std::string id = succeeded();
  watch();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "delete") {
      sim.clearScripts();  // the held deploy stays held, answered by no one
      ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/retry").status, 202);
      ASSERT_TRUE(waitForWorker(id));
      ASSERT_EQ(read(id)["status"], "succeeded") << read(id).dump();
    }
    const int held = sim.waiting();
    // The restart's deploy of rank 1 hangs.
    sim.script({.method = "POST", .path = "/devices/*/services/deploy", .times = hostsim::Rule::kAlways,
                .action = hostsim::Action::hold});
    ASSERT_TRUE(sim.stallModel(a));
    ASSERT_TRUE(eventually([&] { return sim.waiting() == held + 1; })) << read(id).dump();
    ASSERT_EQ(server->recovery()->running(), 1u);
    EXPECT_EQ(read(id)["status"], "starting");

    const Answer acted = call(c.method, "/api/v1/deployments/" + id + c.suffix);
    EXPECT_EQ(acted.status, c.status) << acted.body;
    ASSERT_TRUE(eventually([&] { return server->recovery()->running() == 0; }));
    if (std::string(c.name) == "cancel") {
      EXPECT_EQ(server->recovery()->ended(Recovery::Outcome::canceled), 1u);
      const nlohmann::json r = read(id);
      EXPECT_EQ(r["status"], "canceled");
      EXPECT_FALSE(r.contains("recovery")) << "the user's action forgets it";
      EXPECT_EQ(recoveryLines(id).back(), "自动恢复未完成: 用户已中止自动恢复");
    } else {
      EXPECT_EQ(server->recovery()->ended(Recovery::Outcome::canceled), 2u);
      EXPECT_EQ(call("GET", "/api/v1/deployments/" + id).status, 404);
    }
    EXPECT_FALSE(rankRunning(a));
    EXPECT_FALSE(rankRunning(b));
  }
}

// While the recovery's restart brings rank 1 up (the record is starting),
// the owner's actions that the record refuses, or that have nothing to do,
// change nothing: the restart runs on and the model comes back.
TEST_F(AutoRecovery, TheOwnersRefusedActionsLeaveTheRestartRunning) {
  struct Case {
    const char* name;
    const char* suffix;
    long status;
    const char* error;  // the refusal's text, or "" for none
  };
  const Case cases[] = {
      {"stop", "/stop", 409, "只有已启动的 AI 模型可以暂停"},
      {"retry", "/retry", 409, "只有失败或取消的部署才能重试"},
      {"start", "/start", 200, ""},
  };
  const std::string id = succeeded();
  watch();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const int held = sim.waiting();
    sim.script({.method = "POST", .path = "/devices/*/services/deploy", .times = hostsim::Rule::kAlways,
                .action = hostsim::Action::hold});
    ASSERT_TRUE(sim.stallModel(a));
    if (round > 1) {
      // The next recovery waits for its backoff.
      ASSERT_TRUE(eventually([&] { return read(id)["recovery"].contains("nextAt"); })) << read(id).dump();
      clock.advance(1h);
    }
    ASSERT_TRUE(eventually([&] { return sim.waiting() == held + 1; })) << read(id).dump();
    ASSERT_EQ(read(id)["status"], "starting");
    const std::size_t stops = sim.count({.method = "POST", .path = "/devices/*/process/stop"});

    const Answer acted = call("POST", "/api/v1/deployments/" + id + c.suffix);
    EXPECT_EQ(acted.status, c.status) << acted.body;
    if (*c.error != '\0') {
      EXPECT_EQ(acted.json.value("error", ""), c.error);
    }
    // The restart goes on, held at rank 1, with nothing stopped.
    EXPECT_EQ(server->recovery()->running(), 1u);
    EXPECT_EQ(sim.waiting(), held + 1);
    EXPECT_EQ(sim.count({.method = "POST", .path = "/devices/*/process/stop"}), stops);
    EXPECT_EQ(read(id)["status"], "starting");

    sim.clearScripts();
    sim.releaseHeld();
    ASSERT_TRUE(eventually([&] { return server->recovery()->running() == 0; }));
    EXPECT_EQ(server->recovery()->ended(Recovery::Outcome::succeeded), static_cast<std::uint64_t>(round));
    EXPECT_EQ(server->recovery()->ended(Recovery::Outcome::canceled), 0u);
    const nlohmann::json r = read(id);
    EXPECT_EQ(r["status"], "succeeded") << r.dump();
    EXPECT_EQ(recoveryLines(id).back(), kSucceeded);
    EXPECT_TRUE(rankRunning(a));
    EXPECT_TRUE(rankRunning(b));
  }
}

// The owner's stop while the recovery stops the pair itself (its stop is
// slow): the recovery gives way at once, and the stop is the user's.
TEST_F(AutoRecovery, TheOwnersStopDuringTheRecoverysOwnStopWins) {
  const std::string id = succeeded();
  watch();
  sim.script({.method = "POST", .path = "/devices/*/process/stop", .times = hostsim::Rule::kAlways,
              .action = hostsim::Action::hold});
  ASSERT_TRUE(sim.stallModel(a));
  ASSERT_TRUE(eventually([&] { return sim.waiting() == 1; })) << read(id).dump();
  ASSERT_EQ(server->recovery()->running(), 1u);
  sim.clearScripts();

  std::thread release([&] {
    // The recovery's stop answers once the user's stop waits.
    std::this_thread::sleep_for(200ms);
    sim.releaseHeld();
  });
  const Answer stopped = call("POST", "/api/v1/deployments/" + id + "/stop");
  release.join();
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  ASSERT_TRUE(eventually([&] { return server->recovery()->running() == 0; }));
  EXPECT_EQ(server->recovery()->ended(Recovery::Outcome::canceled), 1u);
  const nlohmann::json r = read(id);
  EXPECT_EQ(r["status"], "stopped") << r.dump();
  EXPECT_FALSE(rankRunning(a));
  EXPECT_FALSE(rankRunning(b));
  EXPECT_EQ(sim.count({.method = "POST", .path = "/devices/*/services/deploy", .serial = a}), 1u)
      << "no restart after the user's stop";
}

TEST_F(AutoRecovery, OffByDefaultAFailingModelIsOnlyShown) {
  const std::string id = succeeded();
  sim.clearRequests();
  watch(/*recover=*/false);
  ASSERT_TRUE(sim.stallModel(a));
  ASSERT_TRUE(eventually([&] { return read(id)["serving"]["ok"] == false; }));
  ASSERT_TRUE(roundsPass(6));
  const nlohmann::json r = read(id);
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_FALSE(r.contains("recovery"));
  EXPECT_TRUE(recoveryLines(id).empty());
  EXPECT_TRUE(pairCalls().empty());
  EXPECT_EQ(server->recovery(), nullptr);
  EXPECT_THAT(metricsText(), Not(HasSubstr("velkar_zax_recoveries")));
  EXPECT_THAT(encodeRecordFile({{id, *stored(id)}}), Not(HasSubstr("recovery")));
}

TEST_F(AutoRecovery, AServiceRestartKeepsTheCountAndTheNextTime) {
  const std::string id = succeeded();
  watch();
  ASSERT_TRUE(sim.stallModel(a));
  ASSERT_TRUE(eventually([&] { return linesEqual(id, kSucceeded) == 1; }));
  ASSERT_TRUE(sim.stallModel(a));
  ASSERT_TRUE(eventually([&] { return read(id)["recovery"].contains("nextAt"); }));
  const nlohmann::json before = read(id)["recovery"];

  // The service restarts over its record file, in the middle of the wait.
  restartService();
  EXPECT_EQ(read(id)["recovery"], before);
  watch();
  ASSERT_TRUE(roundsPass(6));
  EXPECT_EQ(linesEnding(id, "开始自动恢复（第 2 次）"), 0u) << "not at once";
  EXPECT_EQ(read(id)["recovery"], before);

  const Time nextAt = *parseRFC3339(before["nextAt"].get<std::string>());
  clock.advance(nextAt.since(clock.now()));
  ASSERT_TRUE(eventually([&] { return linesEqual(id, kSucceeded) == 2; })) << read(id).dump();
  EXPECT_EQ(read(id)["recovery"]["attempts"], 2);
}

TEST_F(AutoRecovery, AStreakCountsTheFailedProbesOfTheCurrentRunOnly) {
  const std::string id = succeeded();
  // A recovery 5 s ago holds the next one back for a minute.
  DeploymentRecord r = *stored(id);
  r.Recovery = RecoveryState{.attempts = 1, .lastAt = clock.now().add(-5s)};
  putRecord(r);
  watch();
  ASSERT_TRUE(sim.stallModel(a));
  // Held back: the wait is shown, and more probes fail meanwhile.
  ASSERT_TRUE(eventually([&] { return read(id)["recovery"].contains("nextAt"); })) << read(id).dump();
  ASSERT_TRUE(roundsPass(2));
  ASSERT_EQ(server->recovery()->running(), 0u);

  // The user stops and starts the pair; the restart's health check passes.
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/start").status, 202);
  ASSERT_TRUE(waitForWorker(id));
  ASSERT_EQ(read(id)["status"], "succeeded") << read(id).dump();

  // The restarted model fails once, then twice: not yet a streak of three.
  ASSERT_TRUE(sim.stallModel(a));
  ASSERT_TRUE(eventually([&] { return read(id)["serving"]["ok"] == false; })) << read(id).dump();
  EXPECT_EQ(server->recovery()->running(), 0u);
  EXPECT_EQ(linesEnding(id, "开始自动恢复（第 1 次）"), 0u) << read(id).dump();
  // The third failure of this run begins a recovery, and says three.
  ASSERT_TRUE(eventually([&] { return linesEqual(id, kSucceeded) == 1; })) << read(id).dump();
  EXPECT_EQ(linesEqual(id, kBegin1), 1u) << read(id).dump();
  for (const auto& line : recoveryLines(id)) EXPECT_THAT(line, Not(HasSubstr("连续 5 次"))) << line;
}

// The record file as the service wrote it, with the record's "recovery"
// member replaced by member (or removed when it is discarded).
void rewriteRecovery(const std::string& path, const std::string& id, const nlohmann::json& member) {
  std::ifstream in(path);
  nlohmann::json file = nlohmann::json::parse(in);
  for (auto& record : file) {
    if (record["id"] == id) record["recovery"] = member;
  }
  std::ofstream(path, std::ios::trunc) << file.dump(2) << "\n";
}

TEST_F(AutoRecovery, ARecoveryMemberThatCannotBeTheServicesOwnIsDroppedAndTheRecordLoads) {
  const std::string id = succeeded();
  const std::string lastAtNow = formatRFC3339Nano(clock.now().add(-10min));
  struct Case {
    const char* name;
    nlohmann::json member;
    bool kept;
  };
  const Case cases[] = {
      {"a negative count", {{"attempts", -3}, {"lastAt", lastAtNow}}, false},
      {"a huge count", {{"attempts", 4000000000}, {"lastAt", lastAtNow}}, false},
      {"a fractional count", {{"attempts", 1.5}, {"lastAt", lastAtNow}}, false},
      {"a count as text", {{"attempts", "2"}, {"lastAt", lastAtNow}}, false},
      {"a numeric gaveUp", {{"attempts", 1}, {"lastAt", lastAtNow}, {"gaveUp", 1}}, false},
      {"an unreadable time", {{"attempts", 1}, {"lastAt", "yesterday"}}, false},
      {"the last day of year 9999", {{"attempts", 1}, {"lastAt", "9999-12-31T23:59:59Z"}}, false},
      {"a next time two hours ahead",
       {{"attempts", 1}, {"lastAt", lastAtNow}, {"nextAt", formatRFC3339Nano(clock.now().add(2h))}}, false},
      {"a string", "attempts", false},
      {"a list", nlohmann::json::array({1, 2}), false},
      {"the service's own", {{"attempts", 2}, {"lastAt", lastAtNow}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop.reset();
    server.reset();
    rewriteRecovery(dir.path() + "/deployments.json", id, c.member);
    ::testing::internal::CaptureStderr();
    startService();
    reconnect();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(server, nullptr);
    const Answer got = call("GET", "/api/v1/deployments/" + id);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json["status"], "succeeded");
    if (c.kept) {
      EXPECT_EQ(got.json["recovery"], c.member);
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_FALSE(got.json.contains("recovery")) << got.body;
      EXPECT_THAT(logged, HasSubstr("deployment " + id + ": recovery state dropped: ")) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
    // What the service writes, it reads back.
    ASSERT_TRUE(server->store().rewrite());
    restartService();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(read(id).contains("recovery"), c.kept);
  }

  // A record whose count was below zero is recovered as one never recovered:
  // the first recovery, with no wait before it.
  loop.reset();
  server.reset();
  rewriteRecovery(dir.path() + "/deployments.json", id, {{"attempts", -3}, {"lastAt", lastAtNow}});
  ::testing::internal::CaptureStderr();
  startService();
  reconnect();
  (void)::testing::internal::GetCapturedStderr();
  watch();
  ASSERT_TRUE(sim.stallModel(a));
  ASSERT_TRUE(eventually([&] { return linesEqual(id, kSucceeded) == 1; })) << read(id).dump();
  EXPECT_EQ(linesEqual(id, kBegin1), 1u);
  EXPECT_EQ(read(id)["recovery"]["attempts"], 1);
}

TEST_F(AutoRecovery, ARecoveryWhoseBeginningCannotBeWrittenLeavesThePairAlone) {
  const std::string id = succeeded();
  sim.clearRequests();
  watch();
  // Every write of the record file fails: a directory stands where the
  // file goes.
  const std::string path = server->dataPath();
  std::filesystem::rename(path, path + ".aside");
  std::filesystem::create_directory(path);
  ASSERT_TRUE(sim.stallModel(a));
  // Enough failed probes for a recovery, twice over (the turn to failing
  // is not written either, so the record does not show it).
  ASSERT_TRUE(roundsPass(7));
  EXPECT_EQ(server->recovery()->running(), 0u);
  EXPECT_TRUE(pairCalls().empty()) << "the pair is never touched";
  const nlohmann::json r = read(id);
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_FALSE(r.contains("recovery")) << r.dump();
  EXPECT_TRUE(recoveryLines(id).empty()) << r.dump();

  // Once the file can be written again, the next failed probe begins it.
  std::filesystem::remove(path);
  std::filesystem::rename(path + ".aside", path);
  ASSERT_TRUE(eventually([&] { return linesEqual(id, kSucceeded) == 1; })) << read(id).dump();
  EXPECT_THAT(pairCalls(), ElementsAre("stop " + a, "stop " + b, "deploy " + b, "deploy " + a));
}

}  // namespace
}  // namespace vz::testing
