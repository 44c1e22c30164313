// Inside the listener: the state its connections share with it, and the
// connections' own view of themselves. Included by the listener's own files
// only; the sessions (http_session.cpp) are friends of HttpServer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/handler_pool.h"
#include "http/http_server.h"

namespace vz {

// One open connection, as the listener sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection at once; a running handler's answer is dropped.
  // On the I/O thread.
  virtual void closeNow() = 0;
};

struct HttpServer::Impl {
  // network: whether this listener takes connections from sockets. Without
  // an acceptor or a timer the I/O context never starts its reactor, so the
  // in-memory connections of serveInMemory run without a system call.
  Impl(Handler h, HttpServer::Options o, bool network = true)
      : handler(std::move(h)),
        options(std::move(o)),
        root(withCancel(Context::background())),
        pool(options.handlerThreads, options.queuedRequests, options.startThread) {
    if (network) {
      acceptor.emplace(acceptIoc);
      retryTimer.emplace(acceptIoc);
    }
  }

  // Accepts connections until the listening socket closes (on acceptIoc).
  void accept();
  // Serves an accepted connection until it closes; it stays in sessions
  // while open (on ioc, http_session.cpp).
  void open(boost::asio::ip::tcp::socket socket);
  // Closes the listening socket and every open connection (on ioc).
  void closeAll();
  // HttpServer::serveInMemory on this listener, whose handlers all run
  // inline; runs ioc until the connection is done (http_session.cpp).
  std::string serveInMemory(std::string_view input, std::size_t readSize);

  const Handler handler;
  const HttpServer::Options options;
  WithCancel root;
  HandlerPool pool;

  Mutex mu;
  std::condition_variable_any serveEnded;
  bool stopped GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> sessions GUARDED_BY(mu);

  // The listening socket's own thread (accept()).
  boost::asio::io_context acceptIoc{1};
  // The I/O thread. Declared after the table, so destroyed before it: the
  // handlers still queued hold sessions, whose destructors leave the table.
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // on acceptIoc
  std::optional<boost::asio::steady_timer> retryTimer;     // on acceptIoc
};

}  // namespace vz
