// Test support: a bare TCP listener on 127.0.0.1 whose connections a test
// answers byte by byte: answers no well-behaved server would give, and
// connections dropped at chosen moments.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vz::testing {

class RawServer {
 public:
  // handler(connectionIndex, requestHead) returns the bytes to send before
  // the connection is closed ("" closes at once without an answer).
  using Handler = std::function<std::string(int index, const std::string& head)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return count_.load(); }

 private:
  void run();
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vz::testing
