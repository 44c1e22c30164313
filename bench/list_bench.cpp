// Latency of GET /api/v1/deployments with 20 records over one pair of
// devices, while two workers update their records twice a second, and the
// number of Host calls one listing makes. The service and the simulated
// Host run in this process, on loopback sockets.
//
// Usage: list_bench [requests]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <unistd.h>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "http/http_server.h"
#include "server/server.h"
#include "host_sim.h"

using namespace std::chrono;

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 500;
  vz::hostsim::HostSim sim;
  if (!sim.start()) return 1;
  const std::string user(vz::hostsim::kDefaultUser), a(vz::hostsim::kThorA), b(vz::hostsim::kThorB);
  sim.addService(a, "velkar-tp2-model", 112 * vz::hostsim::kGiB);
  sim.addService(b, "velkar-tp2-model", 112 * vz::hostsim::kGiB);

  auto dir = std::filesystem::temp_directory_path() / ("vz-list-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = vz::Server::create({.backendURL = sim.baseURL(), .dataDir = dir.string()});
  if (!server) return 1;
  auto& store = (*server)->store();
  {
    std::vector<vz::DeploymentRecord> records;
    // Records 0 to 19 have succeeded. Records 20 and 21 are still deploying, and the two workers
    // below update one each.
    for (int i = 0; i < 22; ++i) {
      vz::DeploymentRecord r;
      r.ID = "rec-" + std::to_string(i);
      r.UserID = user;
      r.Status = i < 20 ? vz::RecordStatus::succeeded : vz::RecordStatus::deploying;
      r.SerialNumbers = {a, b};
      r.StartedAt = vz::Time::fromUnix(1'700'000'000 + i, 0);
      for (int k = 0; k < 200; ++k) r.Logs.push_back({r.StartedAt, "log line " + std::to_string(k)});
      records.push_back(std::move(r));
    }
    if (!store.TEST_put(records)) return 1;
  }

  vz::HttpServer http((*server)->handler());
  auto bound = http.bind("127.0.0.1", 0);
  if (!bound) return 1;
  const int port = *bound;
  std::thread serving([&] { (void)http.serve(); });

  // Two workers reporting progress twice a second.
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop goes on changing it: worker 0 keeps to rec-20 and
    // worker 1 to rec-21.
    workers.emplace_back([&, w] {
      for (int step = 0; !stop; ++step) {
        store.reportProgress("rec-" + std::to_string(20 + w),
                             {.message = "progress " + std::to_string(step), .progress = step % 100});
        // stop is looked at only between sleeps, so joining a worker can take up to half a second.
        std::this_thread::sleep_for(milliseconds(500));
      }
    });
  }

  vz::HttpClient client(seconds(30));
  vz::HttpRequest req{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/deployments",
                      .headers = {{"X-QX-User-ID", user}}};
  std::vector<double> ms;
  // Starts the count at the first listing, without the calls made during set-up.
  sim.clearRequests();
  int errors = 0;
  for (int i = 0; i < requests; ++i) {
    auto t0 = steady_clock::now();
    auto res = client.send(vz::Context(), req, std::size_t{64} << 20);
    // Failed requests are timed too, so the percentiles cover every request sent.
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!res || res->status != 200) ++errors;
  }
  // Taken before the shutdown, so that nothing after the last listing is counted.
  const double hostCalls = static_cast<double>(sim.count()) / requests;
  stop = true;
  // The workers write to the store, so they end before the service is taken down. http.stop() then
  // lets serve() return, without which the join below would not finish.
  for (auto& t : workers) t.join();
  http.stop();
  serving.join();
  // pct picks by position and ms.back() serves as the maximum, so both need ascending order.
  std::sort(ms.begin(), ms.end());
  // Takes the value at position p * size, capped at the last one. With 500 requests p50 is ms[250]
  // and p99 is ms[495], so four values lie above it.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("GET /api/v1/deployments, 20 records on one pair, 2 workers updating twice a second\n");
  std::printf("%-10s %10s\n", "requests", std::to_string(requests).c_str());
  std::printf("%-10s %10d\n", "errors", errors);
  std::printf("%-10s %10.2f ms\n%-10s %10.2f ms\n%-10s %10.2f ms\n%-10s %10.2f ms\n%-10s %10.2f ms\n", "p50", pct(0.5),
              "p90", pct(0.9), "p99", pct(0.99), "max", ms.back(), "mean",
              std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size());
  std::printf("%-10s %10.2f per listing\n", "host calls", hostCalls);
  // Ends the service before its data directory is removed. The server and its store must not be
  // used after this.
  server->reset();
  std::filesystem::remove_all(dir);
  // A single failed listing makes the exit status 1, so a script can tell that the figures are
  // spoiled.
  return errors == 0 ? 0 : 1;
}
