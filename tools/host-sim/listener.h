// The simulator's HTTP side: the service's own listener underneath, with
// the request handed over as it arrived on the wire.
//
// The simulated Host must misbehave in ways a well-behaved server would not:
// close a connection without a word, cut an answer off in the middle of its
// body, or keep a request waiting until the simulator stops. It also hands
// the request target over exactly as it arrived, so tests can see how a path
// was escaped. Bodies of up to 256 MiB are taken whole; a longer one is
// answered 413.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vz {
class HttpServer;
}

namespace vz::hostsim {

struct WireRequest {
  std::string method;
  std::string target;    // the request target as sent: raw path and query
  std::string rawPath;   // the path part of the target, still escaped
  std::string rawQuery;  // the query without "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // Stopped when the caller goes away (or the simulator stops) before the
  // answer is sent.
  std::stop_token gone;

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
  // stop() waits for every request in progress after closing the
  // connections.
  void stop();

 private:
  Handler handler_;
  std::unique_ptr<HttpServer> http_;
  std::thread serveThread_;
};

// Percent-decodes a path ("+" stays "+").
std::string decodePath(std::string_view raw);

}  // namespace vz::hostsim
