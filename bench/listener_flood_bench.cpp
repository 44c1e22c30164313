// The listener under a flood of requests that wait on a silent Host.
//
// flood (the default): the service binary (velkar-zax, a child process, so
// that its figures are its own) in front of a simulated Host that never
// answers the device list. 2,000 clients send GET /api/v1/devices at once
// and stay; meanwhile one client asks GET /api/v1/health over and over.
// Reported: the service's threads and resident memory when idle, at their
// highest during the flood and after the clients have gone (sampled until
// the handler threads have ended), how the 2,000 were answered, and the
// health latency (p50, p99, max) during the flood.
//
// throughput: the service in this process with a given bound on handler
// threads (and a queue as long), in front of a simulated Host that answers
// the device list after a delay. Clients on keep-alive connections ask
// GET /api/v1/devices for a few seconds. Reported: answers a second, p99
// latency and the share refused with 503: how many threads it takes to keep
// two cores busy while every request waits on the Host.
//
// Usage: listener_flood_bench [flood [clients] [seconds of flood] [path of velkar-zax]]
//        listener_flood_bench throughput THREADS HOST_DELAY_MS [clients] [seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.h"
#include "http/http_server.h"
#include "server/server.h"
#include "host_sim.h"

using namespace std::chrono;

extern char** environ;

using vz::bench::connectTo;
using vz::bench::percentile;

namespace {

struct ProcStatus {
  long rssKiB = 0;
  long anonKiB = 0;  // of it, anonymous memory (heaps, stacks)
  long fileKiB = 0;  // and pages of mapped files (the program and its libraries)
  int threads = 0;
};

ProcStatus statusOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  ProcStatus st;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) st.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) st.anonKiB = std::atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) st.fileKiB = std::atol(line.c_str() + 8);
    if (line.rfind("Threads:", 0) == 0) st.threads = std::atoi(line.c_str() + 8);
  }
  return st;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Reads one whole answer (head and Content-Length body) from a blocking
// socket; its status, or 0 when the connection ended first.
int readAnswer(int fd, std::string& pending) {
  char buf[16384];
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
      if (pending.size() >= end + 4 + length) {
        int status = pending.size() > 12 ? std::atoi(pending.c_str() + 9) : 0;
        pending.erase(0, end + 4 + length);
        return status;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool healthy(int port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::string pending;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0 && readAnswer(fd, pending) == 200;
  ::close(fd);
  return ok;
}

int flood(int clients, int floodSeconds, const std::string& binary) {
  raiseDescriptorLimit();
  vz::hostsim::HostSim sim;
  if (!sim.start()) return 1;
  auto dir = std::filesystem::temp_directory_path() / ("vz-flood-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int port = freePort();
  std::vector<std::string> args = {binary, "-port", std::to_string(port), "-backend-url", sim.baseURL(),
                                   "-data-dir", dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", binary.c_str());
    return 1;
  }
  auto until = steady_clock::now() + seconds(10);
  while (!healthy(port) && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(20));

  const std::string user(vz::hostsim::kDefaultUser);
  const std::string devices = "GET /api/v1/devices HTTP/1.1\r\nHost: bench\r\nX-QX-User-ID: " + user + "\r\n\r\n";
  // Warm: a few device lists the Host answers, and health.
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(port);
    std::string pending;
    ::send(fd, devices.data(), devices.size(), MSG_NOSIGNAL);
    readAnswer(fd, pending);
    ::close(fd);
    healthy(port);
  }
  std::this_thread::sleep_for(seconds(3));  // the warm-up's threads end
  const ProcStatus idle = statusOf(pid);

  // From here the Host holds every device list.
  sim.script({.method = "GET", .path = "/devices", .times = vz::hostsim::Rule::kAlways,
              .action = vz::hostsim::Action::hold});

  std::atomic<bool> stop{false};
  std::vector<double> healthMs;
  std::thread prober([&] {
    int fd = connectTo(port);
    const std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::string pending;
    while (!stop) {
      auto t0 = steady_clock::now();
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) <= 0 || readAnswer(fd, pending) != 200) {
        ::close(fd);
        fd = connectTo(port);
        pending.clear();
        continue;
      }
      healthMs.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      std::this_thread::sleep_for(milliseconds(5));
    }
    ::close(fd);
  });

  std::vector<int> fds;
  int unconnected = 0;
  for (int i = 0; i < clients; ++i) {
    int fd = connectTo(port);
    if (fd < 0 || ::send(fd, devices.data(), devices.size(), MSG_NOSIGNAL) <= 0) {
      ++unconnected;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  // Collect what is answered while sampling the service.
  std::map<int, int> statuses;  // status -> count; 0: closed without answer
  std::vector<std::string> pending(fds.size());
  std::vector<bool> finished(fds.size(), false);
  ProcStatus peak = statusOf(pid);
  auto floodEnd = steady_clock::now() + seconds(floodSeconds);
  while (steady_clock::now() < floodEnd) {
    std::vector<pollfd> pfds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!finished[i]) {
        pfds.push_back(pollfd{fds[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    ::poll(pfds.data(), pfds.size(), 50);
    for (std::size_t k = 0; k < pfds.size(); ++k) {
      if ((pfds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      std::size_t i = which[k];
      char buf[4096];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) pending[i].append(buf, static_cast<std::size_t>(n));
      if (pending[i].find("\r\n\r\n") != std::string::npos) {
        ++statuses[std::atoi(pending[i].c_str() + 9)];
        finished[i] = true;
      } else if (n == 0) {
        ++statuses[0];
        finished[i] = true;
      }
    }
    ProcStatus now = statusOf(pid);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    peak.threads = std::max(peak.threads, now.threads);
  }
  stop = true;
  prober.join();
  const std::size_t waiting = std::count(finished.begin(), finished.end(), false);

  // The clients leave; the handlers end with their contexts, and their
  // threads after their idle time.
  for (int fd : fds) ::close(fd);
  ProcStatus after = statusOf(pid);
  auto left = steady_clock::now();
  double settledAfter = 0;
  while (steady_clock::now() < left + seconds(8)) {
    std::this_thread::sleep_for(milliseconds(250));
    after = statusOf(pid);
    settledAfter = duration<double>(steady_clock::now() - left).count();
    if (after.threads <= idle.threads && after.rssKiB <= idle.rssKiB + 2048) break;
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  sim.stop();
  std::filesystem::remove_all(dir);

  std::printf("clients: %d (%d could not connect), flood held %d s against a silent Host\n", clients, unconnected,
              floodSeconds);
  std::printf("answers during the flood:");
  for (auto& [st, n] : statuses) std::printf(" %s %d;", st == 0 ? "closed" : std::to_string(st).c_str(), n);
  std::printf(" still waiting %zu\n", waiting);
  std::printf("threads: idle %d, at most %d during the flood, %d after (%.2f s after the clients left)\n", idle.threads,
              peak.threads, after.threads, settledAfter);
  std::printf("RSS: idle %.1f MiB, at most %.1f MiB during the flood, %.1f MiB after (%+.1f MiB from idle)\n",
              idle.rssKiB / 1024.0, peak.rssKiB / 1024.0, after.rssKiB / 1024.0,
              (after.rssKiB - idle.rssKiB) / 1024.0);
  std::printf("     of it anonymous: idle %.1f MiB, after %.1f MiB; pages of the program and its libraries: idle %.1f "
              "MiB, after %.1f MiB\n",
              idle.anonKiB / 1024.0, after.anonKiB / 1024.0, idle.fileKiB / 1024.0, after.fileKiB / 1024.0);
  std::printf("health during the flood: %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", healthMs.size(),
              percentile(healthMs, 0.5), percentile(healthMs, 0.99), percentile(healthMs, 1.0));
  return 0;
}

int throughput(int threads, int delayMs, int clients, int runSeconds) {
  raiseDescriptorLimit();
  vz::hostsim::HostSim sim;
  if (!sim.start()) return 1;
  sim.script({.method = "GET", .path = "/devices", .times = vz::hostsim::Rule::kAlways,
              .delay = milliseconds(delayMs), .action = vz::hostsim::Action::pass});
  auto dir = std::filesystem::temp_directory_path() / ("vz-flood-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = vz::Server::create({.backendURL = sim.baseURL(), .dataDir = dir.string()});
  if (!server) return 1;
  vz::HttpServer::Options options = vz::Server::httpOptions();
  options.handlerThreads = threads;
  options.queuedRequests = static_cast<std::size_t>(threads);
  vz::HttpServer http((*server)->handler(), options);
  auto bound = http.bind("127.0.0.1", 0);
  if (!bound) return 1;
  const int port = *bound;
  std::thread serving([&] { (void)http.serve(); });

  const std::string devices = "GET /api/v1/devices HTTP/1.1\r\nHost: bench\r\nX-QX-User-ID: " +
                              std::string(vz::hostsim::kDefaultUser) + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> latencyMs;
  std::map<int, int> statuses;
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      std::map<int, int> seen;
      int fd = connectTo(port);
      std::string pending;
      while (!stop) {
        auto t0 = steady_clock::now();
        int st = fd < 0 || ::send(fd, devices.data(), devices.size(), MSG_NOSIGNAL) <= 0 ? 0 : readAnswer(fd, pending);
        ++seen[st];
        if (st == 200) mine.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        if (st != 200) {
          // Refused (the connection closes) or cut: a new connection.
          if (fd >= 0) ::close(fd);
          if (st == 503) std::this_thread::sleep_for(milliseconds(10));
          fd = connectTo(port);
          pending.clear();
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lk(mu);
      latencyMs.insert(latencyMs.end(), mine.begin(), mine.end());
      for (auto& [st, n] : seen) statuses[st] += n;
    });
  }
  std::this_thread::sleep_for(seconds(runSeconds));
  stop = true;
  for (auto& w : workers) w.join();
  http.stop();
  serving.join();
  sim.stop();
  std::filesystem::remove_all(dir);

  int total = 0;
  for (auto& [st, n] : statuses) total += n;
  std::printf("threads %3d, Host delay %d ms, %d clients: %7.0f answers/s (200), p99 %7.1f ms; answers:", threads,
              delayMs, clients, static_cast<double>(latencyMs.size()) / runSeconds, percentile(latencyMs, 0.99));
  for (auto& [st, n] : statuses) std::printf(" %d: %.1f%%;", st, 100.0 * n / std::max(total, 1));
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "flood";
  if (mode == "throughput") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: %s throughput THREADS HOST_DELAY_MS [clients] [seconds]\n", argv[0]);
      return 2;
    }
    return throughput(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 256,
                      argc > 5 ? std::atoi(argv[5]) : 5);
  }
  std::string self = argv[0];
  std::string binary = argc > 4 ? argv[4] : self.substr(0, self.rfind('/') + 1) + "../velkar-zax";
  return flood(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::atoi(argv[3]) : 5, binary);
}
