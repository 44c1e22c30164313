// 64 event streams open at once (the most the service admits: 16 for each
// of four users, a user's share) on GET /api/v1/deployments/events, while
// each user's deployment reports progress: the time from a stored change to
// its event on each stream (p50, p99, max),
// the process's CPU while the streams follow, and its memory before and
// after they open. The service, the simulated Host and the 64 clients run
// in this process, on loopback sockets; the CPU figure is theirs together.
//
// Usage: events_bench [changes] [milliseconds between changes]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "api/events.h"
#include "http/http_server.h"
#include "server/server.h"
#include "host_sim.h"

using namespace std::chrono;

using vz::bench::connectTo;
using vz::bench::percentile;

namespace {

// Resident memory of this process in KiB. atol skips the blanks after the 6 characters of the
// label and stops at the unit; without such a line the result is 0.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// User and system time of all threads so far. 2 s and 1 s with 300,000 and 400,000 microseconds
// give 3.7 s.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int gapMs = argc > 2 ? std::atoi(argv[2]) : 300;
  // Taken from the service's own limit, so the benchmark follows it when it changes.
  const int streams = vz::EventHub::kMaxStreams;
  vz::hostsim::HostSim sim;
  if (!sim.start()) return 1;
  const std::string user(vz::hostsim::kDefaultUser), a(vz::hostsim::kThorA), b(vz::hostsim::kThorB);

  auto dir = std::filesystem::temp_directory_path() / ("vz-events-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = vz::Server::create({.backendURL = sim.baseURL(), .dataDir = dir.string()});
  if (!server) return 1;
  auto& store = (*server)->store();
  const std::vector<std::string> users{user, "user-2", "user-3", "user-4"};
  std::vector<std::string> ids;
  // ids[k] belongs to users[k]. The streams and the keys of sentAt rely on this order.
  for (const auto& u : users) {
    vz::DeploymentRecord r;
    r.ID = "rec-running-" + u;
    r.UserID = u;
    r.Status = vz::RecordStatus::deploying;
    r.SerialNumbers = {a, b};
    r.StartedAt = vz::Time::fromUnix(1'700'000'000, 0);
    for (int k = 0; k < 50; ++k) r.Logs.push_back({r.StartedAt, "log line " + std::to_string(k)});
    if (!store.TEST_put(r)) return 1;
    ids.push_back(r.ID);
  }

  vz::HttpServer http((*server)->handler(), vz::Server::httpOptions());
  // Port 0 lets the system choose, and bind returns the port it got.
  auto bound = http.bind("127.0.0.1", 0);
  if (!bound) return 1;
  const int port = *bound;
  std::thread serving([&] { (void)http.serve(); });

  const long rssBefore = rssKiB();
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    // Stream i belongs to user i % 4, which deals the streams out evenly. The reader uses the same
    // rule to tell whose change an event reports.
    const std::string request = "GET /api/v1/deployments/events HTTP/1.1\r\nHost: bench\r\nX-QX-User-ID: " + users[i % 4] + "\r\n\r\n";
    int fd = connectTo(port);
    if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::fprintf(stderr, "stream %d did not open\n", i + 1);
      return 1;
    }
    fds.push_back(fd);
  }

  // When each change was stored, by its marker.
  std::mutex mu;
  // The key is change * 4 + user: change 7 of user 2 is stored under 30.
  std::map<int, steady_clock::time_point> sentAt;
  std::vector<double> latencyMs;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<std::string> buf(fds.size());
    // Starts below 0 so that tick 0 counts as new.
    std::vector<int> lastSeen(fds.size(), -1);
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
    char chunk[65536];
    while (!done) {
      // The timeout lets the thread notice done even when no stream has anything to read.
      if (::poll(pfds.data(), pfds.size(), 100) <= 0) continue;
      // One time serves every stream found ready in this turn, so the parsing below does not add
      // to the latencies.
      const auto now = steady_clock::now();
      for (std::size_t i = 0; i < pfds.size(); ++i) {
        if ((pfds[i].revents & POLLIN) == 0) continue;
        ssize_t n = ::recv(pfds[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0) continue;
        buf[i].append(chunk, static_cast<std::size_t>(n));
        // Each change's message is "tick N"; the newest one in what came.
        for (std::size_t at; (at = buf[i].find("\"message\":\"tick ")) != std::string::npos;) {
          // 16 is the length of the text searched for, so the number starts right behind it.
          int tick = std::atoi(buf[i].c_str() + at + 16);
          buf[i].erase(0, at + 16);
          // Ticks only rise for one user, so a message that comes again is dropped, and each
          // change counts at most once per stream.
          if (tick <= lastSeen[i]) continue;
          lastSeen[i] = tick;
          std::lock_guard lk(mu);
          if (auto it = sentAt.find(tick * 4 + static_cast<int>(i % 4)); it != sentAt.end()) {
            latencyMs.push_back(duration<double, std::milli>(now - it->second).count());
          }
        }
        // No complete marker is left here. The last 64 bytes are kept because a marker may have
        // begun in them.
        if (buf[i].size() > (1 << 20)) buf[i].erase(0, buf[i].size() - 64);
      }
    }
  });

  // Until every stream has its opening event.
  std::this_thread::sleep_for(seconds(1));
  // Read after the pause, so that opening the streams does not count as following them.
  const double cpu0 = cpuSeconds();
  const auto t0 = steady_clock::now();
  for (int i = 0; i < changes; ++i) {
    for (int k = 0; k < 4; ++k) {
      {
        std::lock_guard lk(mu);
        // Noted before the change is stored, since the event may reach the reader before
        // reportProgress returns. The figure therefore includes the store's own work. The lock is
        // released first, so the reader is not held up meanwhile.
        sentAt[i * 4 + k] = steady_clock::now();
      }
      store.reportProgress(ids[k], {.message = "tick " + std::to_string(i), .progress = i % 100});
    }
    std::this_thread::sleep_for(milliseconds(gapMs));
  }
  // Gives the last events time to arrive. This second counts in the wall time over which the CPU
  // use is averaged.
  std::this_thread::sleep_for(seconds(1));
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  // Must be read while the streams are still open.
  const long rssAfter = rssKiB();
  done = true;
  // The reader polls and reads these descriptors, so it has to end before they are closed.
  reader.join();
  for (int fd : fds) ::close(fd);
  http.stop();
  serving.join();
  std::filesystem::remove_all(dir);

  std::lock_guard lk(mu);
  // With 64 streams and 100 changes the full number is 6,400. A change that a stream sees only
  // after a newer one, or not at all, is missing from the count.
  std::printf("streams: %d, changes: %d every %d ms, events seen: %zu of %d\n", streams, changes, gapMs,
              latencyMs.size(), streams * changes);
  std::printf("change to event: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(latencyMs, 0.5),
              percentile(latencyMs, 0.99), percentile(latencyMs, 1.0));
  std::printf("CPU (service, simulated Host and the 64 clients): %.1f%% of one core over %.1f s\n",
              100.0 * cpu / wall, wall);
  std::printf("RSS: %ld KiB before the streams, %ld KiB with them open (%+ld KiB, %.1f KiB per stream)\n", rssBefore,
              rssAfter, rssAfter - rssBefore, static_cast<double>(rssAfter - rssBefore) / streams);
  return 0;
}
