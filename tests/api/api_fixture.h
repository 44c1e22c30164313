// The whole service on a loopback port, talking to the simulated Host on
// another, with waits that run faster than real time; and a small client
// for its API.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/strings.h"
#include "server/server.h"
#include "host_sim.h"
#include "support/device_work.h"
#include "support/eventually.h"
#include "support/loopback.h"

namespace vz::testing {

struct Answer {
  long status = 0;
  std::string body;
  nlohmann::json json;  // discarded when the body is not JSON
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFoldASCII(k, name)) return v;
    }
    return "";
  }
  std::vector<std::pair<std::string, std::string>> headers;
};

class ApiFixture : public ::testing::Test {
 protected:
  explicit ApiFixture(hostsim::Options options = fastSimOptions()) : sim(timedOn(std::move(options), clock)) {
    clock.drive(kClockRate);
  }

  void SetUp() override {
    ASSERT_TRUE(sim.start()) << sim.error();
    startService();
  }

  // The service over the data directory, on a new loopback port, with
  // config's settings.
  void startService() {
    ServiceConfig c = config;
    c.backendURL = sim.baseURL();
    c.dataDir = dir.path();
    auto s = Server::create(std::move(c), clock);
    ASSERT_TRUE(s) << s.error().text();
    server = std::move(*s);
    loop = std::make_unique<LoopbackServer>(server->handler(), Server::httpOptions());
  }

  // A new service over the same record file and the same simulated Host, as
  // after a restart of the process; the client's connections go with the
  // old one.
  void restartService() {
    loop.reset();
    server.reset();
    startService();
    reconnect();
  }

  void TearDown() override {
    loop.reset();
    server.reset();
  }

  // One exchange with the service as user (empty: no identity header).
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& user = std::string(hostsim::kDefaultUser)) {
    HttpRequest req;
    req.method = method;
    req.url = loop->url(path);
    req.body = body;
    if (!user.empty()) req.headers.emplace_back("X-QX-User-ID", user);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = client->send(Context::background(), req, std::size_t{16} << 20);
    Answer a;
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error().text();
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.headers = res->headers;
    a.json = nlohmann::json::parse(res->body, nullptr, false);
    return a;
  }

  // Creates a deployment on the pair (A, B unless given) and returns the
  // answer.
  Answer create(nlohmann::json body = {}, const std::string& user = std::string(hostsim::kDefaultUser)) {
    if (!body.contains("serialNumbers")) body["serialNumbers"] = {std::string(hostsim::kThorA), std::string(hostsim::kThorB)};
    return call("POST", "/api/v1/deployments", body.dump(), user);
  }

  // Closes the client's pooled connections to the service.
  void reconnect() { client = std::make_unique<HttpClient>(std::chrono::milliseconds(60000)); }

  // The stored record, as the store holds it.
  std::optional<DeploymentRecord> stored(const std::string& id) { return server->store().get(id); }

  // Every later GET matching path (and serial, when given) gets this answer.
  void answerWith(const std::string& path, const nlohmann::json& body, int status = 200,
                  const std::string& serial = "") {
    sim.script({.method = "GET",
                .path = path,
                .serial = serial,
                .times = hostsim::Rule::kAlways,
                .action = hostsim::Action::respond,
                .status = status,
                .body = body.dump()});
  }

  // Waits (up to 60 s) until the record's worker has ended.
  bool waitForWorker(const std::string& id) {
    SignalPtr done = server->workers().doneSignal(id);
    return done == nullptr || done->waitFor(std::chrono::seconds(60));
  }

  // The record as its owner reads it.
  nlohmann::json read(const std::string& id) { return call("GET", "/api/v1/deployments/" + id).json; }

  // A deployment on the pair that has succeeded.
  std::string succeeded() {
    auto created = create();
    EXPECT_EQ(created.status, 202) << created.body;
    const std::string id = created.json.value("id", "");
    EXPECT_TRUE(waitForWorker(id));
    EXPECT_EQ(read(id)["status"], "succeeded");
    return id;
  }

  // Writes a record straight into the store (and the file).
  void putRecord(const DeploymentRecord& r) {
    (void)server->store().TEST_put(r);
  }

  const std::string user{hostsim::kDefaultUser};
  const std::string a{hostsim::kThorA};
  const std::string b{hostsim::kThorB};

  // The settings of the next startService (its Host and data directory
  // aside).
  ServiceConfig config;
  TempDir dir;
  // The service and the simulated Host share it; it runs 20 times faster
  // than real time.
  SimulatedClock clock;
  hostsim::HostSim sim;
  std::unique_ptr<Server> server;
  std::unique_ptr<LoopbackServer> loop;
  std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>(std::chrono::milliseconds(60000));
};

}  // namespace vz::testing
