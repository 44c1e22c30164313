// Shared set-up of the simulator's own tests: a started HostSim and a libcurl
// client that talks to it as the service does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "host_sim.h"
#include "support/eventually.h"

namespace vz::hostsim::test {

using namespace std::chrono_literals;

inline const std::string kUser{kDefaultUser};
inline const std::string kA{kThorA};
inline const std::string kB{kThorB};
inline const std::string kStoragePath = "AI 模型/Velkar 未审查版";
inline const std::string kImageRef = "registry.example.com/velkar/velkar:runtime-0.2.0-arm64";
inline const std::string kImageName = "velkar-runtime-0.2.0-arm64.tar";
inline const std::string kService = "velkar-tp2-model";

struct Reply {
  long status = 0;
  std::string body;
  Json json;  // discarded when the body is not JSON
  std::string error;  // the transport error, when there was no answer
};

// The set of member names of a JSON object.
inline std::set<std::string> keys(const Json& j) {
  std::set<std::string> out;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) out.insert(k);
  }
  return out;
}

inline std::string hex64(char c) { return std::string(64, c); }

// A compose document of the form the service renders, reduced to what the
// simulator reads from it.
inline std::string compose(int rank) {
  std::string doc =
      "services:\n  model:\n    image: " + kImageRef +
      "\n    network_mode: host\n    command: >\n      vllm serve /models/velkar --served-model-name velkar-uncensored"
      " --port 19038 --max-model-len 1048576 --tensor-parallel-size 2 --node-rank " +
      std::to_string(rank);
  if (rank == 1) doc += " --headless";
  return doc + "\n";
}

inline Json deployBody(int rank) {
  return Json{{"serviceId", kService}, {"compose", compose(rank)}, {"forceRecreate", false}, {"dirOverWrite", true}};
}

class SimTest : public ::testing::Test {
 protected:
  // Fast defaults; a test that needs other speeds sets options_ in its
  // constructor.
  static Options fastOptions() {
    Options o;
    o.deployStageTime = 100ms;
    o.bytesPerSecond = 173359529984;  // the runtime image archive in about 1 s
    return o;
  }

  SimTest() : SimTest(fastOptions()) {}
  explicit SimTest(Options o) : options_(std::move(o)) {}

  void SetUp() override {
    sim_ = std::make_unique<HostSim>(options_);
    ASSERT_TRUE(sim_->start()) << sim_->error();
  }

  HostSim& sim() { return *sim_; }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& user = kUser, std::size_t maxBody = std::size_t{64} << 20) {
    return callURL(method, sim_->url(path), body, user, maxBody);
  }

  Reply callURL(const std::string& method, const std::string& url, const std::string& body = "",
                const std::string& user = kUser, std::size_t maxBody = std::size_t{64} << 20) {
    return callWith(client_, method, url, body, user, maxBody);
  }

  // On a client of the caller's: for a call from a thread of its own.
  static Reply callWith(HttpClient& client, const std::string& method, const std::string& url,
                        const std::string& body = "", const std::string& user = kUser,
                        std::size_t maxBody = std::size_t{64} << 20) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (!user.empty()) req.headers.emplace_back("X-QX-User-ID", user);
    req.body = body;
    Reply r;
    auto res = client.send(Context::background(), req, maxBody);
    if (!res) {
      r.error = res.error().text();
      return r;
    }
    r.status = res->status;
    r.body = res->body;
    r.json = Json::parse(r.body, nullptr, false);
    return r;
  }

  Reply get(const std::string& path, const std::string& user = kUser) { return call("GET", path, "", user); }
  Reply post(const std::string& path, const Json& body, const std::string& user = kUser) {
    return call("POST", path, body.dump(), user);
  }

  // Polls until pred(reply) holds; fails the test after the deadline.
  Reply pollUntil(const std::string& path, const std::function<bool(const Reply&)>& pred,
                  std::chrono::seconds deadline = 30s) {
    Reply r;
    if (vz::testing::eventually([&] { return pred(r = get(path)); }, deadline, 20ms)) return r;
    ADD_FAILURE() << "condition not reached within " << deadline.count() << " s; last answer " << r.status << " "
                  << r.body;
    return r;
  }

  // Waits until n requests sit in a scripted delay or hold.
  void waitForWaiting(int n) {
    vz::testing::eventually([&] { return sim_->waiting() >= n; }, 30s);
    ASSERT_EQ(sim_->waiting(), n);
  }

  // Puts the runtime image archive on the network drive.
  void putImageArchive(std::int64_t size = 173359529984) {
    sim_->putDriveFile({.storagePath = kStoragePath, .name = kImageName, .size = size, .sha256 = hex64('a')});
  }

  Json imageLoadBody(std::int64_t size = 173359529984, bool async = true) {
    return Json{{"storagePath", kStoragePath}, {"image", kImageRef}, {"imageId", "sha256:" + hex64('b')},
                {"name", kImageName},          {"size", size},       {"sha256", hex64('a')},
                {"async", async}};
  }

  Options options_;
  std::unique_ptr<HostSim> sim_;
  HttpClient client_{60s};
};

}  // namespace vz::hostsim::test
