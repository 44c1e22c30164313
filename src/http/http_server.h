// The HTTP/1.1 listener: Boost.Beast on Boost.Asio underneath.
//
// Connections are served by asynchronous I/O on the listener's own threads;
// each request's handler runs on a thread of its own (threads are kept for
// reuse), so a handler that waits for minutes never delays another request.
// Requests the options mark as never waiting run on the I/O thread instead.
//
// Framing follows RFC 9112 section 6, and a body is never parsed as a
// request. These requests are answered and the connection closed:
//   400  both Content-Length and Transfer-Encoding; an invalid, negative,
//        overflowing or repeated-and-different Content-Length; a
//        Transfer-Encoding whose final coding is not "chunked"; invalid
//        chunk framing; any other malformed head.
//   501  a Transfer-Encoding with codings besides a final "chunked".
//   414  a request line or target longer than 8 KiB.
//   431  a header block longer than 64 KiB.
// A body is read before its handler runs, up to the body limit (1 MiB + 1 by
// default: what a decoder reads at most). A longer body is cut there and
// the connection closes once the answer is written (or, with
// rejectLargerBodies, it is answered 413).
//
// Pipelined requests are answered in order. A connection whose request head
// has not arrived in full within headTimeout of its first byte, or that is
// idle between requests for idleTimeout, is closed.
//
// A request's context ends when its client goes away while the handler runs
// (the connection closes or resets; bytes of a next request are kept, not
// taken for a disconnect) and when the listener stops.
//
// stop() closes the listener and every open connection at once and ends
// every request context; requests in progress are not waited for. The
// destructor stops the listener and then waits for every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace vz {

class HttpServer {
 public:
  struct Options {
    std::chrono::milliseconds headTimeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
    // Bytes of a body kept for the handler.
    std::size_t bodyLimit = (std::size_t{1} << 20) + 1;
    // Answer a longer body 413 instead of handing its first bodyLimit bytes
    // to the handler.
    bool rejectLargerBodies = false;
    // Requests for which this is true run on the I/O thread: only handlers
    // that never wait and never block belong there. Empty: none.
    std::function<bool(const Request&)> runsInline;
  };

  explicit HttpServer(Handler handler);
  HttpServer(Handler handler, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port ("::" takes IPv4 as well; port 0: any free port).
  // Returns the bound port.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(). An error when the listener failed for any other
  // reason.
  Status serve();
  // Idempotent; may be called from any thread, also before serve().
  void stop();

  // Serves one connection in memory, on the calling thread: no socket and
  // no thread. The client sends input in reads of at most readSize bytes
  // and then closes its side; every handler runs inline. Returns what the
  // server wrote. The connection code is the listener's own; this entry
  // exists to drive it from a fuzzer.
  static std::string serveInMemory(Handler handler, Options options, std::string_view input,
                                   std::size_t readSize);

  // Ends when stop() is called; every request's context derives from it.
  const Context& context() const;
  // Connections open now.
  int activeConnections() const;
  // Handler threads running a request now.
  int activeHandlers() const;

 private:
  template <class Stream>
  friend class Session;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz
