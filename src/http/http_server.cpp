#include "http/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <thread>
#include <vector>

#include "http/http_session.h"

namespace vz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Connections are accepted on a thread of their own, and their sessions run
// on the I/O thread. The reactor keeps what it allocates for a socket for
// the next one, never freeing it; allocated on the I/O thread, between the
// sessions' buffers, those few bytes a connection would hold the memory of a
// burst of connections from being returned long after it. Allocated here,
// they lie together.
void HttpServer::Impl::accept() {
  acceptor->async_accept(ioc, [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, say: give the connections in progress a moment.
      retryTimer->expires_after(10ms);
      retryTimer->async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    asio::post(ioc, [this, socket = std::move(socket)]() mutable { open(std::move(socket)); });
    accept();
  });
}

void HttpServer::Impl::closeAll() {
  asio::post(acceptIoc, [this] {
    error_code ignored;
    acceptor->close(ignored);
    retryTimer->cancel();
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    MutexLock lk(mu);
    for (auto& [_, weak] : sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->closeNow();
  ioc.stop();
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}

HttpServer::HttpServer(Handler handler, Options options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  {
    MutexLock lk(impl_->mu);
    impl_->serveEnded.wait(lk, [&]() REQUIRES(impl_->mu) { return !impl_->serving; });
  }
  impl_->pool.drain();
  // What is still queued (sessions among it) goes with the I/O context,
  // which Impl destroys before the table the sessions leave.
}

Result<int> HttpServer::bind(const std::string& host, int port) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected(Error("bind: invalid address " + host));
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& acceptor = *impl_->acceptor;
  auto failed = [&](error_code e) -> Result<int> {
    error_code ignored;
    acceptor.close(ignored);
    std::string reason = e.message();
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return std::unexpected(Error("bind: " + reason));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed(ec);
  // SO_REUSEADDR lets a restart bind while old connections linger; never
  // SO_REUSEPORT, which would let a second process share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failed(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed(ec);
  return static_cast<int>(acceptor.local_endpoint().port());
}

Status HttpServer::serve() {
  {
    MutexLock lk(impl_->mu);
    if (impl_->stopped) return {};
    if (!impl_->acceptor->is_open()) return std::unexpected(Error("accept: the listener is not bound"));
    impl_->serving = true;
  }
  // The I/O thread runs until stop(), connections or not; the accept thread
  // until the listening socket closes (stop()) or fails.
  auto work = asio::make_work_guard(impl_->ioc);
  std::thread accepting([impl = impl_.get()] {
    impl->accept();
    impl->acceptIoc.run();
    impl->ioc.stop();
  });
  impl_->ioc.run();
  accepting.join();
  bool stopped;
  {
    MutexLock lk(impl_->mu);
    impl_->serving = false;
    stopped = impl_->stopped;
  }
  impl_->serveEnded.notify_all();
  if (!stopped) return std::unexpected(Error("accept: the listener failed"));
  return {};
}

void HttpServer::stop() {
  {
    MutexLock lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->root.cancel();
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->closeAll(); });
}

std::string HttpServer::serveInMemory(Handler handler, Options options, std::string_view input,
                                      std::size_t readSize) {
  options.runsInline = [](const Request&) { return true; };
  Impl impl(std::move(handler), std::move(options), false);
  return impl.serveInMemory(input, readSize);
}

const Context& HttpServer::context() const { return impl_->root.ctx; }

int HttpServer::activeConnections() const {
  MutexLock lk(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

int HttpServer::activeHandlers() const { return impl_->pool.busy(); }

int HttpServer::handlerThreads() const { return impl_->pool.threads(); }

}  // namespace vz
