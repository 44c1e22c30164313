// The service binary killed with SIGKILL at random moments while it deploys,
// deletes and acts, then started again over the same data directory. Each
// time the record file must load, no record may be lost or doubled, and the
// loader's repairs apply: nothing is left active.
//
// VZ_CRASH_KILLS sets the number of kills (default 8; the long run documented
// in the README uses 250).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "base/http_client.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"1425023071001", "1425023071002"}, {"1425023071002", "1425023071001"}};

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Host whose transfers take a couple of seconds, so kills land in
    // every stage.
    std::ofstream(dir_.path() + "/scenario.json")
        << json{{"timing", {{"bytesPerSecond", 173359529984LL / 2}, {"deployStageMs", 300}}}}.dump();
    hostPort_ = testing::freePort();
    host_ = std::make_unique<testing::ChildProcess>(
        testing::binaryDir() + "/velkar-host-sim",
        std::vector<std::string>{"--port", std::to_string(hostPort_), "--scenario", dir_.path() + "/scenario.json"});
    ASSERT_TRUE(get("http://127.0.0.1:" + std::to_string(hostPort_) + "/model-host/v1/capabilities", 100));
  }

  void startService() {
    port_ = testing::freePort();
    svc_ = testing::startServiceBinary(port_, data_.path(), hostPort_);
    ASSERT_TRUE(svc_->waitForStderr("listening", 10s)) << svc_->stderrText();
  }

  std::optional<HttpResponse> send(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = client_.send(Context(), HttpRequest{.method = method,
                                                   .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                                                   .headers = {{"X-QX-User-ID", "user-1"}},
                                                   .body = body});
    if (!res) return std::nullopt;
    return *res;
  }

  bool get(const std::string& url, int attempts) {
    for (int i = 0; i < attempts; ++i) {
      auto res = client_.send(Context(), HttpRequest{.url = url, .headers = {{"X-QX-User-ID", "user-1"}}});
      if (res && res->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The ids in the record file; fails the test when it does not parse or
  // holds an id twice.
  std::set<std::string> fileIDs() {
    std::ifstream f(data_.path() + "/deployments.json");
    if (!f) return {};
    json doc = json::parse(f, nullptr, false);
    EXPECT_TRUE(doc.is_array()) << "the record file does not parse";
    std::set<std::string> ids;
    if (!doc.is_array()) return ids;
    for (const auto& r : doc) {
      EXPECT_TRUE(ids.insert(r.value("id", "")).second) << "record " << r.value("id", "") << " twice";
    }
    return ids;
  }

  testing::TempDir dir_;
  testing::TempDir data_;
  int hostPort_ = 0;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> host_;
  std::unique_ptr<testing::ChildProcess> svc_;
  HttpClient client_{10s};
};

TEST_F(CrashSafety, KilledAtRandomTheFileAlwaysLoadsWithNothingLostOrLeftActive) {
  const int kills = static_cast<int>(testing::envInt("VZ_CRASH_KILLS", 8));
  std::mt19937 rng(20261215);
  std::set<std::string> known;  // records the service accepted and never deleted
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    startService();
    // After the restart: every known record is there once, none active.
    auto list = send("GET", "/api/v1/deployments");
    ASSERT_TRUE(list && list->status == 200);
    json records = json::parse(list->body);
    std::set<std::string> listed;
    for (const auto& r : records) {
      listed.insert(r.value("id", ""));
      const std::string status = r.value("status", "");
      EXPECT_THAT(status, ::testing::AnyOf("succeeded", "failed", "canceled", "stopped")) << r.value("id", "");
    }
    for (const auto& id : known) EXPECT_TRUE(listed.contains(id)) << "lost " << id;
    EXPECT_EQ(listed.size(), records.size());

    // Something to be in the middle of when the kill comes.
    std::future<void> deleting;
    const auto& [rank0, rank1] = kPairs[rng() % kPairs.size()];
    auto withStatus = [&](std::initializer_list<std::string_view> statuses) -> std::string {
      for (const auto& r : records) {
        const std::string status = r.value("status", "");
        for (auto want : statuses) {
          if (status == want) return r.value("id", "");
        }
      }
      return "";
    };
    const unsigned action = rng() % 7;
    switch (action) {
      case 0:
      case 1: {
        auto created = send("POST", "/api/v1/deployments",
                            json{{"serialNumbers", {rank0, rank1}}, {"stopExisting", true}}.dump());
        if (created && created->status == 202) known.insert(json::parse(created->body).value("id", ""));
        break;
      }
      case 2:
        if (auto id = withStatus({"failed", "canceled"}); !id.empty()) {
          (void)send("POST", "/api/v1/deployments/" + id + "/retry");
        }
        break;
      case 3:
        if (!records.empty()) {
          const std::string id = records[rng() % records.size()].value("id", "");
          deleting = std::async(std::launch::async, [this, id] { (void)send("DELETE", "/api/v1/deployments/" + id); });
          // A record being deleted may or may not survive the kill.
          known.erase(id);
        }
        break;
      case 4:
        if (auto id = withStatus({"succeeded"}); !id.empty()) (void)send("POST", "/api/v1/deployments/" + id + "/stop");
        break;
      case 5:
        if (auto id = withStatus({"stopped"}); !id.empty()) {
          (void)send("POST", "/api/v1/deployments/" + id + "/start", json{{"stopExisting", true}}.dump());
        }
        break;
      case 6:
        if (!records.empty()) {
          const std::string id = records[rng() % records.size()].value("id", "");
          (void)send("PATCH", "/api/v1/deployments/" + id, json{{"deviceName", "renamed " + std::to_string(k)}}.dump());
        }
        break;
    }
    if (std::getenv("VZ_CRASH_VERBOSE") != nullptr) std::cout << "[ kill " << k << " ] action " << action << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 2500));
    svc_->signal(SIGKILL);
    ASSERT_TRUE(svc_->wait(10s).has_value());
    if (deleting.valid()) deleting.wait();  // its connection died with the service
    std::set<std::string> inFile = fileIDs();
    for (const auto& id : known) EXPECT_TRUE(inFile.contains(id)) << "lost from the file: " << id;
  }
}

}  // namespace
}  // namespace vz
