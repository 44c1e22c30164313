#include "http/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace vz {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::size_t kMaxRequestLine = 8 * 1024;
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// A connection's read buffer holds one whole head, with room for the first
// bytes of a next request.
constexpr std::size_t kReadBufferLimit = kMaxHeaderBlock + kMaxRequestLine + kReadChunk;
// After an answer that closes the connection, what the client still sends is
// read and dropped for a moment, so that closing with unread bytes does not
// reset the connection before the client has read the answer.
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
constexpr auto kLingerTime = 1s;
// A handler thread with no work for this long ends.
constexpr auto kIdleThreadLife = 2s;

// Threads for handlers, at most maxThreads of them, with a queue of at most
// maxQueued tasks in front. A thread is started when a task comes and none
// is idle, and ends after kIdleThreadLife without work; when the last one
// ends, the allocator is asked to give back what it keeps free (threads
// allocate from arenas of their own, which keep what a burst freed). The
// state is shared with the threads, which may outlive the pool object by the
// moment it takes them to return.
class HandlerPool {
 public:
  using StartThread = std::function<void(std::function<void()>)>;

  HandlerPool(int maxThreads, std::size_t maxQueued, StartThread start)
      : s_(std::make_shared<State>()),
        maxThreads_(std::max(maxThreads, 1)),
        maxQueued_(maxQueued),
        start_(start ? std::move(start) : StartThread([](std::function<void()> body) {
          std::thread(std::move(body)).detach();
        })) {}

  // Runs task on a handler thread: an idle one, a new one while fewer than
  // maxThreads run, or the first to be free while fewer than maxQueued tasks
  // wait. False, with task dropped, when none of these can be had, when no
  // thread could be started, or once the pool drains.
  bool run(std::function<void()> task) {
    MutexLock lk(s_->mu);
    if (s_->stopping) return false;
    if (s_->idle > s_->tasks.size()) {
      s_->tasks.push_back(std::move(task));
      lk.unlock();
      s_->cv.notify_one();
      return true;
    }
    if (s_->threads >= maxThreads_) {
      if (s_->tasks.size() - std::min(s_->idle, s_->tasks.size()) >= maxQueued_) return false;
      s_->tasks.push_back(std::move(task));
      return true;
    }
    ++s_->threads;
    ++s_->busy;
    lk.unlock();
    // The task stays here until the thread has started: a thread that could
    // not be started leaves it to be dropped by its caller's answer.
    auto first = std::make_shared<std::function<void()>>(std::move(task));
    try {
      start_([s = s_, first] { loop(s, std::move(*first)); });
      return true;
    } catch (const std::system_error&) {
      lk.lock();
      --s_->threads;
      --s_->busy;
      s_->done.notify_all();
      return false;
    }
  }

  // Ends idle threads, refuses new tasks and waits until every thread has
  // returned (the tasks still queued run first).
  void drain() {
    MutexLock lk(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
    s_->done.wait(lk, [&]() REQUIRES(s_->mu) { return s_->threads == 0; });
  }

  int busy() const {
    MutexLock lk(s_->mu);
    return s_->busy;
  }

  int threads() const {
    MutexLock lk(s_->mu);
    return s_->threads;
  }

 private:
  struct State {
    mutable Mutex mu;
    std::condition_variable_any cv;    // work or stopping
    std::condition_variable_any done;  // a thread ended
    std::deque<std::function<void()>> tasks GUARDED_BY(mu);
    std::size_t idle GUARDED_BY(mu) = 0;
    int busy GUARDED_BY(mu) = 0;
    int threads GUARDED_BY(mu) = 0;
    bool stopping GUARDED_BY(mu) = false;
  };

  static void loop(const std::shared_ptr<State>& s, std::function<void()> task) {
    task();
    task = nullptr;
    MutexLock lk(s->mu);
    --s->busy;
    for (;;) {
      ++s->idle;
      s->cv.wait_for(lk, kIdleThreadLife, [&]() REQUIRES(s->mu) { return !s->tasks.empty() || s->stopping; });
      --s->idle;
      if (s->tasks.empty()) break;
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
      ++s->busy;
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
      --s->busy;
    }
    bool last = --s->threads == 0 && !s->stopping;
    lk.unlock();
    // The pool is idle: free pages go back to the system (from every arena).
    if (last) ::malloc_trim(0);
    lk.lock();
    s->done.notify_all();
  }

  std::shared_ptr<State> s_;
  const int maxThreads_;
  const std::size_t maxQueued_;
  const StartThread start_;
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The status for a Transfer-Encoding, given every field of it: 0 when the
// body is chunked and nothing else, 400 when the final coding is not
// "chunked" (the body length cannot be known) or chunked is applied twice,
// 501 when other codings come before it.
int transferEncodingStatus(const std::vector<std::string_view>& fields) {
  std::vector<std::string> codings;
  for (auto field : fields) {
    std::size_t pos = 0;
    while (pos <= field.size()) {
      std::size_t comma = field.find(',', pos);
      if (comma == std::string_view::npos) comma = field.size();
      std::string_view item = field.substr(pos, comma - pos);
      if (auto semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
      item = trimOWS(item);
      if (!item.empty()) codings.push_back(toLowerASCII(item));
      pos = comma + 1;
    }
  }
  if (codings.empty() || codings.back() != "chunked") return 400;
  if (codings.size() == 1) return 0;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return 400;
  }
  return 501;
}

std::string_view reasonFor(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A Host field's value is uri-host [":" port] (RFC 9110 section 7.2), or
// empty: the characters of a registered name, an IP literal or an address.
bool validHost(std::string_view value) {
  for (char c : trimOWS(value)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace {

// What a session needs of its stream beyond reading and writing, for a TCP
// connection and for the in-memory stream of serveInMemory (which has no
// time limits and whose handlers all run inline). A deadline applies to the
// operations started after it: a read or write already pending keeps the one
// it started with (Beast's rule), so a deadline set while a read is pending
// applies to writes alone.
void setDeadline(beast::tcp_stream& s, std::chrono::steady_clock::duration d) { s.expires_after(d); }
void clearDeadline(beast::tcp_stream& s) { s.expires_never(); }
void cancelPending(beast::tcp_stream& s) { s.cancel(); }
void shutdownSend(beast::tcp_stream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}
void closeStream(beast::tcp_stream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.close();
}

void setDeadline(beast::test::stream&, std::chrono::steady_clock::duration) {}
void clearDeadline(beast::test::stream&) {}
void cancelPending(beast::test::stream& s) { s.close(); }
void shutdownSend(beast::test::stream& s) { s.close(); }
void closeStream(beast::test::stream& s) { s.close(); }

// "address:port" of the client, IPv4 without its IPv6 mapping.
std::string peerOf(const tcp::socket& socket) {
  error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(remote.port());
}

}  // namespace

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void closeNow() = 0;
};

struct HttpServer::Impl {
  // network: whether this listener takes connections from sockets. Without
  // an acceptor or a timer the I/O context never starts its reactor, so the
  // in-memory connections of serveInMemory run without a system call.
  Impl(Handler h, Options o, bool network = true)
      : handler(std::move(h)),
        options(std::move(o)),
        root(withCancel(Context::background())),
        pool(options.handlerThreads, options.queuedRequests, options.startThread) {
    if (network) {
      acceptor.emplace(acceptIoc);
      retryTimer.emplace(acceptIoc);
    }
  }

  void accept();
  void open(tcp::socket socket);
  void closeAll();

  Handler handler;
  Options options;
  WithCancel root;
  HandlerPool pool;

  Mutex mu;
  std::condition_variable_any serveEnded;
  bool stopped GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions GUARDED_BY(mu);

  // The listening socket's own thread (accept()).
  asio::io_context acceptIoc{1};
  // Declared after the table, so destroyed before it: the handlers still
  // queued hold sessions, whose destructors leave the table.
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;          // on acceptIoc
  std::optional<asio::steady_timer> retryTimer;  // on acceptIoc
};

// The producer's side of a streamed body (BodyStream). It reaches its
// connection only through this state, whose link the connection cuts when
// it closes, so a producer may hold it after the connection and the
// listener are gone.
//
// What may wait behind the piece being written (or next to be): a client
// that does not take what it is sent is let go past it. A piece that finds
// nothing waiting behind that one is taken whatever its size, so a client
// that reads gets every piece of a stream that writes one large piece at a
// time; one that stops reading is let go by the stream's write limit.
constexpr std::size_t kStreamQueueLimit = std::size_t{1} << 20;

template <class S>
class Outlet : public BodyStream {
 public:
  Outlet(std::weak_ptr<S> session, Context done, CancelFunc end)
      : session_(std::move(session)), done_(std::move(done)), end_(std::move(end)) {}

  bool write(std::string piece) override {
    MutexLock lk(mu_);
    if (!linked_ || done_.done()) return false;
    std::size_t behind = unsent_.empty() ? 0 : unsentBytes_ - unsent_.front();
    if (behind > 0 && behind + piece.size() > kStreamQueueLimit) {
      post([](S& s) { s.closeNow(); });
      unlinkHeld();
      return false;
    }
    unsent_.push_back(piece.size());
    unsentBytes_ += piece.size();
    post([piece = std::move(piece)](S& s) mutable { s.queuePiece(std::move(piece)); });
    return true;
  }

  void close() override {
    MutexLock lk(mu_);
    if (!linked_) return;
    post([](S& s) { s.endStream(); });
  }

  const Context& done() const override { return done_; }

  // The connection's side, on the I/O thread: the oldest piece has gone out.
  void sent() {
    MutexLock lk(mu_);
    if (unsent_.empty()) return;
    unsentBytes_ -= unsent_.front();
    unsent_.pop_front();
  }
  void unlink() {
    MutexLock lk(mu_);
    unlinkHeld();
  }

 private:
  void unlinkHeld() REQUIRES(mu_) {
    linked_ = false;
    end_();
  }
  // Runs fn on the connection, on its I/O thread, if it is still there.
  template <class F>
  void post(F fn) REQUIRES(mu_) {
    auto s = session_.lock();
    if (!s) return;
    asio::post(s->executor(), [weak = session_, fn = std::move(fn)]() mutable {
      if (auto s = weak.lock()) fn(*s);
    });
  }

  Mutex mu_;
  const std::weak_ptr<S> session_;
  const Context done_;
  const CancelFunc end_;
  bool linked_ GUARDED_BY(mu_) = true;
  // The sizes of the pieces given to write() that have not gone out, oldest
  // first, and their sum.
  std::deque<std::size_t> unsent_ GUARDED_BY(mu_);
  std::size_t unsentBytes_ GUARDED_BY(mu_) = 0;
};

// One connection: reads requests one at a time, hands each to its handler,
// watches the connection while the handler runs, and writes the answers in
// order. Everything but the handler runs on the I/O thread.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, HttpServer::Impl& server, asio::io_context& ioc, std::string peer)
      : stream_(std::move(stream)), server_(server), ioc_(ioc), peer_(std::move(peer)) {}
  ~Session() override {
    if (outlet_) outlet_->unlink();
    MutexLock lk(server_.mu);
    server_.sessions.erase(this);
  }

  asio::any_io_executor executor() { return ioc_.get_executor(); }

  void start() {
    setDeadline(stream_, server_.options.idleTimeout);
    readHead();
  }

  // Closes the connection at once; a running handler's answer is dropped.
  void closeNow() override {
    if (outlet_) outlet_->unlink();
    if (closed_) return;
    closed_ = true;
    closeStream(stream_);
  }

  // A streamed body's pieces, queued by its producer (on the I/O thread).
  void queuePiece(std::string piece) {
    if (closed_) return;
    pieces_.push_back(std::move(piece));
    pumpStream();
  }
  void endStream() {
    streamEnding_ = true;
    pumpStream();
  }

 private:
  void readHead() {
    if (closed_) return;
    req_ = Request{};
    res_ = Response{};
    body_.clear();
    closeAfter_ = false;
    clientGone_ = false;
    handlerDone_ = false;
    headScanned_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBlock));
    parser_->body_limit(boost::none);
    headTimed_ = false;
    if (buffer_.size() == 0) {
      // Idle between requests: wait for the first byte of the next one,
      // under the idle limit set when the last answer was written (or the
      // connection accepted).
      stream_.async_read_some(buffer_.prepare(kReadChunk),
                              [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                self->buffer_.commit(n);
                                if (ec) return self->closeNow();
                                self->readHeadBytes();
                              });
      return;
    }
    readHeadBytes();
  }

  // Reads until the head is complete, then parses it in one piece. Beast's
  // parser finds some faults at once in the first piece it is given but
  // only at the head's end in later pieces, so feeding it piece by piece
  // would make the answer depend on how the client's bytes were split into
  // reads. The head's size is counted here, across reads, since the
  // parser's own limit applies to what it sees in one piece.
  void readHeadBytes() {
    if (closed_) return;
    if (buffer_.size() > 0) {
      std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      std::size_t eol = seen.find('\n');
      if (eol == std::string_view::npos ? seen.size() > kMaxRequestLine + 2 : eol > kMaxRequestLine + 1) {
        return fail(414);
      }
      bool complete = seen.find("\r\n\r\n", headScanned_ > 3 ? headScanned_ - 3 : 0) != std::string_view::npos;
      headScanned_ = seen.size();
      if (complete) return parseHead(false);
      if (seen.size() >= kMaxHeaderBlock) return onHead(bhttp::error::header_limit);
    }
    // The head has begun and is not complete: from here it has headTimeout.
    // A head that arrives whole in its first read never sets the timer.
    if (!headTimed_) {
      setDeadline(stream_, server_.options.headTimeout);
      headTimed_ = true;
    }
    std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kReadChunk);
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (self->closed_) return;
      if (ec == asio::error::eof && self->buffer_.size() > 0) return self->parseHead(true);
      if (ec) return self->closeNow();
      self->readHeadBytes();
    });
  }

  // Parses the buffered head: a complete one, or at the end of the stream
  // what came of an incomplete one, which is answered only when it is
  // already malformed.
  void parseHead(bool endOfStream) {
    error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) {
      if (endOfStream) return closeNow();
      return onHead(bhttp::error::bad_line_ending);
    }
    if (ec) return onHead(ec);
    if (parser_->is_header_done()) return onHead({});
    // A complete head the parser does not finish is malformed.
    return endOfStream ? closeNow() : onHead(bhttp::error::bad_line_ending);
  }

  void onHead(error_code ec) {
    if (closed_) return;
    // An overlong request line was answered 414 before the parse.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return fail(431);
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          ec == bhttp::error::partial_message) {
        return closeNow();
      }
      return fail(400);
    }
    const auto& head = parser_->get();
    if (head.target().size() > kMaxRequestLine) return fail(414);
    // Any 2xx to CONNECT would tell the client its tunnel is open (RFC 9110
    // section 9.3.6); no handler here opens one.
    if (head.method() == bhttp::verb::connect) {
      return fail(405, "Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n");
    }

    // Framing (RFC 9112 section 6.1 and 6.3).
    std::vector<std::string_view> te;
    for (const auto& f : head) {
      if (f.name() == bhttp::field::transfer_encoding) te.push_back(f.value());
    }
    bool hasLength = head.find(bhttp::field::content_length) != head.end();
    if (!te.empty()) {
      if (hasLength) return fail(400);
      if (int st = transferEncodingStatus(te); st != 0) return fail(st);
      if (!parser_->chunked()) return fail(400);
    }
    // Host (RFC 9112 section 3.2): one valid field; HTTP/1.0 may leave it out.
    int hosts = 0;
    for (const auto& f : head) {
      if (f.name() != bhttp::field::host) continue;
      if (++hosts > 1 || !validHost(f.value())) return fail(400);
    }
    if (hosts == 0 && head.version() >= 11) return fail(400);

    req_.peer = peer_;
    req_.method = std::string(head.method_string());
    req_.target = std::string(head.target());
    std::string_view target = req_.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // Absolute form: the path starts after the authority.
      auto slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (auto q = target.find('?'); q != std::string_view::npos) {
      req_.rawQuery = std::string(target.substr(q + 1));
      target = target.substr(0, q);
    }
    req_.path = decodeRequestPath(target);
    for (const auto& f : head) req_.headers.add(std::string(f.name_string()), std::string(f.value()));
    req_.hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    keepAlive_ = head.keep_alive();

    if (req_.hasBody && server_.options.rejectLargerBodies &&
        parser_->content_length().value_or(0) > server_.options.bodyLimit) {
      return fail(413);
    }
    if (parser_->is_done()) return dispatch();
    // One limit for the whole body, however it is split into reads.
    setDeadline(stream_, server_.options.bodyTimeout);
    if (head.version() >= 11 && containsTokenFold(head[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code ec, std::size_t) {
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  static bool containsTokenFold(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
      std::size_t comma = list.find(',', pos);
      if (comma == std::string_view::npos) comma = list.size();
      if (equalFoldASCII(trimOWS(list.substr(pos, comma - pos)), token)) return true;
      pos = comma + 1;
    }
    return false;
  }

  // Reads the body into body_, up to the body limit.
  void readBody() {
    if (closed_) return;
    if (parser_->is_done()) return dispatch();
    std::size_t have = body_.size();
    std::size_t room = server_.options.bodyLimit - have;
    if (room == 0) {
      // More than the limit: the rest is never read, so the connection
      // cannot carry another request.
      if (server_.options.rejectLargerBodies) return fail(413);
      closeAfter_ = true;
      return dispatch();
    }
    std::size_t piece = std::min(room, kReadChunk * 4);
    body_.resize(have + piece);
    auto& b = parser_->get().body();
    b.data = body_.data() + have;
    b.size = piece;
    b.more = true;
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this(), have, piece](error_code ec, std::size_t) {
                        self->body_.resize(have + piece - self->parser_->get().body().size);
                        if (ec == bhttp::error::need_buffer) ec = {};
                        if (self->closed_) return;
                        if (ec) {
                          if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
                              ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
                              ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
                            return self->closeNow();
                          }
                          return self->fail(400);
                        }
                        self->readBody();
                      });
  }

  void dispatch() {
    if (!body_.empty() || req_.hasBody) {
      auto data = std::make_shared<const std::string>(std::move(body_));
      body_ = std::string{};
      req_.body = [data, offset = std::size_t{0}](std::size_t max) mutable {
        std::size_t n = std::min(max, data->size() - offset);
        std::string out = data->substr(offset, n);
        offset += n;
        return out;
      };
    }
    if (server_.options.runsInline && server_.options.runsInline(req_)) {
      req_.ctx = server_.root.ctx;
      callHandler();
      handlerDone_ = true;
      return writeAnswer();
    }
    WithCancel wc = withCancel(server_.root.ctx);
    req_.ctx = wc.ctx;
    cancelRequest_ = wc.cancel;
    std::function<void()> task = [self = this->shared_from_this()] {
      self->callHandler();
      auto& ioc = self->ioc_;
      asio::post(ioc, [self = std::move(self)] { self->onHandlerDone(); });
    };
    if (!server_.pool.run(std::move(task))) return refuseBusy();
    watchClient();
  }

  // No handler thread can take the request: each is busy and the queue is
  // full, or none could be started. The handler never sees it.
  void refuseBusy() {
    cancelRequest_();
    res_ = Response{};
    if (server_.options.busy) {
      try {
        server_.options.busy(req_, res_);
      } catch (...) {
        res_ = Response{};
      }
    }
    if (!server_.options.busy || res_.body.empty()) {
      res_.headers.set("Content-Type", "application/json; charset=utf-8");
      res_.body = "{\"error\":\"" + std::string(HttpServer::kBusyText) + "\"}\n";
    }
    res_.status = 503;
    res_.headers.set("Retry-After", std::to_string(HttpServer::kRetryAfterSeconds));
    res_.closeConnection = true;
    res_.cut = Response::Cut::none;
    res_.stream = nullptr;
    handlerDone_ = true;
    writeAnswer();
  }

  void callHandler() {
    try {
      server_.handler(req_, res_);
    } catch (...) {
      res_ = Response{};
      res_.status = 500;
      res_.headers.set("Content-Type", "application/json; charset=utf-8");
      res_.body = "{\"error\":\"internal error\"}\n";
    }
  }

  // While the handler waits and runs: read what the client sends next.
  // Bytes are kept for the next request, up to what the read buffer holds;
  // the end of the connection ends the request. The connection is read
  // until the answer is ready whatever the client sends, since only a read
  // past the bytes before it shows the client's departure: what does not
  // fit in the buffer, or follows a body that was not read in full, is
  // dropped, and the connection closes after the answer.
  void watchClient() {
    if (closed_ || clientGone_ || handlerDone_) return;
    std::size_t room = buffer_.max_size() - buffer_.size();
    watching_ = true;
    clearDeadline(stream_);
    auto onRead = [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->watching_ = false;
      if (self->dropping_) {
        if (n > 0 && !self->closeAfter_) {
          self->closeAfter_ = true;
          self->buffer_.clear();
        }
      } else {
        self->buffer_.commit(n);
      }
      if (self->closed_) return;
      if (self->handlerDone_) return self->writeAnswer();
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          self->clientGone_ = true;
          self->cancelRequest_();
        }
        return;
      }
      self->watchClient();
    };
    dropping_ = closeAfter_ || room == 0;
    if (dropping_) {
      dropped_.resize(kReadChunk);
      stream_.async_read_some(asio::buffer(dropped_), std::move(onRead));
      return;
    }
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)), std::move(onRead));
  }

  void onHandlerDone() {
    handlerDone_ = true;
    cancelRequest_();  // the request's context is released with its step
    if (closed_) return;
    if (watching_) {
      // The watch ends with operation_aborted and then writes the answer.
      cancelPending(stream_);
      return;
    }
    writeAnswer();
  }

  void writeAnswer() {
    if (closed_) return;
    if (res_.cut == Response::Cut::withoutAnswer) return closeNow();
    bool cutMidBody = res_.cut == Response::Cut::midBody;
    bool keep = keepAlive_ && !closeAfter_ && !clientGone_ && !res_.closeConnection && !cutMidBody;
    {
      // After stop() no answer goes out: a handler that ended because the
      // listener stopped may report before its connection is closed.
      MutexLock lk(server_.mu);
      if (server_.stopped) return closeNow();
    }
    if (res_.stream) return startStream();
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    startHead(*msg);
    if (!bodyless(res_.status)) {
      msg->content_length(res_.body.size());
      if (cutMidBody) {
        msg->body() = res_.body.substr(0, res_.body.size() / 2);
      } else if (req_.method != "HEAD") {
        msg->body() = std::move(res_.body);
      }
    }
    msg->keep_alive(keep);
    setDeadline(stream_, server_.options.idleTimeout);
    bhttp::async_write(stream_, *msg, [self = this->shared_from_this(), msg, keep, cutMidBody](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec || cutMidBody) return self->closeNow();
      if (!keep) return self->lingerAndClose();
      self->readHead();
    });
  }

  // The answer's version, status and the handler's header fields; the
  // framing fields are the listener's own.
  template <class Body>
  void startHead(bhttp::response<Body>& msg) {
    msg.version(parser_->get().version());
    msg.result(static_cast<unsigned>(res_.status));
    for (auto& [name, value] : res_.headers.fields()) {
      if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding") ||
          equalFoldASCII(name, "Connection")) {
        continue;
      }
      msg.insert(name, value);
    }
  }

  // Sends the head of a streamed answer, hands the stream to its producer,
  // and from then on writes what the producer queues. The connection ends
  // with the stream; bytes the client sends meanwhile are dropped.
  void startStream() {
    auto head = std::make_shared<bhttp::response<bhttp::empty_body>>();
    startHead(*head);
    chunked_ = head->version() >= 11;
    if (chunked_) head->chunked(true);
    head->keep_alive(false);
    WithCancel wc = withCancel(server_.root.ctx);
    outlet_ = std::make_shared<Outlet<Session>>(this->weak_from_this(), wc.ctx, wc.cancel);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
    // The client's side is read without a limit; each write has one, set
    // while that read is pending.
    clearDeadline(stream_);
    watchStreamClient();
    setDeadline(stream_, server_.options.streamWriteTimeout);
    streamWriting_ = true;
    bhttp::async_write_header(stream_, *serializer,
                              [self = this->shared_from_this(), head, serializer](error_code ec, std::size_t) {
                                self->streamWriting_ = false;
                                if (self->closed_) return;
                                if (ec) return self->closeNow();
                                self->pumpStream();
                              });
    auto start = std::move(res_.stream);
    res_.stream = nullptr;
    start(outlet_);
  }

  void pumpStream() {
    if (closed_ || streamWriting_) return;
    if (pieces_.empty()) {
      if (!streamEnding_ || streamFinished_) return;
      streamFinished_ = true;
      if (!chunked_) return finishStream();
      streamWriting_ = true;
      setDeadline(stream_, server_.options.streamWriteTimeout);
      asio::async_write(stream_, bhttp::make_chunk_last(), [self = this->shared_from_this()](error_code ec, std::size_t) {
        self->streamWriting_ = false;
        if (self->closed_) return;
        if (ec) return self->closeNow();
        self->finishStream();
      });
      return;
    }
    auto piece = std::make_shared<std::string>(std::move(pieces_.front()));
    pieces_.pop_front();
    streamWriting_ = true;
    // A client that does not take the piece within the limit is let go.
    setDeadline(stream_, server_.options.streamWriteTimeout);
    auto done = [self = this->shared_from_this(), piece](error_code ec, std::size_t) {
      self->streamWriting_ = false;
      self->outlet_->sent();
      if (self->closed_) return;
      if (ec) return self->closeNow();
      self->pumpStream();
    };
    if (chunked_) {
      asio::async_write(stream_, bhttp::make_chunk(asio::buffer(*piece)), std::move(done));
    } else {
      asio::async_write(stream_, asio::buffer(*piece), std::move(done));
    }
  }

  // The body has gone out: ends sending; the client's watch closes the
  // connection when the client closes its side, or after a moment.
  void finishStream() {
    outlet_->unlink();
    shutdownSend(stream_);
    // The watch's read began before this limit; it is read again under it.
    setDeadline(stream_, kLingerTime);
    cancelPending(stream_);
  }

  // While a stream runs, and after it until the connection closes: the
  // client leaving ends it.
  void watchStreamClient() {
    if (closed_) return;
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec == asio::error::operation_aborted && self->streamFinished_ && !self->lingering_) {
        self->lingering_ = true;
        return self->watchStreamClient();
      }
      if (ec) return self->closeNow();
      self->watchStreamClient();
    });
  }

  // Answers a request that cannot be served, and closes the connection.
  // fields: more header lines, each ending in CRLF.
  void fail(int status, std::string_view fields = {}) {
    std::string reason(reasonFor(status));
    std::string body = std::to_string(status) + " " + reason + "\n";
    auto text = std::make_shared<std::string>("HTTP/1.1 " + std::to_string(status) + " " + reason +
                                              "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                                              std::string(fields) +
                                              "Connection: close\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
    setDeadline(stream_, server_.options.idleTimeout);
    asio::async_write(stream_, asio::buffer(*text), [self = this->shared_from_this(), text](error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->lingerAndClose();
    });
  }

  // Ends sending, then reads and drops what the client still sends for a
  // moment before closing.
  void lingerAndClose() {
    if (closed_) return;
    shutdownSend(stream_);
    buffer_.clear();
    lingered_ = 0;
    setDeadline(stream_, kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->closeNow();
      self->drain();
    });
  }

  Stream stream_;
  HttpServer::Impl& server_;
  asio::io_context& ioc_;
  std::string peer_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  // The request in progress: written on the I/O thread before the handler
  // starts and after it ends; the handler thread has it in between.
  Request req_;
  Response res_;
  std::string body_;
  CancelFunc cancelRequest_;
  bool keepAlive_ = false;
  // The connection carries no next request: the body was not read in
  // full, or more was sent behind the request than the buffer holds.
  bool closeAfter_ = false;
  bool clientGone_ = false;
  bool handlerDone_ = false;
  bool watching_ = false;
  bool dropping_ = false;       // the watch reads into dropped_
  std::vector<char> dropped_;  // what the watch reads to drop it
  bool closed_ = false;
  std::size_t lingered_ = 0;
  std::size_t headScanned_ = 0;  // buffered bytes searched for the head's end
  bool headTimed_ = false;     // the head's time limit is running
  // A streamed answer.
  std::shared_ptr<Outlet<Session>> outlet_;
  std::deque<std::string> pieces_;
  bool chunked_ = false;
  bool streamWriting_ = false;
  bool streamEnding_ = false;   // the producer closed the stream
  bool streamFinished_ = false;  // the end of the body is written or being written
  bool lingering_ = false;       // the watch reads under the linger limit
};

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

void HttpServer::Impl::open(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer = peerOf(socket);
  auto session =
      std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *this, ioc, std::move(peer));
  {
    MutexLock lk(mu);
    if (stopped) return;  // the session closes as it goes
    sessions.emplace(session.get(), session);
  }
  session->start();
}

void HttpServer::Impl::closeAll() {
  asio::post(acceptIoc, [this] {
    error_code ignored;
    acceptor->close(ignored);
    retryTimer->cancel();
  });
  std::vector<std::shared_ptr<SessionBase>> open;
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
  beast::test::stream server(impl.ioc), client(impl.ioc);
  server.connect(client);
  server.read_size(std::max<std::size_t>(readSize, 1));
  server.append(input);
  client.close();
  {
    auto session = std::make_shared<Session<beast::test::stream>>(std::move(server), impl, impl.ioc, "memory:0");
    {
      MutexLock lk(impl.mu);
      impl.sessions.emplace(session.get(), session);
    }
    session->start();
  }
  impl.ioc.run();
  return client.str();
}

const Context& HttpServer::context() const { return impl_->root.ctx; }

int HttpServer::activeConnections() const {
  MutexLock lk(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

int HttpServer::activeHandlers() const { return impl_->pool.busy(); }

int HttpServer::handlerThreads() const { return impl_->pool.threads(); }

}  // namespace vz
