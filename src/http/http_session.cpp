#include "http/http_session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "base/strings.h"
#include "http/framing.h"
#include "http/stream_outlet.h"

namespace vz {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 16 * 1024;
// A connection's read buffer holds one whole head, with room for the first
// bytes of a next request.
constexpr std::size_t kReadBufferLimit = framing::kMaxHeaderBlock + framing::kMaxRequestLine + kReadChunk;
// After an answer that closes the connection, what the client still sends is
// read and dropped for a moment, so that closing with unread bytes does not
// reset the connection before the client has read the answer.
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
constexpr auto kLingerTime = 1s;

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

// Errors that end a read because the client left or the connection closed,
// not because of what the client sent.
bool isDeparture(error_code ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == bhttp::error::partial_message;
}

}  // namespace

// One connection: reads requests one at a time, hands each to its handler,
// watches the connection while the handler runs, and writes the answers in
// order. Everything but the handler runs on the I/O thread.
template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, HttpServer::Impl& server, std::string peer)
      : stream_(std::move(stream)), server_(server), peer_(std::move(peer)) {}
  ~Session() override {
    if (outlet_) outlet_->unlink();
    MutexLock lk(server_.mu);
    server_.sessions.erase(this);
  }

  asio::any_io_executor executor() { return server_.ioc.get_executor(); }

  void start() {
    setDeadline(stream_, server_.options.idleTimeout);
    readHead();
  }

  void closeNow() override {
    if (outlet_) outlet_->unlink();
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    closeStream(stream_);
  }

  // A streamed body's pieces, queued by its producer (on the I/O thread).
  void queuePiece(std::string piece) {
    if (phase_ == Phase::closed) return;
    pieces_.push_back(std::move(piece));
    pumpStream();
  }
  void endStream() {
    producerClosed_ = true;
    pumpStream();
  }

 private:
  // What the connection is doing. A request goes
  //
  //   awaitingHead -> readingHead -> readingBody -> handling -> answerReady -> writing
  //
  // skipping what it need not wait for: a head that came whole is never
  // readingHead, a request whose body came with its head never readingBody,
  // and a request whose handler runs inline (or that no handler thread can
  // take) goes from its head or body straight to writing. While the handler
  // runs, the end of the watch moves handling to handlingUnwatched (the
  // client left, or the read was cancelled), from which the handler's end
  // goes to writing at once. Then:
  //
  //   writing -> awaitingHead            the connection is kept
  //   writing -> lingering -> closed     it is not
  //
  // A streamed answer goes to streaming instead of writing, and then
  //
  //   streaming -> streamEnding -> streamLingering -> closed
  //
  // A refused request (refuse()) goes from its head or body to writing and
  // then to lingering. Any phase goes to closed when the connection fails
  // or the listener stops, and closed is final.
  enum class Phase {
    awaitingHead,       // the next head's limit has not started; the idle limit runs
    readingHead,        // the head has begun; the head limit runs
    readingBody,        // the body limit runs
    handling,           // the handler runs; a watch reads what the client sends
    handlingUnwatched,  // the handler runs; no read is pending
    answerReady,        // the handler is done; the watch's end writes the answer
    writing,            // the answer (or a refusal) goes out
    streaming,          // a streamed answer's head and pieces go out
    streamEnding,       // the end of the streamed body is written or being written
    streamLingering,    // the stream is done; the client's side is read under the linger limit
    lingering,          // sending is shut; what the client sends is dropped for a moment
    closed,
  };

  void readHead() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::awaitingHead;
    req_ = Request{};
    res_ = Response{};
    body_.clear();
    closeAfter_ = false;
    headScanned_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(framing::kMaxHeaderBlock));
    parser_->body_limit(boost::none);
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
    if (phase_ == Phase::closed) return;
    if (buffer_.size() > 0) {
      std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      switch (framing::scanHead(seen, headScanned_)) {
        case framing::HeadScan::uriTooLong: return refuse(414);
        case framing::HeadScan::headerTooLarge: return refuse(431);
        case framing::HeadScan::complete: return parseHead(false);
        case framing::HeadScan::incomplete: break;
      }
      headScanned_ = seen.size();
    }
    // The head has begun and is not complete: from here it has headTimeout.
    // A head that arrives whole in its first read never sets the timer.
    if (phase_ == Phase::awaitingHead) {
      setDeadline(stream_, server_.options.headTimeout);
      phase_ = Phase::readingHead;
    }
    std::size_t room = std::min(buffer_.max_size() - buffer_.size(), kReadChunk);
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (self->phase_ == Phase::closed) return;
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
    if (phase_ == Phase::closed) return;
    // An overlong request line was answered 414 before the parse.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return refuse(431);
    if (ec) return isDeparture(ec) ? closeNow() : refuse(400);
    const auto& head = parser_->get();
    framing::RequestHead facts{head.method_string(), head.target(), head.version(), {}, parser_->chunked()};
    for (const auto& f : head) facts.fields.emplace_back(f.name_string(), f.value());
    if (int status = framing::headStatus(facts)) return refuse(status);

    req_.peer = peer_;
    req_.method = std::string(head.method_string());
    req_.target = std::string(head.target());
    auto target = framing::splitTarget(req_.target);
    req_.rawQuery = std::string(target.rawQuery);
    req_.path = decodeRequestPath(target.path);
    for (const auto& [name, value] : facts.fields) req_.headers.add(std::string(name), std::string(value));
    req_.hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    keepAlive_ = head.keep_alive();

    if (req_.hasBody && server_.options.rejectLargerBodies &&
        parser_->content_length().value_or(0) > server_.options.bodyLimit) {
      return refuse(413);
    }
    if (parser_->is_done()) return dispatch();
    // One limit for the whole body, however it is split into reads.
    phase_ = Phase::readingBody;
    setDeadline(stream_, server_.options.bodyTimeout);
    if (framing::expectsContinue(head.version(), head[bhttp::field::expect])) {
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

  // Reads the body into body_, up to the body limit.
  void readBody() {
    if (phase_ == Phase::closed) return;
    if (parser_->is_done()) return dispatch();
    std::size_t have = body_.size();
    std::size_t room = server_.options.bodyLimit - have;
    if (room == 0) {
      // More than the limit: the rest is never read, so the connection
      // cannot carry another request.
      if (server_.options.rejectLargerBodies) return refuse(413);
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
                        if (self->phase_ == Phase::closed) return;
                        if (ec) return isDeparture(ec) ? self->closeNow() : self->refuse(400);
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
      return writeAnswer();
    }
    WithCancel wc = withCancel(server_.root.ctx);
    req_.ctx = wc.ctx;
    cancelRequest_ = wc.cancel;
    std::function<void()> task = [self = this->shared_from_this()] {
      self->callHandler();
      auto& ioc = self->server_.ioc;
      asio::post(ioc, [self = std::move(self)] { self->onHandlerDone(); });
    };
    if (!server_.pool.run(std::move(task))) return refuseBusy();
    phase_ = Phase::handling;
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
    if (phase_ != Phase::handling) return;
    std::size_t room = buffer_.max_size() - buffer_.size();
    clearDeadline(stream_);
    bool dropping = closeAfter_ || room == 0;
    auto onRead = [self = this->shared_from_this(), dropping](error_code ec, std::size_t n) {
      if (!dropping) {
        self->buffer_.commit(n);
      } else if (n > 0 && !self->closeAfter_) {
        self->closeAfter_ = true;
        self->buffer_.clear();
      }
      if (self->phase_ == Phase::closed) return;
      if (self->phase_ == Phase::answerReady) return self->writeAnswer();
      if (ec) {
        self->phase_ = Phase::handlingUnwatched;
        if (ec != asio::error::operation_aborted) {
          // The client left: its request ends, and so does the connection.
          self->closeAfter_ = true;
          self->cancelRequest_();
        }
        return;
      }
      self->watchClient();
    };
    if (dropping) {
      dropped_.resize(kReadChunk);
      stream_.async_read_some(asio::buffer(dropped_), std::move(onRead));
      return;
    }
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)), std::move(onRead));
  }

  void onHandlerDone() {
    cancelRequest_();  // the request's context is released with its step
    if (phase_ == Phase::closed) return;
    if (phase_ == Phase::handling) {
      // The watch ends with operation_aborted and then writes the answer.
      phase_ = Phase::answerReady;
      cancelPending(stream_);
      return;
    }
    writeAnswer();
  }

  void writeAnswer() {
    if (phase_ == Phase::closed) return;
    if (res_.cut == Response::Cut::withoutAnswer) return closeNow();
    bool cutMidBody = res_.cut == Response::Cut::midBody;
    bool keep = keepAlive_ && !closeAfter_ && !res_.closeConnection && !cutMidBody;
    {
      // After stop() no answer goes out: a handler that ended because the
      // listener stopped may report before its connection is closed.
      MutexLock lk(server_.mu);
      if (server_.stopped) return closeNow();
    }
    if (res_.stream) return startStream();
    phase_ = Phase::writing;
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    startHead(*msg);
    if (!framing::bodylessStatus(res_.status)) {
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
      if (self->phase_ == Phase::closed) return;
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
      if (!framing::framingField(name)) msg.insert(name, value);
    }
  }

  // Sends the head of a streamed answer, hands the stream to its producer,
  // and from then on writes what the producer queues. The connection ends
  // with the stream; bytes the client sends meanwhile are dropped.
  void startStream() {
    phase_ = Phase::streaming;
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
                                if (self->phase_ == Phase::closed) return;
                                if (ec) return self->closeNow();
                                self->pumpStream();
                              });
    auto start = std::move(res_.stream);
    res_.stream = nullptr;
    start(outlet_);
  }

  void pumpStream() {
    if (phase_ == Phase::closed || streamWriting_) return;
    if (pieces_.empty()) {
      if (!producerClosed_ || phase_ != Phase::streaming) return;
      phase_ = Phase::streamEnding;
      if (!chunked_) return finishStream();
      streamWriting_ = true;
      setDeadline(stream_, server_.options.streamWriteTimeout);
      asio::async_write(stream_, bhttp::make_chunk_last(), [self = this->shared_from_this()](error_code ec, std::size_t) {
        self->streamWriting_ = false;
        if (self->phase_ == Phase::closed) return;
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
      if (self->phase_ == Phase::closed) return;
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
    if (phase_ == Phase::closed) return;
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ == Phase::closed) return;
      if (ec == asio::error::operation_aborted && self->phase_ == Phase::streamEnding) {
        self->phase_ = Phase::streamLingering;
        return self->watchStreamClient();
      }
      if (ec) return self->closeNow();
      self->watchStreamClient();
    });
  }

  // Answers a request that cannot be served with framing::refusal(status),
  // and closes the connection.
  void refuse(int status) {
    phase_ = Phase::writing;
    auto text = std::make_shared<std::string>(framing::refusal(status));
    setDeadline(stream_, server_.options.idleTimeout);
    asio::async_write(stream_, asio::buffer(*text), [self = this->shared_from_this(), text](error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->lingerAndClose();
    });
  }

  // Ends sending, then reads and drops what the client still sends for a
  // moment before closing.
  void lingerAndClose() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::lingering;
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
  const std::string peer_;
  Phase phase_ = Phase::awaitingHead;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::size_t headScanned_ = 0;  // buffered bytes searched for the head's end
  // The request in progress: written on the I/O thread before the handler
  // starts and after it ends; the handler thread has it in between.
  Request req_;
  Response res_;
  std::string body_;
  CancelFunc cancelRequest_;
  bool keepAlive_ = false;  // the request's head asks to keep the connection
  // The connection carries no next request: the body was not read in
  // full, more was sent behind the request than the buffer holds, or the
  // client left.
  bool closeAfter_ = false;
  std::vector<char> dropped_;  // what the watch reads to drop it
  std::size_t lingered_ = 0;   // bytes dropped while lingering
  // A streamed answer.
  std::shared_ptr<Outlet<Session>> outlet_;
  std::deque<std::string> pieces_;
  bool chunked_ = false;         // pieces go out as chunks (HTTP/1.1)
  bool streamWriting_ = false;   // a write of the stream is pending
  bool producerClosed_ = false;  // the producer closed the stream
};

void HttpServer::Impl::open(tcp::socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string peer = peerOf(socket);
  auto session =
      std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *this, std::move(peer));
  {
    MutexLock lk(mu);
    if (stopped) return;  // the session closes as it goes
    sessions.emplace(session.get(), session);
  }
  session->start();
}

std::string HttpServer::Impl::serveInMemory(std::string_view input, std::size_t readSize) {
  beast::test::stream server(ioc), client(ioc);
  server.connect(client);
  server.read_size(std::max<std::size_t>(readSize, 1));
  server.append(input);
  client.close();
  {
    auto session = std::make_shared<Session<beast::test::stream>>(std::move(server), *this, "memory:0");
    {
      MutexLock lk(mu);
      sessions.emplace(session.get(), session);
    }
    session->start();
  }
  ioc.run();
  return client.str();
}

}  // namespace vz
