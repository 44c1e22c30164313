// The HTTP listener: cpp-httplib underneath, one thread per connection so
// that a handler that waits never delays another request.
//
// stop() closes the listener and every open connection at once and ends the
// request context; requests in progress are not waited for. The destructor
// stops the server and then waits for every connection thread it started,
// so an in-process server can be torn down cleanly in tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "frame/http.h"

namespace vz {

class HttpServer {
 public:
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0: any free port). Returns the bound port.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(). An error when the listener failed for any other
  // reason.
  Status serve();
  void stop();

  // Ends when stop() is called; every request's context derives from it.
  const Context& context() const { return ctx_.ctx; }
  // Connection threads running now.
  int activeConnections() const;

 private:
  struct Impl;
  struct Threads {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  WithCancel ctx_;
  std::shared_ptr<Threads> threads_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  int listenFd_ = -1;  // the listening socket, once bound
  std::atomic<bool> stopped_{false};
};

}  // namespace vz
