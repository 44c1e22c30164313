#include "frame/http_server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "base/strings.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace vz {

namespace {

// Runs every connection on a thread of its own, so that no request ever
// waits for another. shutdown() returns at once: the server does not wait
// for requests in progress. Threads are counted in `threads`, which outlives
// this queue (cpp-httplib deletes the queue when its accept loop ends).
template <class Threads>
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<Threads> threads) : threads_(std::move(threads)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(threads_->mu);
      ++threads_->running;
    }
    auto done = [t = threads_] {
      {
        std::lock_guard lk(t->mu);
        --t->running;
      }
      t->cv.notify_all();
    };
    try {
      std::thread([fn, done] {
        fn();
        done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accept thread
      // rather than drop it.
      fn();
      done();
    }
  }

  void shutdown() override {}

 private:
  std::shared_ptr<Threads> threads_;
};

int localPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// Shuts down every connection this process accepted on the given port: the
// sockets whose local port is the listening port and that have a peer.
// cpp-httplib keeps no list of its connections, so the process's descriptor
// table is the list. Shutting a socket down (not closing it) wakes the
// thread blocked on it without freeing the descriptor under it.
//
// A connection thread may close its descriptor while this runs, and the
// number may be reused at once. Each descriptor is checked (a socket, bound
// to our port, with a peer) immediately before it is shut down, so a reused
// number is only touched when it is again one of our connections.
void shutdownAcceptedSockets(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int self = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n == self) continue;
    int fd = static_cast<int>(n);
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM) continue;
    if (localPort(fd) != port) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

// How much of a body a handler never read is read past before the next
// request on the connection: what a decoder would have read at most.
constexpr std::size_t kDrainBudget = (std::size_t{1} << 20) + 1;

bool hasRequestBody(const httplib::Request& r) {
  if (r.has_header("Transfer-Encoding")) return true;
  auto len = r.get_header_value("Content-Length");
  return !len.empty() && len != "0";
}

}  // namespace

struct HttpServer::Impl {
  httplib::Server svr;
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;  // guarded by mu
};

HttpServer::HttpServer(Handler handler)
    : ctx_(withCancel(Context::background())), threads_(std::make_shared<Threads>()), impl_(std::make_unique<Impl>()) {
  auto& svr = impl_->svr;
  auto threads = threads_;
  svr.new_task_queue = [threads] { return new ThreadPerConnection<Threads>(threads); };
  // The service sets no time limits of its own on connections.
  constexpr time_t kDay = 24 * 3600;
  svr.set_read_timeout(kDay * 365, 0);
  svr.set_write_timeout(kDay * 365, 0);
  svr.set_keep_alive_timeout(kDay * 365);
  svr.set_keep_alive_max_count(std::size_t{1} << 40);
  svr.set_tcp_nodelay(true);
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second
  // process bind the same port and silently share its connections. Only
  // SO_REUSEADDR (restarts while old connections linger), and dual-stack
  // IPv6 so that "::" serves IPv4 as well.
  svr.set_socket_options([this](socket_t sock) {
    listenFd_ = sock;
    int yes = 1, no = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });

  auto serveOne = [this, handler = std::move(handler)](const httplib::Request& hreq, httplib::Response& hres,
                                                      const httplib::ContentReader* reader) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    if (auto q = hreq.target.find('?'); q != std::string::npos) req.rawQuery = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.headers) {
      // cpp-httplib adds these itself; they were not sent by the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.headers.add(k, v);
    }
    req.ctx = ctx_.ctx;
    bool bodyPresent = hasRequestBody(hreq);
    bool bodyFinished = !bodyPresent;
    std::string buffered;
    bool pulled = false;
    if (bodyPresent && reader != nullptr) {
      req.hasBody = true;
      // cpp-httplib pushes the body to a receiver; the handler pulls. The
      // first pull reads up to what it asks for and stops the transfer there.
      req.body = [&](std::size_t max) -> std::string {
        if (!pulled) {
          pulled = true;
          bool complete = (*reader)([&](const char* data, std::size_t len) {
            std::size_t room = max - buffered.size();
            buffered.append(data, std::min(room, len));
            return buffered.size() < max;
          });
          bodyFinished = complete && buffered.size() < max;
        }
        std::string out = buffered.substr(0, max);
        buffered.erase(0, out.size());
        return out;
      };
    }
    Response res;
    handler(req, res);
    if (req.hasBody && !pulled) {
      // The handler did not look at the body. Read it past, within the same
      // budget a decoder has, so that it cannot be taken for a next request.
      (void)req.body(kDrainBudget);
    }
    // cpp-httplib sets its own status when a body read stops early; the
    // handler's answer is copied over it below.
    hres.status = res.status;
    std::string contentType;
    for (const auto& [k, v] : res.headers.fields()) {
      if (equalFoldASCII(k, "Content-Type")) {
        contentType = v;
        continue;
      }
      hres.set_header(k, v);
    }
    if (!res.body.empty()) {
      hres.set_content(res.body, contentType.empty() ? "text/plain; charset=utf-8" : contentType);
    } else if (!contentType.empty()) {
      hres.set_header("Content-Type", contentType);
    }
    if (!bodyFinished || res.closeConnection) {
      // Part of the body is still unread: the connection cannot carry
      // another request. cpp-httplib decides to close from the request's
      // Connection header, after the handler.
      auto& mutableReq = const_cast<httplib::Request&>(hreq);
      mutableReq.headers.erase("Connection");
      mutableReq.headers.emplace("Connection", "close");
    }
  };

  svr.Get(".*", [serveOne](const httplib::Request& q, httplib::Response& r) { serveOne(q, r, nullptr); });
  svr.Options(".*", [serveOne](const httplib::Request& q, httplib::Response& r) { serveOne(q, r, nullptr); });
  auto withReader = [serveOne](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& rd) {
    serveOne(q, r, &rd);
  };
  svr.Post(".*", withReader);
  svr.Put(".*", withReader);
  svr.Patch(".*", withReader);
  svr.Delete(".*", withReader);
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("{\"error\":\"internal error\"}\n", "application/json; charset=utf-8");
  });
}

HttpServer::~HttpServer() {
  stop();
  std::unique_lock lk(threads_->mu);
  threads_->cv.wait(lk, [&] { return threads_->running == 0; });
}

Result<int> HttpServer::bind(const std::string& host, int port) {
  int bound = port == 0 ? impl_->svr.bind_to_any_port(host) : (impl_->svr.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return std::unexpected(Error("bind: " + reason));
  }
  port_ = bound;
  // cpp-httplib listens with a backlog of 5; a burst of clients connecting
  // at once would then wait for SYN retries. Linux takes a second listen()
  // as a new backlog.
  if (listenFd_ >= 0) ::listen(listenFd_, SOMAXCONN);
  return bound;
}

Status HttpServer::serve() {
  {
    std::lock_guard lk(impl_->mu);
    if (stopped_) return {};
    impl_->serving = true;
  }
  bool ok = impl_->svr.listen_after_bind();
  {
    std::lock_guard lk(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  if (!ok && !stopped_) return std::unexpected(Error("accept: the listener failed"));
  return {};
}

void HttpServer::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (stopped_.exchange(true)) return;
  }
  ctx_.cancel();
  impl_->svr.stop();
  {
    // Once the accept loop has ended, no connection can be added; every one
    // accepted before is then closed.
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return !impl_->serving; });
  }
  if (port_ > 0) shutdownAcceptedSockets(port_);
}

int HttpServer::activeConnections() const {
  std::lock_guard lk(threads_->mu);
  return threads_->running;
}

}  // namespace vz
