// Whole deployments through the API while the simulated Host misbehaves:
// random 5xx answers, dropped connections, invalid JSON, answers that stall
// past the client's time limits, and jobs cancelled under the service. Every
// deployment must reach its worker, and every record end in a state of its
// own ("succeeded", "failed", "canceled" or "stopped"), never stay active
// once its worker has ended; the faults must show in the service's figures
// of Host exchanges; the record file must load; no thread may be left
// behind.
//
// VZ_FAULT_DEPLOYMENTS sets the least number of deployments per fault mix
// (default 2; the long run documented in the README uses 30).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "api/api_fixture.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using hostsim::Action;
using hostsim::Rule;
using nlohmann::json;

int threadsOfThisProcess() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

struct FaultMix {
  const char* name;
  std::vector<Rule> rules;
  // When set, the time limit of the service's ordinary, stop and status
  // clients for this mix (their own 20 s and 120 s would make a stall take
  // minutes).
  std::chrono::milliseconds timeLimit{0};
  // The outcome its faults are counted under in the service's figures of
  // Host exchanges ("5xx", "transport"); empty when they come as answers
  // that count as 2xx.
  std::string outcome;
};

// Names the mix in test listings instead of printing its bytes.
void PrintTo(const FaultMix& mix, std::ostream* os) { *os << mix.name; }

std::vector<Rule> onEveryPath(Rule r) {
  std::vector<Rule> out;
  for (const char* path : {"/devices/**", "/artifacts/**", "/runtime-caches/**", "/capabilities"}) {
    Rule copy = r;
    copy.path = path;
    copy.times = Rule::kAlways;
    out.push_back(copy);
  }
  return out;
}

std::vector<FaultMix> mixes() {
  std::vector<FaultMix> out;
  out.push_back({"server_errors", onEveryPath({.status = 503, .body = hostsim::detailBody("busy"), .share = 0.08}),
                 0ms, "5xx"});
  auto errors500 = onEveryPath({.status = 500, .share = 0.04});
  auto& m = out.back().rules;
  m.insert(m.end(), errors500.begin(), errors500.end());
  out.push_back({"dropped_connections", onEveryPath({.action = Action::drop, .share = 0.06}), 0ms, "transport"});
  out.push_back({"invalid_json", onEveryPath({.action = Action::invalidJson, .share = 0.06})});
  // A stalled answer arrives after the client has given up on it: 1.5 s
  // of real time on the simulated Host's clock, which runs kClockRate
  // times faster than the service's time limits.
  out.push_back({"stalls_past_the_time_limits",
                 onEveryPath({.delay = 1500ms * testing::kClockRate, .action = Action::pass, .share = 0.05}), 600ms,
                 "transport"});
  out.push_back({"jobs_cancelled_under_the_service",
                 {{.method = "GET", .path = "/artifacts/prepare/*", .times = Rule::kAlways, .status = 200,
                   .body = R"({"jobId":"x","status":"canceled","message":"canceled by the Host"})", .share = 0.3},
                  {.method = "GET", .path = "/devices/*/images/load/*", .times = Rule::kAlways, .status = 200,
                   .body = R"({"jobId":"x","status":"canceled"})", .share = 0.3}}});
  return out;
}

class FaultInjection : public testing::ApiFixture, public ::testing::WithParamInterface<FaultMix> {
 protected:
  static hostsim::Options options() {
    auto o = testing::fastSimOptions();
    o.seed = 7;
    return o;
  }
  FaultInjection() : testing::ApiFixture(options()) {}

  // The service's count of Host exchanges by outcome ("2xx", "5xx",
  // "transport", ...), from /metrics.
  std::map<std::string, long> hostExchangesByOutcome() {
    std::map<std::string, long> out;
    std::istringstream lines(call("GET", "/metrics").body);
    const std::string family = "velkar_zax_host_requests_total{", label = "outcome=\"";
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find(label);
      if (line.rfind(family, 0) != 0 || at == std::string::npos) continue;
      const std::size_t from = at + label.size();
      out[line.substr(from, line.find('"', from) - from)] += std::stol(line.substr(line.rfind(' ') + 1));
    }
    return out;
  }
};

TEST_P(FaultInjection, EveryRecordEndsInADefinedStateAndNothingIsLeftBehind) {
  const int deployments = static_cast<int>(testing::envInt("VZ_FAULT_DEPLOYMENTS", 2));
  // The test's own pooled connections keep threads in the service; they
  // are closed before each count.
  (void)call("GET", "/api/v1/health");
  reconnect();
  {
    // The process's one deadline timer thread, started here so that it is
    // part of the base.
    ScopedContext warm(withTimeout(Context(), 1s));
  }
  ASSERT_TRUE(testing::eventually([&] { return loop->http().activeConnections() == 0; }));
  const int baseThreads = threadsOfThisProcess();

  if (auto limit = GetParam().timeLimit; limit.count() > 0) {
    HostApi::Limits limits = server->host().limits();
    limits.ordinary = limits.stop = limits.status = limit;
    server->host().setLimits(limits);
  }
  for (const auto& r : GetParam().rules) sim.script(r);
  std::map<std::string, int> outcomes;
  std::set<std::string> errors;
  // The faults are drawn at random: when the configured deployments ended
  // without one showing, up to 10 more are run.
  auto faultsShown = [&] {
    const auto exchanges = hostExchangesByOutcome();
    const auto it = exchanges.find(GetParam().outcome);
    return GetParam().outcome.empty() || (it != exchanges.end() && it->second > 0);
  };
  for (int i = 0; i < deployments || (i < deployments + 10 && !faultsShown()); ++i) {
    // A create that a fault refuses is asked for again, so that each
    // deployment reaches a worker.
    testing::Answer created;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::size_t records = server->store().all().size();
      created = create();
      if (created.status == 202) break;
      ++outcomes["refused " + std::to_string(created.status)];
      // A refusal is a clean answer and leaves no record behind.
      EXPECT_TRUE(created.json.is_object() &&
                  (created.json.contains("error") || created.json.value("requiresConfirmation", false)))
          << created.body;
      EXPECT_EQ(server->store().all().size(), records) << created.body;
    }
    ASSERT_EQ(created.status, 202) << "20 creates in a row refused, the last with " << created.body;
    const std::string id = created.json["id"];
    // The answer is the record as created, still active: only its worker
    // ends it.
    EXPECT_TRUE(isActive(StatusWord::read(created.json.value("status", "")))) << created.body;
    ASSERT_TRUE(waitForWorker(id)) << "worker of " << id << " never ended";
    auto r = stored(id);
    ASSERT_TRUE(r);
    ++outcomes[std::string(r->Status.text())];
    EXPECT_TRUE(isTerminal(r->Status)) << id << " stayed " << r->Status << " at " << r->Stage;
    if (r->Status == RecordStatus::failed) {
      EXPECT_FALSE(r->Error.empty());
      errors.insert(r->Error);
    }
    // Clean up as a user would: delete until it goes (faults may interrupt).
    int tries = 0;
    while (stored(id) && tries++ < 20) (void)call("DELETE", "/api/v1/deployments/" + id);
    if (stored(id)) {
      sim.clearScripts();
      EXPECT_EQ(call("DELETE", "/api/v1/deployments/" + id).status, 204);
      for (const auto& rule : GetParam().rules) sim.script(rule);
    }
  }
  sim.clearScripts();
  std::string summary;
  for (const auto& [k, n] : outcomes) summary += k + "=" + std::to_string(n) + " ";
  summary += "| Host exchanges:";
  for (const auto& [k, n] : hostExchangesByOutcome()) summary += " " + k + "=" + std::to_string(n);
  std::cout << "[ fault mix ] " << GetParam().name << ": " << summary << "\n";
  EXPECT_TRUE(faultsShown()) << "no Host exchange ended " << GetParam().outcome << ": the mix injected nothing";
  for (const auto& e : errors) std::cout << "[ fault mix ]   failed with: " << e << "\n";

  // Nothing stays active, the file loads, and unknown paths are still 404.
  for (const auto& r : server->store().all()) EXPECT_FALSE(isActive(r.Status)) << r.ID;
  EXPECT_EQ(server->workers().attachedCount(), 0u);
  EXPECT_EQ(server->workers().expectedCount(), 0u);
  RecordStore reread(server->dataPath(), clock);
  EXPECT_TRUE(reread.load());
  EXPECT_EQ(call("GET", "/api/v1/fault-injection").status, 404);
  EXPECT_EQ(server->workers().running(), 0);
  // Connection and worker threads come back to where they were. The
  // simulated Host's own connection threads go with it.
  reconnect();
  sim.stop();
  EXPECT_TRUE(testing::eventually([&] { return threadsOfThisProcess() <= baseThreads; }))
      << threadsOfThisProcess() << " threads, " << baseThreads << " before";
}

INSTANTIATE_TEST_SUITE_P(Mixes, FaultInjection, ::testing::ValuesIn(mixes()),
                         [](const ::testing::TestParamInfo<FaultMix>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vz
