// The HTTP/1.1 listener: Boost.Beast on Boost.Asio underneath.
//
// Connections are accepted on a thread of the listener's own and served by
// asynchronous I/O on the thread that calls serve() (the I/O thread). A
// request's handler runs on a handler thread, so that a handler that
// waits for minutes (on the Host, on a lock) never delays another request.
// Handler threads are bounded (handlerThreads), and so is the queue of
// requests waiting for one (queuedRequests); a request beyond both, or one
// for which no thread can be started, is answered 503 with Retry-After and
// its connection closed. A handler that may wait never runs on the I/O
// thread. Requests the options mark as never waiting (runsInline) run on the
// I/O thread instead, and are answered at once however busy the handler
// threads are.
//
// Framing follows RFC 9112 section 6, and a body is never parsed as a
// request. These requests are answered and the connection closed:
//   400  both Content-Length and Transfer-Encoding; an invalid, negative,
//        overflowing or repeated-and-different Content-Length; a
//        Transfer-Encoding whose final coding is not "chunked"; invalid
//        chunk framing; an HTTP/1.1 request without Host; more than one Host
//        field, or an invalid one; any other malformed head.
//   405  CONNECT: no tunnel is ever opened, and no handler sees it.
//   501  a Transfer-Encoding with codings besides a final "chunked".
//   414  a request line or target longer than 8 KiB.
//   431  a header block longer than 64 KiB.
// A body is read before its handler runs, up to the body limit (1 MiB + 1 by
// default: what a decoder reads at most), within bodyTimeout of the end of
// its head. A longer body is cut there and the connection closes once the
// answer is written (or, with rejectLargerBodies, it is answered 413).
//
// Pipelined requests are answered in order. A connection whose request head
// has not arrived in full within headTimeout of its first byte, or that is
// idle between requests for idleTimeout, is closed.
//
// A request's context ends when its client goes away while the request waits
// for or runs on a handler thread (the connection closes or resets, whatever
// the client sent before it left) and when the listener stops. Bytes of a
// next request are kept, not taken for a departure, up to what the read
// buffer holds (88 KiB); what follows them is read and dropped, so that a
// departure behind them still shows, and the connection closes after the
// answer.
//
// A streamed answer (Response::stream) holds no handler thread. It ends when
// its client goes away, when a piece written to it has not gone out within
// streamWriteTimeout (a client that stopped reading), or when more than 1 MiB
// waits behind the piece being written.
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
    // The whole body of a request, from the end of its head.
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(120)};
    // A streamed answer whose written piece has not gone out within this
    // long is ended and its connection closed.
    std::chrono::milliseconds streamWriteTimeout{std::chrono::seconds(30)};
    // Bytes of a body kept for the handler.
    std::size_t bodyLimit = (std::size_t{1} << 20) + 1;
    // Answer a longer body 413 instead of handing its first bodyLimit bytes
    // to the handler.
    bool rejectLargerBodies = false;
    // Requests for which this is true run on the I/O thread: only handlers
    // that never wait and never block belong there. Empty: none.
    std::function<bool(const Request&)> runsInline;
    // Handler threads at most, and requests waiting for one at most. A
    // handler spends its time waiting on the Host: 64 keep two cores busy
    // while the Host answers within about 10 ms, at some 50 KiB for each
    // waiting thread. A queue as long keeps a request waiting for at most
    // about one handler's time before it runs; past it a refusal is quicker.
    int handlerThreads = 64;
    std::size_t queuedRequests = 64;
    // Writes the answer to a request refused because no handler thread can
    // take it. It runs on the I/O thread and must not block; whatever it
    // writes, the answer is 503 with Retry-After and the connection closes.
    // Empty: {"error": kBusyText} as JSON.
    Handler busy;
    // Starts a detached thread that runs body, or throws std::system_error
    // when no thread can be started, as std::thread does. Empty:
    // std::thread. A seam for tests.
    std::function<void(std::function<void()> body)> startThread;
  };

  // The error text of the listener's own 503.
  static constexpr std::string_view kBusyText = "服务繁忙，请稍后重试";
  // Seconds a refused client is asked to wait (Retry-After).
  static constexpr int kRetryAfterSeconds = 5;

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
  // Handler threads alive now, busy or idle.
  int handlerThreads() const;

 private:
  template <class Stream>
  friend class Session;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz
