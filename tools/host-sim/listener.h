// The simulator's own small HTTP/1.1 server.
//
// It exists because the simulated Host must misbehave in ways an HTTP
// library will not let a handler do: close a connection without a word, cut
// an answer off in the middle of its body, or keep a request waiting until
// the simulator stops. It also hands the request target over exactly as it
// arrived, so tests can see how a path was escaped.
//
// One thread per connection; keep-alive and pipelined requests; bodies by
// Content-Length or chunked; "Expect: 100-continue" is honoured. stop()
// closes the listener, shuts every open connection down and joins every
// thread it started.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vz::hostsim {

struct WireRequest {
  std::string method;
  std::string target;    // the request target as sent: raw path and query
  std::string rawPath;   // the path part of the target, still escaped
  std::string rawQuery;  // the query without "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first value of a header (names compare case-insensitively), or "".
  std::string header(std::string_view name) const;
};

struct WireReply {
  enum class Kind {
    answer,       // a complete answer
    drop,         // close the connection without sending anything
    dropMidBody,  // send the head and half of the body, then close
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

class Listener {
 public:
  using Handler = std::function<WireReply(const WireRequest&)>;

  explicit Listener(Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (0 picks a free port), starts accepting and returns the
  // bound port, or -1 with the reason in *error.
  int start(const std::string& host, int port, std::string* error);
  // Idempotent. The handler must not block past the owner's own stop signal:
  // stop() joins the connection threads after shutting their sockets down.
  void stop();

 private:
  struct Conn {
    int fd = -1;  // -1 once the connection thread closed it
    bool finished = false;
    std::thread thread;
  };

  void acceptLoop();
  void serveConnection(Conn* conn, int fd);
  // Reads one request from fd (bytes already read wait in `in`) and answers
  // it. False when the connection must end.
  bool serveOne(int fd, std::string& in);
  void reapFinishedLocked(std::vector<std::thread>& out);

  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that ends the accept loop
  std::thread acceptThread_;

  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
  std::list<Conn> conns_;  // guarded by mu_
};

// Percent-decodes a path ("+" stays "+").
std::string decodePath(std::string_view raw);
// The reason phrase of a status code ("Not Found"), or "Status".
std::string_view reasonPhrase(int status);

}  // namespace vz::hostsim
