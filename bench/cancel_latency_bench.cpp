// The time from cancelling a context to the return of the Host call it
// carries, while the Host holds its answer: a deploy call on the 48-hour
// client, the worst case for an exchange in flight.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "host/host_api.h"

namespace {

// Accepts connections, reads each request, and never answers.
class SilentHost {
 public:
  // Binds to port 0, since addr starts zeroed, so the system picks a free port and getsockname
  // reads it back for url(). The thread starts last, when fd_ and port_ are already set.
  SilentHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // run() notices stop_ within one poll timeout. Joining before the closes matters: conns_ has no
  // lock and belongs to the thread until it ends.
  ~SilentHost() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until n requests have arrived in all.
  void waitForRequests(int n) {
    vz::MutexLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return requests_ >= n; });
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    char buf[65536];
    while (!stop_) {
      // Slot 0 is the listener and the rest follow conns_. A connection accepted in this turn is
      // not in fds yet, so it is first polled in the next one.
      fds.assign(1, pollfd{fd_, POLLIN, 0});
      for (int c : conns_) fds.push_back(pollfd{c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) conns_.push_back(::accept(fd_, nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          vz::MutexLock lk(mu_);
          // One read that brings bytes counts as one request, so a request has to arrive in one
          // piece.
          ++requests_;
          cv_.notify_all();
        }
      }
    }
  }
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::vector<int> conns_;
  vz::Mutex mu_;
  std::condition_variable_any cv_;
  int requests_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

void BM_CancelDeployInFlight(benchmark::State& state) {
  SilentHost host;
  vz::HostApi client(host.url(), vz::systemClock());
  int sent = 0;
  for (auto _ : state) {
    auto c = vz::withCancel(vz::Context::background());
    // The async policy is needed: a deferred call would not start before get(), and
    // waitForRequests would wait forever.
    auto pending = std::async(std::launch::async, [&] {
      return client.deployService(c.ctx, "SN", vz::DeployServiceRequest{}, "u");
    });
    // The Host's count is never reset, so iteration 3 waits for 3 requests in all. The clock
    // starts only once this iteration's request has reached the Host.
    host.waitForRequests(++sent);
    auto start = std::chrono::steady_clock::now();
    c.cancel();
    auto st = pending.get();
    auto took = std::chrono::steady_clock::now() - start;
    // Both an answer and an error other than canceled spoil the measurement.
    if (st || !st.error().is(vz::Code::canceled)) state.SkipWithError("the call was not cancelled");
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}
// Manual time makes the report use only the span given to SetIterationTime, without starting the
// thread and sending the request.
BENCHMARK(BM_CancelDeployInFlight)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
