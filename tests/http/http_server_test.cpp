#include "http/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "support/eventually.h"
#include "support/loopback.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A request a client should never be able to slip in: the tests send it as
// a body, and it must never reach a handler.
const std::string kSmuggled = "DELETE /smuggled HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: A\r\n\r\n";

std::string head(const std::string& requestLine, const std::string& fields) {
  return requestLine + "\r\nHost: x\r\n" + fields + "\r\n";
}

// A refusal for want of a handler thread.
void expectBusy(const std::string& answer) {
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(answer, HasSubstr("Retry-After: " + std::to_string(HttpServer::kRetryAfterSeconds) + "\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"error\":\"" + std::string(HttpServer::kBusyText) + "\"}\n"));
}

// A listener with short time limits whose handler echoes what it saw:
// "/echo" answers "<method> <path> <body bytes>", "/wait" waits for its
// request context to end (or 10 s) and tells which.
class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { start({}); }

  void start(HttpServer::Options options) {
    loop_.reset();
    loop_ = std::make_unique<testing::LoopbackServer>([this](Request& req, Response& res) { serve(req, res); },
                                                       std::move(options));
  }

  void serve(Request& req, Response& res) {
    {
      MutexLock lk(mu_);
      seen_.push_back(req.method + " " + req.path);
    }
    std::string body;
    if (req.hasBody) {
      for (std::string piece; !(piece = req.body(1 << 16)).empty();) body += piece;
    }
    res.status = 200;
    res.headers.set("Content-Type", "text/plain");
    if (req.path == "/wait") {
      waiting_ = true;
      Mutex m;
      std::condition_variable_any cv;
      MutexLock lk(m);
      (void)cv.wait_until(lk, req.ctx.token(), std::chrono::steady_clock::now() + 10s, [] { return false; });
      bool ended = req.ctx.done();
      contextEnded_ = ended;
      res.body = ended ? "ended" : "live";
      return;
    }
    if (req.path == "/pause") {
      // Long enough for the client to send more; the context must live on.
      bool live = req.ctx.sleepFor(300ms);
      res.body = live ? "live" : "ended";
      return;
    }
    res.body = req.method + " " + req.path + " " + std::to_string(body.size());
  }

  std::vector<std::string> seen() {
    MutexLock lk(mu_);
    return seen_;
  }

  // Sends a request to /wait, then pipelined (may be empty), and leaves:
  // closes the connection, or resets it. True when the request's context
  // ended (the handler waits 10 s otherwise).
  bool leaveWhileWaiting(const std::string& pipelined, bool reset) {
    waiting_ = false;
    contextEnded_ = false;
    auto conn = std::make_unique<testing::RawConnection>(loop_->port());
    EXPECT_TRUE(conn->send(head("GET /wait HTTP/1.1", "")));
    testing::eventually([&] { return waiting_.load(); }, 5s, 10ms);
    EXPECT_TRUE(waiting_);
    if (!pipelined.empty()) EXPECT_TRUE(conn->send(pipelined));
    if (reset) {
      conn->reset();
    } else {
      conn.reset();
    }
    testing::eventually([&] { return contextEnded_.load(); }, 5s, 10ms);
    return contextEnded_;
  }

  bool sawSmuggled() {
    for (const auto& s : seen()) {
      if (s.find("smuggled") != std::string::npos) return true;
    }
    return false;
  }

  Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  std::atomic<bool> waiting_{false};
  std::atomic<bool> contextEnded_{false};
  // Declared last, so destroyed first: its handlers, which may still run
  // when a test ends, write the members above.
  std::unique_ptr<testing::LoopbackServer> loop_;
};

struct FramingCase {
  std::string name;
  std::string bytes;
  std::string status;  // the first answer's status line starts with this
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public ListenerTest, public ::testing::WithParamInterface<FramingCase> {};

// Requests whose framing is invalid or ambiguous are answered with an error
// and the connection is closed; nothing after the head reaches a handler.
TEST_P(FramingTest, RefusedAndClosed) {
  const FramingCase& c = GetParam();
  testing::RawConnection conn(loop_->port());
  ASSERT_TRUE(conn.send(c.bytes));
  std::string answer = conn.readAnswer();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 " + c.status));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  // The client goes on as if the connection were still open.
  conn.send(head("GET /echo HTTP/1.1", ""));
  bool closed = false;
  std::string rest = conn.readToEnd(&closed, 3000);
  EXPECT_TRUE(closed);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(seen().empty()) << seen().front();
}

const std::string kChunkedSmuggle = "5\r\nhello\r\n0\r\n\r\n" + kSmuggled;

INSTANTIATE_TEST_SUITE_P(
    Rfc9112, FramingTest,
    ::testing::Values(
        FramingCase{"length and chunked",
                    head("POST /echo HTTP/1.1", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") +
                        kChunkedSmuggle,
                    "400"},
        FramingCase{"chunked and length",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n") +
                        kChunkedSmuggle,
                    "400"},
        FramingCase{"gzip then length",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n") + "abcd", "400"},
        FramingCase{"negative length", head("POST /echo HTTP/1.1", "Content-Length: -5\r\n") + kSmuggled, "400"},
        FramingCase{"length past 2^64",
                    head("POST /echo HTTP/1.1", "Content-Length: 18446744073709551617\r\n") + kSmuggled, "400"},
        FramingCase{"length not a number", head("POST /echo HTTP/1.1", "Content-Length: 4x\r\n") + "abcd", "400"},
        FramingCase{"two different lengths",
                    head("POST /echo HTTP/1.1", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd", "400"},
        FramingCase{"a list of different lengths", head("POST /echo HTTP/1.1", "Content-Length: 3, 4\r\n") + "abcd",
                    "400"},
        FramingCase{"coding other than chunked",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: gzip\r\n") + kSmuggled, "400"},
        FramingCase{"chunked not last",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n") + kChunkedSmuggle, "400"},
        FramingCase{"chunked twice",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
                        kChunkedSmuggle,
                    "400"},
        FramingCase{"a coding before chunked",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + kChunkedSmuggle, "501"},
        FramingCase{"chunk size not hex",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n", "400"},
        FramingCase{"chunk longer than its size",
                    head("POST /echo HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "2\r\nhello\r\n0\r\n\r\n", "400"},
        FramingCase{"request line past 8 KiB", head("GET /" + std::string(9000, 'a') + " HTTP/1.1", ""), "414"},
        FramingCase{"request line past the header limit",
                    head("GET /" + std::string(70000, 'a') + " HTTP/1.1", ""), "414"},
        FramingCase{"header block past 64 KiB",
                    head("GET /echo HTTP/1.1", [] {
                      std::string fields;
                      for (int i = 0; i < 20; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
                      return fields;
                    }()),
                    "431"},
        FramingCase{"not a token method", head("BR<W /echo HTTP/1.1", ""), "400"},
        // RFC 9112 section 3.2: one valid Host, required from HTTP/1.1 on.
        FramingCase{"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n" + kSmuggled, "400"},
        FramingCase{"two different Hosts", head("GET /echo HTTP/1.1", "Host: y\r\n") + kSmuggled, "400"},
        FramingCase{"the same Host twice", head("GET /echo HTTP/1.1", "Host: x\r\n") + kSmuggled, "400"},
        FramingCase{"two Hosts in HTTP/1.0", "GET /echo HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
        FramingCase{"a Host that is no host", "GET /echo HTTP/1.1\r\nHost: x/y z\r\n\r\n" + kSmuggled, "400"},
        // A 2xx to CONNECT would open a tunnel (RFC 9110 section 9.3.6).
        FramingCase{"CONNECT", head("CONNECT / HTTP/1.1", "") + kSmuggled, "405"},
        FramingCase{"CONNECT to an authority", head("CONNECT x:443 HTTP/1.1", "") + kSmuggled, "405"}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Bodies a handler never reads are still taken by their framing, whether
// they come with the head or later; one past the budget closes the
// connection once the answer is written. A body is never served as a
// request.
TEST_F(ListenerTest, BodiesAreConsumedByTheirFramingAndNeverServed) {
  struct Case {
    std::string name;
    std::string head;
    std::string body;
    bool late;
    bool keptOpen;
  };
  const std::string overBudget = std::string((1 << 20) + 100, ' ') + kSmuggled;
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kSmuggled.size());
  const std::string chunkedSmuggle = std::string(size) + "\r\n" + kSmuggled + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"length, same packet", "GET /echo HTTP/1.1", kSmuggled, false, true},
      {"length, 0.3 s later", "GET /echo HTTP/1.1", kSmuggled, true, true},
      {"length on OPTIONS, later", "OPTIONS /echo HTTP/1.1", kSmuggled, true, true},
      {"chunked, 0.3 s later", "POST /echo HTTP/1.1", chunkedSmuggle, true, true},
      {"past the budget", "POST /echo HTTP/1.1", overBudget, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fields = c.body == chunkedSmuggle ? "Transfer-Encoding: chunked\r\n"
                                                   : "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    testing::RawConnection conn(loop_->port());
    if (c.late) {
      ASSERT_TRUE(conn.send(head(c.head, fields)));
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(conn.send(c.body));
    } else {
      ASSERT_TRUE(conn.send(head(c.head, fields) + c.body));
    }
    std::string first = conn.readAnswer();
    EXPECT_THAT(first, StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(first.find("Connection: close") == std::string::npos, c.keptOpen);
    conn.send(head("GET /echo/next HTTP/1.1", ""));
    if (c.keptOpen) {
      EXPECT_THAT(conn.readAnswer(), HasSubstr("GET /echo/next 0"));
    } else {
      bool closed = false;
      EXPECT_THAT(conn.readToEnd(&closed, 3000), Not(HasSubstr("HTTP/1.1")));
      EXPECT_TRUE(closed);
    }
    EXPECT_FALSE(sawSmuggled());
  }
}

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrder) {
  testing::RawConnection conn(loop_->port());
  ASSERT_TRUE(conn.send(head("GET /echo/1 HTTP/1.1", "") +
                        head("POST /echo/2 HTTP/1.1", "Content-Length: 3\r\n") + "abc" +
                        head("GET /echo/3 HTTP/1.1", "Connection: close\r\n")));
  EXPECT_THAT(conn.readAnswer(), HasSubstr("GET /echo/1 0"));
  EXPECT_THAT(conn.readAnswer(), HasSubstr("POST /echo/2 3"));
  std::string third = conn.readAnswer();
  EXPECT_THAT(third, HasSubstr("GET /echo/3 0"));
  EXPECT_THAT(third, HasSubstr("Connection: close"));
}

TEST_F(ListenerTest, BytesSentWhileAHandlerRunsAreTheNextRequestNotADeparture) {
  testing::RawConnection conn(loop_->port());
  ASSERT_TRUE(conn.send(head("GET /pause HTTP/1.1", "")));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(conn.send(head("GET /echo/after HTTP/1.1", "")));
  std::string first = conn.readAnswer();
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(first, HasSubstr("\r\n\r\nlive"));
  EXPECT_THAT(conn.readAnswer(), HasSubstr("GET /echo/after 0"));
}

// A client that goes away while its handler runs ends the request's
// context, whether it closes or resets the connection.
TEST_F(ListenerTest, AClientThatLeavesEndsItsRequestContext) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    EXPECT_TRUE(leaveWhileWaiting("", reset));
  }
  ASSERT_TRUE(testing::rawExchange(loop_->port(), head("GET /echo HTTP/1.1", "")).starts_with("HTTP/1.1 200"));
}

// However much the client pipelined before it left, its departure ends the
// request (a Host call under it, a lock taken under it): more than the read
// buffer and the socket's own buffers hold, and the departure shows only
// once what came before it has been read.
TEST_F(ListenerTest, AClientThatLeavesAfterPipeliningEndsItsRequestContext) {
  const std::string next = head("GET /echo/next HTTP/1.1", "");
  for (std::size_t kib : {0, 40, 200, 2048}) {
    for (bool reset : {false, true}) {
      SCOPED_TRACE(std::to_string(kib) + " KiB pipelined, then " + (reset ? "reset" : "close"));
      std::string pipelined;
      while (pipelined.size() < kib * 1024) pipelined += next;
      EXPECT_TRUE(leaveWhileWaiting(pipelined, reset));
      EXPECT_THAT(seen(), Not(::testing::Contains("GET /echo/next")));
    }
  }
}

// A client that stays gets its answer however much it pipelined; what its
// connection could not keep is not served, and the connection closes after
// the answer.
TEST_F(ListenerTest, APipelineLongerThanTheBufferEndsTheConnectionAfterTheAnswer) {
  const std::string next = head("GET /echo/next HTTP/1.1", "");
  std::string pipelined;
  while (pipelined.size() < 200 * 1024) pipelined += next;
  testing::RawConnection conn(loop_->port());
  ASSERT_TRUE(conn.send(head("GET /pause HTTP/1.1", "")));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(conn.send(pipelined));
  std::string first = conn.readAnswer();
  EXPECT_THAT(first, HasSubstr("\r\n\r\nlive"));
  EXPECT_THAT(first, HasSubstr("Connection: close"));
  bool closed = false;
  EXPECT_THAT(conn.readToEnd(&closed, 3000), Not(HasSubstr("HTTP/1.1")));
  EXPECT_TRUE(closed);
  EXPECT_THAT(seen(), Not(::testing::Contains("GET /echo/next")));
}

// The body's limit runs from the end of its head: a body that trickles in,
// each piece well within the limit of the one before, is cut at the limit.
TEST_F(ListenerTest, ABodyHasOneDeadlineHoweverItArrives) {
  HttpServer::Options options;
  options.bodyTimeout = 700ms;
  start(options);
  struct Case {
    std::string name;
    int pieces;
    bool served;
  };
  const Case cases[] = {
      {"within the limit", 2, true},
      {"past the limit, 250 ms between pieces", 8, false},
  };
  const std::string piece(64 * 1024, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection conn(loop_->port());
    ASSERT_TRUE(conn.send(head("POST /echo/body HTTP/1.1",
                               "Content-Length: " + std::to_string(c.pieces * piece.size()) + "\r\n")));
    for (int i = 0; i < c.pieces; ++i) {
      std::this_thread::sleep_for(250ms);
      if (!conn.send(piece)) break;
    }
    bool closed = false;
    std::string answer = conn.readToEnd(&closed, 3000);
    if (c.served) {
      EXPECT_THAT(answer, HasSubstr("POST /echo/body " + std::to_string(c.pieces * piece.size())));
    } else {
      EXPECT_THAT(answer, Not(HasSubstr("HTTP/1.1")));
      EXPECT_TRUE(closed);
    }
  }
  EXPECT_EQ(seen(), std::vector<std::string>{"POST /echo/body"});
}

// A listener of two handler threads and a queue of two, whose "/inline"
// requests run on the I/O thread, and whose threads are started through the
// options' seam: the most alive at once counted, and none started while
// failStarts_ is set.
class BoundedListenerTest : public ListenerTest {
 protected:
  void SetUp() override {
    HttpServer::Options options;
    options.handlerThreads = 2;
    options.queuedRequests = 2;
    options.runsInline = [](const Request& req) { return req.path == "/inline"; };
    options.startThread = [this](std::function<void()> body) {
      if (failStarts_) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread([this, body = std::move(body)] {
        int now = ++alive_;
        int most = mostAlive_.load();
        while (now > most && !mostAlive_.compare_exchange_weak(most, now)) {
        }
        body();
        --alive_;
      }).detach();
    };
    start(options);
  }

  void TearDown() override {
    loop_.reset();
    // The listener has waited for its threads; they return a moment later.
    testing::eventually([&] { return alive_ == 0; }, 5s, 10ms);
  }

  // Waits until n handlers run.
  bool running(int n) {
    return testing::eventually([&] { return loop_->http().activeHandlers() == n; }, 5s, 10ms);
  }

  std::atomic<bool> failStarts_{false};
  std::atomic<int> alive_{0};
  std::atomic<int> mostAlive_{0};
};

// Two requests run, two wait for a thread, the next is refused at once; a
// request that never waits is answered all the while. As threads come free
// the waiting requests run.
TEST_F(BoundedListenerTest, BeyondItsThreadsAndQueueARequestIsRefused) {
  std::vector<std::unique_ptr<testing::RawConnection>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<testing::RawConnection>(loop_->port()));
    ASSERT_TRUE(waiting.back()->send(head("GET /wait HTTP/1.1", "X-N: " + std::to_string(i) + "\r\n")));
    if (i < 2) {
      ASSERT_TRUE(running(i + 1));
    }
  }
  auto waits = [this] {
    auto all = seen();
    return std::count(all.begin(), all.end(), "GET /wait");
  };
  // The last two are queued: their handlers have not run.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waits(), 2);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("refused " + std::to_string(i));
    testing::RawConnection refused(loop_->port());
    ASSERT_TRUE(refused.send(head("GET /echo/refused HTTP/1.1", "")));
    expectBusy(refused.readAnswer());
    bool closed = false;
    refused.readToEnd(&closed, 3000);
    EXPECT_TRUE(closed);
  }
  std::string quick = testing::rawExchange(loop_->port(), head("GET /inline HTTP/1.1", ""));
  EXPECT_THAT(quick, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(quick, HasSubstr("GET /inline 0"));

  // Each departure frees a thread for the next request in the queue.
  waiting[0].reset();
  waiting[1].reset();
  testing::eventually([&] { return waits() >= 4; }, 5s, 10ms);
  EXPECT_EQ(waits(), 4);
  EXPECT_TRUE(running(2));
  waiting.clear();
  EXPECT_TRUE(running(0));
  std::string after = testing::rawExchange(loop_->port(), head("GET /echo/after HTTP/1.1", ""));
  EXPECT_THAT(after, HasSubstr("GET /echo/after 0"));
  EXPECT_THAT(seen(), Not(::testing::Contains("GET /echo/refused")));
  EXPECT_LE(mostAlive_, 2);
  EXPECT_LE(loop_->http().handlerThreads(), 2);
}

// A thread that cannot be started refuses its request: the handler never
// runs it on the I/O thread, and nothing ends the process.
TEST_F(BoundedListenerTest, AThreadThatCannotStartRefusesItsRequest) {
  failStarts_ = true;
  for (std::string path : {"/echo/a", "/echo/b"}) {
    testing::RawConnection conn(loop_->port());
    ASSERT_TRUE(conn.send(head("GET " + path + " HTTP/1.1", "")));
    expectBusy(conn.readAnswer());
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_THAT(testing::rawExchange(loop_->port(), head("GET /inline HTTP/1.1", "")), HasSubstr("GET /inline 0"));
  EXPECT_EQ(loop_->http().handlerThreads(), 0);
  failStarts_ = false;
  EXPECT_THAT(testing::rawExchange(loop_->port(), head("GET /echo/c HTTP/1.1", "")), HasSubstr("GET /echo/c 0"));
  EXPECT_THAT(seen(), ::testing::ElementsAre("GET /inline", "GET /echo/c"));
}

// The options' busy handler writes the refusal (the service adds the headers
// of its other answers); the status, Retry-After and the close stay the
// listener's.
TEST_F(ListenerTest, ARefusalIsWrittenByTheBusyHandler) {
  HttpServer::Options options;
  options.handlerThreads = 1;
  options.queuedRequests = 0;
  options.busy = [](Request& req, Response& res) {
    res.status = 200;
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    res.headers.set("X-Refused", req.path);
    res.headers.set("Connection", "keep-alive");
    res.body = "{\"error\":\"" + std::string(HttpServer::kBusyText) + "\"}\n";
  };
  start(options);
  testing::RawConnection held(loop_->port());
  ASSERT_TRUE(held.send(head("GET /wait HTTP/1.1", "")));
  testing::eventually([&] { return waiting_.load(); }, 5s, 10ms);
  ASSERT_TRUE(waiting_);
  std::string answer = testing::rawExchange(loop_->port(), head("GET /echo/refused HTTP/1.1", ""));
  expectBusy(answer);
  EXPECT_THAT(answer, HasSubstr("X-Refused: /echo/refused\r\n"));
  EXPECT_THAT(seen(), ::testing::ElementsAre("GET /wait"));
}

TEST_F(ListenerTest, UnfinishedHeadsAndIdleConnectionsAreClosed) {
  HttpServer::Options options;
  options.headTimeout = 400ms;
  options.idleTimeout = 400ms;
  start(options);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a head that never ends", "GET /echo HTTP/1.1\r\nHost: x\r\n"},
      {"idle after an answer", head("GET /echo HTTP/1.1", "")},
      {"idle before any byte", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection conn(loop_->port());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn.send(c.bytes));
    }
    bool closed = false;
    conn.readToEnd(&closed, 3000);
    EXPECT_TRUE(closed);
  }
  // A head sent slowly but finished within its limit is served.
  testing::RawConnection slow(loop_->port());
  std::string request = head("GET /echo/slow HTTP/1.1", "");
  for (std::size_t i = 0; i < request.size(); i += 8) {
    ASSERT_TRUE(slow.send(request.substr(i, 8)));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(slow.readAnswer(), HasSubstr("GET /echo/slow 0"));
}

// Two hundred clients trickling their heads in a byte at a time hold no
// thread: other requests are served beside them.
TEST_F(ListenerTest, SlowClientsDoNotDelayOthers) {
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<testing::RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<testing::RawConnection>(loop_->port()));
  const std::string request = head("GET /echo/slow HTTP/1.1", "");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::size_t pos = 0; pos < request.size() && !stop; ++pos) {
      for (auto& c : slow) c->send(request.substr(pos, 1));
      std::this_thread::sleep_for(20ms);
    }
  });
  HttpClient client(5000ms);
  HttpRequest get;
  get.url = loop_->url("/echo/quick");
  for (int i = 0; i < 50; ++i) {
    auto r = client.send(Context::background(), get);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "GET /echo/quick 0");
  }
  stop = true;
  trickle.join();
}

TEST_F(ListenerTest, StopEndsRequestContextsAndClosesConnections) {
  auto conn = std::make_unique<testing::RawConnection>(loop_->port());
  ASSERT_TRUE(conn->send(head("GET /wait HTTP/1.1", "")));
  testing::eventually([&] { return waiting_.load(); }, 5s, 10ms);
  ASSERT_TRUE(waiting_);
  loop_->stop();
  bool closed = false;
  EXPECT_THAT(conn->readToEnd(&closed, 3000), Not(HasSubstr("HTTP/1.1")));
  EXPECT_TRUE(closed);
  testing::eventually([&] { return contextEnded_.load(); }, 5s, 10ms);
  EXPECT_TRUE(contextEnded_);
}

// The in-memory entry runs the same connection code: answers in order,
// framing refused, whatever the sizes of the reads.
// A listener whose "/stream" answers with a streamed body and hands each
// stream to the test.
class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { start({}); }

  void start(HttpServer::Options options) {
    loop_.reset();
    loop_ = std::make_unique<testing::LoopbackServer>([this](Request& req, Response& res) {
      res.status = 200;
      res.headers.set("Content-Type", "text/event-stream");
      res.body = "never sent";
      res.stream = [this, path = req.path](std::shared_ptr<BodyStream> s) {
        if (path == "/stream-closed-at-once") {
          s->write("only\n");
          s->close();
        }
        {
          MutexLock lk(mu_);
          streams_.push_back(std::move(s));
        }
        cv_.notify_all();
      };
    }, std::move(options));
  }

  // The n-th stream handed over (from 1), waiting up to 5 s for it.
  std::shared_ptr<BodyStream> stream(std::size_t n) {
    MutexLock lk(mu_);
    cv_.wait_for(lk, 5s, [&]() REQUIRES(mu_) { return streams_.size() >= n; });
    return streams_.size() >= n ? streams_[n - 1] : nullptr;
  }

  static bool endsWithin(const BodyStream& s, std::chrono::milliseconds limit) {
    return testing::eventually([&] { return s.done().done(); }, limit);
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<BodyStream>> streams_ GUARDED_BY(mu_);
  // Last, so that it goes first: its callbacks write the members above.
  std::unique_ptr<testing::LoopbackServer> loop_;
};

TEST_F(StreamTest, PiecesGoOutInOrderAndTheBodyEndsOnClose) {
  struct Case {
    std::string name;
    std::string request;
    std::string expected;  // the body after the head
    std::string absent;    // a head field that must not be there
  };
  const Case cases[] = {
      {"HTTP/1.1: chunked", head("GET /stream HTTP/1.1", ""), "4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n", "Content-Length"},
      {"HTTP/1.0: as it is, closed at the end", "GET /stream HTTP/1.0\r\n\r\n", "one\ntwo\n", "Transfer-Encoding"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection conn(loop_->port());
    ASSERT_TRUE(conn.send(c.request));
    auto s = stream(++n);
    ASSERT_NE(s, nullptr);
    // The handler's thread leaves its count a moment after the answer has
    // started; while the stream stays open it holds none.
    testing::eventually([&] { return loop_->http().activeHandlers() == 0; }, 5s, 1ms);
    EXPECT_EQ(loop_->http().activeHandlers(), 0) << "a stream holds no handler thread";
    EXPECT_TRUE(s->write("one\n"));
    EXPECT_TRUE(s->write("two\n"));
    s->close();
    bool closed = false;
    std::string got = conn.readToEnd(&closed, 5000);
    EXPECT_TRUE(closed);
    auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << got;
    std::string headText = got.substr(0, split + 2);
    EXPECT_THAT(headText, StartsWith(c.request.find("1.0") != std::string::npos ? "HTTP/1.0 200" : "HTTP/1.1 200"));
    EXPECT_THAT(headText, HasSubstr("Content-Type: text/event-stream"));
    EXPECT_THAT(headText, Not(HasSubstr(c.absent)));
    EXPECT_EQ(got.substr(split + 4), c.expected);
    EXPECT_TRUE(endsWithin(*s, 5s));
    EXPECT_FALSE(s->write("late\n"));
  }
}

TEST_F(StreamTest, WhatAProducerWritesBeforeTheHeadIsOutFollowsIt) {
  testing::RawConnection conn(loop_->port());
  ASSERT_TRUE(conn.send(head("GET /stream-closed-at-once HTTP/1.1", "")));
  bool closed = false;
  std::string got = conn.readToEnd(&closed, 5000);
  EXPECT_TRUE(closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\n5\r\nonly\n\r\n0\r\n\r\n"));
}

TEST_F(StreamTest, AStreamEndsWhenItsClientLeavesOrTheListenerStops) {
  auto conn = std::make_unique<testing::RawConnection>(loop_->port());
  ASSERT_TRUE(conn->send(head("GET /stream HTTP/1.1", "")));
  auto left = stream(1);
  ASSERT_NE(left, nullptr);
  testing::RawConnection stays(loop_->port());
  ASSERT_TRUE(stays.send(head("GET /stream HTTP/1.1", "")));
  auto stopped = stream(2);
  ASSERT_NE(stopped, nullptr);

  conn.reset();  // closes the client's socket
  EXPECT_TRUE(endsWithin(*left, 5s));
  EXPECT_FALSE(left->write("x"));
  EXPECT_FALSE(stopped->done().done());
  EXPECT_TRUE(stopped->write("still here\n"));

  loop_->stop();
  EXPECT_TRUE(endsWithin(*stopped, 5s));
  EXPECT_FALSE(stopped->write("x"));
  stopped->close();  // harmless once ended
}

TEST_F(StreamTest, AClientThatDoesNotReadIsLetGo) {
  testing::RawConnection conn(loop_->port());
  ASSERT_TRUE(conn.send(head("GET /stream HTTP/1.1", "")));
  auto s = stream(1);
  ASSERT_NE(s, nullptr);
  const std::string piece(64 * 1024, 'x');
  // The socket's buffers take a few MiB; past them, 1 MiB more is queued.
  std::size_t written = 0;
  while (written < (std::size_t{256} << 20) && s->write(piece)) written += piece.size();
  EXPECT_LT(written, std::size_t{256} << 20);
  EXPECT_GE(written, (std::size_t{1} << 20) - piece.size()) << "1 MiB may always wait";
  EXPECT_TRUE(endsWithin(*s, 5s));
}

// The queue's limit is for clients that do not read: a client that reads
// gets every piece, whatever its size (an opening snapshot of many records).
TEST_F(StreamTest, APieceOfAnySizeReachesAClientThatReads) {
  testing::RawConnection conn(loop_->port());
  ASSERT_TRUE(conn.send(head("GET /stream HTTP/1.1", "")));
  auto s = stream(1);
  ASSERT_NE(s, nullptr);
  const std::string big(6 << 20, 'x');
  EXPECT_TRUE(s->write(big));
  EXPECT_TRUE(s->write("after\n"));
  s->close();
  bool closed = false;
  std::string got = conn.readToEnd(&closed, 5000);
  EXPECT_TRUE(closed);
  auto split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_TRUE(got.substr(split + 4) == "600000\r\n" + big + "\r\n6\r\nafter\n\r\n0\r\n\r\n")
      << got.size() - split - 4 << " bytes of body";
}

// A stream whose client stops reading ends once a write has waited for the
// client past the write limit, though the producer never fills the queue;
// one that is merely quiet stays open however long nothing is written.
TEST_F(StreamTest, AStreamEndsWhenAWriteOutlastsItsLimit) {
  HttpServer::Options options;
  options.streamWriteTimeout = 300ms;
  start(options);

  testing::RawConnection quiet(loop_->port());
  ASSERT_TRUE(quiet.send(head("GET /stream HTTP/1.1", "")));
  auto q = stream(1);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->write("one\n"));
  EXPECT_FALSE(endsWithin(*q, 1000ms)) << "nothing written for three times the limit";
  // Each write has the whole limit: one that waits on the reading client
  // after the quiet time goes out.
  const std::string big(8 << 20, 'x');
  EXPECT_TRUE(q->write(big));
  EXPECT_TRUE(q->write("two\n"));
  q->close();
  bool closed = false;
  std::string got = quiet.readToEnd(&closed, 5000);
  EXPECT_TRUE(got.ends_with("4\r\none\n\r\n800000\r\n" + big + "\r\n4\r\ntwo\n\r\n0\r\n\r\n"))
      << got.size() << " bytes";
  EXPECT_TRUE(closed);

  testing::RawConnection stalled(loop_->port());
  ASSERT_TRUE(stalled.send(head("GET /stream HTTP/1.1", "")));
  auto s = stream(2);
  ASSERT_NE(s, nullptr);
  // More than the socket buffers take, so that the write waits on the client.
  EXPECT_TRUE(s->write(std::string(32 << 20, 'x')));
  EXPECT_TRUE(endsWithin(*s, 5s));
  EXPECT_FALSE(s->write("x"));
}

TEST(ListenerInMemory, AnswersAsTheSocketDoes) {
  Handler echo = [](Request& req, Response& res) {
    std::string body;
    if (req.hasBody) body = req.body(1 << 20);
    res.status = 200;
    res.body = req.method + " " + req.path + " " + std::to_string(body.size());
  };
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> answers;  // substrings, in order
    bool closes;
  };
  const Case cases[] = {
      {"pipelined", head("GET /a HTTP/1.1", "") + head("POST /b HTTP/1.1", "Content-Length: 2\r\n") + "hi",
       {"GET /a 0", "POST /b 2"}, false},
      {"length and chunked", head("POST /a HTTP/1.1", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "hi",
       {"HTTP/1.1 400"}, true},
      {"body never a request", head("GET /a HTTP/1.1", "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n") +
       kSmuggled, {"GET /a " + std::to_string(kSmuggled.size())}, false},
      // Malformed heads get the same answer however their bytes arrive.
      {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", {"HTTP/1.1 400"}, true},
      {"bad method, head unfinished", "G@T /a HTTP/1.1\r\nHost: x", {"HTTP/1.1 400"}, true},
      {"request line one byte too long", "GET /" + std::string(8192 - 5 - 9 + 1, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 414"}, true},
      {"request line at the limit", "GET /" + std::string(8192 - 5 - 9, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200"}, false},
      // Host may be left out before HTTP/1.1.
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", {"HTTP/1.0 200", "GET /a 0"}, false},
  };
  for (const auto& c : cases) {
    for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(readSize));
      std::string out = HttpServer::serveInMemory(echo, {}, c.input, readSize);
      std::size_t pos = 0;
      for (const auto& a : c.answers) {
        pos = out.find(a, pos);
        ASSERT_NE(pos, std::string::npos) << out;
      }
      EXPECT_EQ(out.find("smuggled"), std::string::npos);
      EXPECT_EQ(out.find("Connection: close") != std::string::npos, c.closes) << out;
    }
  }
}

}  // namespace
}  // namespace vz
