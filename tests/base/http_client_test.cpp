#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/http_server.h"
#include "support/loopback.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A body of n bytes whose every prefix is distinct from a shifted copy.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 7 has no factor in common with 26, so each run of 26 bytes uses every letter once, and i / 26
  // moves the next run on by one letter. Byte 0 is 'a', byte 1 'h', byte 4 'c' (28 % 26 = 2), and
  // byte 26 is 'b' (183 % 26 = 1) where a plain cycle would give 'a' again.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The marker keeps a header that was not sent apart from one sent with an empty value, which get()
// alone might not show.
std::string findHeader(const Headers& h, const std::string& name) {
  return h.has(name) ? h.get(name) : std::string("<absent>");
}

// A copy of one request as the handler saw it, so the test can look at it after the request itself
// is gone.
struct Seen {
  std::string method;
  std::string body;
  Headers headers;
};

// Reads pieces of up to 64 KiB until an empty one marks the end. A request without a body returns
// at once, with no read attempted.
std::string wholeBody(Request& req) {
  std::string out;
  if (!req.hasBody) return out;
  for (std::string piece; !(piece = req.body(64 * 1024)).empty();) out += piece;
  return out;
}

// The service's own listener on an ephemeral port of 127.0.0.1.
class HttpClientTest : public ::testing::Test {
 protected:
  // Several tests drop a connection while the server may still be writing to it. With the default
  // action, a write to a closed socket could kill the whole test process with SIGPIPE; ignored, it
  // is just a failed write.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    HttpServer::Options options;
    options.bodyLimit = 64 * kMiB;
    options.rejectLargerBodies = true;
    options.idleTimeout = 2s;
    // The handler captures this, so the server must not outlive the fixture's members. gtest
    // builds a new fixture for each test, so each one starts with its own server and with hits_ at
    // 0.
    server_ = std::make_unique<testing::LoopbackServer>(
        [this](Request& req, Response& res) { serve(req, res); }, options);
    port_ = server_->port();
  }

  void serve(Request& req, Response& res) {
    // Counted before the path is looked at, so a request still waiting in /hold already counts.
    // The cancel test relies on this to show that its request went out.
    hits_.fetch_add(1);
    // Fills in the answer and returns nothing, so "return text(...)" both answers and leaves the
    // handler.
    auto text = [&](int status, std::string body, const char* type) {
      res.status = status;
      res.headers.set("Content-Type", type);
      res.body = std::move(body);
    };
    const std::string& path = req.path;
    if (path == "/echo") {
      {
        MutexLock lk(mu_);
        // Stored before the answer is filled in: once send() has returned an answer from /echo,
        // seen() gives that very request.
        seen_ = Seen{req.method, wholeBody(req), req.headers};
      }
      res.headers.set("X-Echo-Method", req.method);
      return text(200, "seen", "text/plain");
    }
    // Another method on this path falls through to the 404 at the end.
    if (path == "/reflect" && req.method == "POST") return text(200, wholeBody(req), "application/octet-stream");
    // 8 is the length of "/status/", so "/status/404" leaves "404"; in the same way 5 drops
    // "/big/" below. A path without a number would make stoi or stoul throw.
    if (path.starts_with("/status/")) return text(std::stoi(path.substr(8)), "status body", "text/plain");
    if (path.starts_with("/big/")) return text(200, pattern(std::stoul(path.substr(5))), "application/octet-stream");
    // Answers with the client's own port, the digits after the last colon of the peer address. Two
    // requests that get the same port back came over the same connection, which is how the reuse
    // tests see it.
    if (path == "/port") return text(200, req.peer.substr(req.peer.rfind(':') + 1), "text/plain");
    if (path == "/hold") {
      // Holds the answer for 30 s, or until the test ends.
      MutexLock lk(mu_);
      // The wait gives up mu_ while it sleeps, so TearDown can take it. The predicate covers a
      // wakeup without cause as well as a release that came before the wait began.
      holdCv_.wait_for(lk, 30s, [this]() REQUIRES(mu_) { return released_; });
      return text(200, "late", "text/plain");
    }
    text(404, "not found", "text/plain");
  }

  void TearDown() override {
    {
      MutexLock lk(mu_);
      // Set under the lock and before the server is reset, so a handler still in /hold wakes and
      // returns instead of sitting out its 30 s.
      released_ = true;
    }
    holdCv_.notify_all();
    // Reset by hand because server_ is declared first and would be destroyed last, after mu_ and
    // holdCv_, which a running handler may still be using.
    server_.reset();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Returns a copy taken under the lock, so the caller can read it while handlers go on running.
  Seen seen() {
    MutexLock lk(mu_);
    return seen_;
  }

  std::unique_ptr<testing::LoopbackServer> server_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  Mutex mu_;
  // The _any kind, because it waits on a MutexLock; std::condition_variable accepts only
  // std::unique_lock<std::mutex>.
  std::condition_variable_any holdCv_;
  bool released_ GUARDED_BY(mu_) = false;
  Seen seen_ GUARDED_BY(mu_);
};

// A one-shot server that answers the first connection with fixed bytes and
// then closes it.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below. The socket
    // already listens when the constructor returns, so a client may connect at once, even before
    // the thread reaches accept. If bind or listen fails, no thread is started and the
    // destructor's joinable() check skips the join.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "raw server: bind/listen failed";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    // The order matters: ask the thread to stop, wait for it, and only then close the socket.
    // Closed earlier, the descriptor could be reused elsewhere while the thread still polls it.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    while (!stop_.load()) {
      // Wakes every 50 ms to look at stop_, so the destructor does not hang when no client ever
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      // Reads up to the blank line that ends the request's headers, or until the client closes.
      // Closing a socket with unread input can reset the connection and cost the client the
      // answer. A request body is not waited for; the tests that use this server send none.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t off = 0;
      while (off < answer_.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL is needed because the
        // tests using this class are outside the fixture that ignores SIGPIPE. An empty answer
        // skips the loop, and the client sees a close with no reply.
        ssize_t n = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
      return;
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST_F(HttpClientTest, GetSendsHeadersInOrderAndReturnsAnswer) {
  HttpClient client(10s);
  HttpRequest req;
  req.url = url("/echo");
  req.headers = {{"X-One", "1"}, {"X-Two", "two words"}, {"Accept", "application/json"}};
  auto res = client.send(Context::background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->statusLine, "200 OK");
  EXPECT_EQ(res->body, "seen");
  EXPECT_FALSE(res->truncated);
  EXPECT_EQ(res->header("x-echo-method"), "GET");
  EXPECT_EQ(res->header("CONTENT-TYPE"), "text/plain");
  // A header that is not there reads as the empty string, not as an error.
  EXPECT_EQ(res->header("X-Not-There"), "");

  Seen s = seen();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(findHeader(s.headers, "X-One"), "1");
  EXPECT_EQ(findHeader(s.headers, "X-Two"), "two words");
  EXPECT_EQ(findHeader(s.headers, "Accept"), "application/json");
  EXPECT_EQ(findHeader(s.headers, "Expect"), "<absent>");
  EXPECT_EQ(findHeader(s.headers, "Content-Length"), "<absent>");
  // Exactly one request reached the server, so nothing was retried or sent ahead.
  EXPECT_EQ(hits_.load(), 1);
}

// One request and what the server should see of it. An empty POST still announces a length of 0,
// while an empty DELETE or HEAD sends no Content-Length at all.
struct MethodCase {
  std::string method;
  std::string body;
  std::string contentType;  // "" = not set by the caller
  std::string wantLength;   // Content-Length the server sees
};

TEST_F(HttpClientTest, MethodsSendBodiesAsGiven) {
  // The explicit length keeps the NUL byte and what follows it; built from the literal alone, the
  // string would end after "a".
  const std::string binary("a\0b\r\nc", 6);
  const std::vector<MethodCase> cases = {
      {"POST", R"({"k":"v"})", "application/json", "9"},
      {"POST", "", "", "0"},
      {"PUT", binary, "application/octet-stream", "6"},
      {"PATCH", "patch", "", "5"},
      {"DELETE", "", "", "<absent>"},
      {"DELETE", "gone", "text/plain", "4"},
      {"HEAD", "", "", "<absent>"},
  };
  HttpClient client(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body=" + c.body);
    HttpRequest req;
    req.method = c.method;
    req.url = url("/echo");
    req.body = c.body;
    // Left out when the case gives none, so the check below also shows that the client adds no
    // Content-Type of its own.
    if (!c.contentType.empty()) req.headers.emplace_back("Content-Type", c.contentType);
    auto res = client.send(Context::background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    // The handler sets "seen" for HEAD too, but an answer to HEAD carries no body.
    EXPECT_EQ(res->body, c.method == "HEAD" ? "" : "seen");
    Seen s = seen();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(findHeader(s.headers, "Content-Length"), c.wantLength);
    EXPECT_EQ(findHeader(s.headers, "Content-Type"), c.contentType.empty() ? "<absent>" : c.contentType);
    EXPECT_EQ(findHeader(s.headers, "Expect"), "<absent>");
  }
}

TEST_F(HttpClientTest, StatusAndStatusLine) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"}, {404, "404 Not Found"}, {503, "503 Service Unavailable"}};
  HttpClient client(10s);
  for (const auto& [code, line] : cases) {
    HttpRequest req;
    req.url = url("/status/" + std::to_string(code));
    auto res = client.send(Context::background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->status, code);
    EXPECT_EQ(res->statusLine, line);
    EXPECT_EQ(res->body, "status body");  // any status is an answer
  }
}

// truncated is true only when size is greater than maxBody. A body of exactly 1 MiB under a 1 MiB
// limit is whole, one byte more is cut, and a limit of 0 cuts everything but an empty body.
struct LimitCase {
  std::size_t size;
  std::size_t maxBody;
  bool truncated;
};

TEST_F(HttpClientTest, BodyLimit) {
  const std::vector<LimitCase> cases = {
      {3 * kMiB, kMiB, true}, {kMiB + 1, kMiB, true}, {kMiB, kMiB, false},
      {100, 1000, false},     {10, 0, true},          {0, 0, false},
  };
  HttpClient client(10s);
  for (const auto& c : cases) {
    SCOPED_TRACE("size=" + std::to_string(c.size) + " max=" + std::to_string(c.maxBody));
    HttpRequest req;
    req.url = url("/big/" + std::to_string(c.size));
    auto res = client.send(Context::background(), req, c.maxBody);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->truncated, c.truncated);
    const std::size_t want = std::min(c.size, c.maxBody);
    ASSERT_EQ(res->body.size(), want);
    // The kept part must be the start of the body, not just the right number of bytes. Compared
    // inside EXPECT_TRUE, a mismatch does not print up to 1 MiB of text.
    EXPECT_TRUE(res->body == pattern(c.size).substr(0, want));
  }
  // The aborted reads leave the client usable.
  HttpRequest req;
  req.url = url("/echo");
  auto res = client.send(Context::background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(res->body, "seen");
}

TEST_F(HttpClientTest, CancelDuringHeldAnswerReturnsPromptly) {
  // A limit of 0 ms means none, so only the cancel can end this exchange before the handler's 30 s
  // are up.
  HttpClient client(0ms);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    // Gives the request time to reach the handler, so the cancel lands while the answer is being
    // held and not before anything was sent.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  HttpRequest req;
  req.url = url("/hold");
  auto t0 = Clock::now();
  auto res = client.send(ctx, req);
  double took = secondsSince(t0);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), Code::canceled);
  EXPECT_TRUE(res.error().isContextEnd());
  EXPECT_EQ(res.error().text(), "Get \"" + req.url + "\": context canceled");
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(hits_.load(), 1);  // the request did go out

  // The same client serves the next exchange.
  HttpRequest next;
  next.url = url("/echo");
  auto ok = client.send(Context::background(), next);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body, "seen");
}

TEST_F(HttpClientTest, ContextDeadlineEndsExchange) {
  HttpClient client(0ms);
  auto wc = withTimeout(Context::background(), 200ms);
  HttpRequest req;
  req.url = url("/hold");
  auto t0 = Clock::now();
  auto res = client.send(wc.ctx, req);
  double took = secondsSince(t0);
  wc.cancel();
  ASSERT_FALSE(res.has_value());
  // A context's deadline has its own code, apart from Code::timeout, which is for the client's or
  // the request's time limit.
  EXPECT_EQ(res.error().code(), Code::deadline);
  EXPECT_EQ(res.error().text(), "Get \"" + req.url + "\": context deadline exceeded");
  EXPECT_LT(took, 5.0);
}

TEST_F(HttpClientTest, EndedContextSendsNothing) {
  HttpClient client(10s);
  auto cancelled = withCancel(Context::background());
  cancelled.cancel();
  // With a timeout of zero the deadline has already passed when send() is called, so this context
  // is ended without a cancel.
  auto expired = withTimeout(Context::background(), 0ns);

  const std::vector<std::pair<Context, Code>> cases = {{cancelled.ctx, Code::canceled},
                                                       {expired.ctx, Code::deadline}};
  for (const auto& [ctx, code] : cases) {
    HttpRequest req;
    req.method = "DELETE";
    req.url = url("/echo");
    auto res = client.send(ctx, req);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().code(), code);
    EXPECT_TRUE(res.error().text().starts_with("Delete \"" + req.url + "\": context "))
        << res.error().text();
  }
  expired.cancel();

  // The counter works: a live context gets through.
  HttpRequest req;
  req.url = url("/echo");
  ASSERT_TRUE(client.send(Context::background(), req).has_value());
  // The one hit is the live request just sent; the two under ended contexts never reached the
  // server.
  EXPECT_EQ(hits_.load(), 1);
}

TEST_F(HttpClientTest, ClientTimeLimit) {
  HttpClient client(300ms);
  EXPECT_EQ(client.timeout(), 300ms);
  HttpRequest req;
  req.url = url("/hold");
  auto t0 = Clock::now();
  auto res = client.send(Context::background(), req);
  double took = secondsSince(t0);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), Code::timeout);
  // The context here is still live, so a caller can tell a slow server from its own decision to
  // stop.
  EXPECT_FALSE(res.error().isContextEnd());
  const std::string& text = res.error().text();
  EXPECT_TRUE(text.starts_with("Get \"" + req.url + "\": ")) << text;
  EXPECT_TRUE(text.ends_with(" (Client.Timeout exceeded)")) << text;
  // The bare string is prefix and suffix with nothing between them, hence its two spaces. Being
  // longer than that means the text also names a cause.
  EXPECT_GT(text.size(), ("Get \"" + req.url + "\":  (Client.Timeout exceeded)").size()) << text;
  EXPECT_LT(took, 5.0);
}

TEST_F(HttpClientTest, ARequestsOwnTimeLimitReplacesTheClients) {
  HttpClient client(1h);
  HttpRequest req;
  req.url = url("/hold");
  // Far below the client's 1 h, so ending within 5 s shows that this value is the one applied; the
  // client's own limit is unchanged afterwards.
  req.timeout = 200ms;
  auto t0 = Clock::now();
  auto res = client.send(Context::background(), req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), Code::timeout);
  EXPECT_TRUE(res.error().text().ends_with(" (Client.Timeout exceeded)")) << res.error().text();
  EXPECT_LT(secondsSince(t0), 5.0);
  EXPECT_EQ(client.timeout(), 1h);
}

TEST_F(HttpClientTest, ReusesConnection) {
  HttpClient client(10s);
  HttpRequest req;
  req.url = url("/port");
  auto a = client.send(Context::background(), req);
  auto b = client.send(Context::background(), req);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // "-1" would stand for a port the server did not know, and two of those would match without
  // proving any reuse.
  EXPECT_NE(a->body, "-1");
  EXPECT_EQ(a->body, b->body);
}

TEST_F(HttpClientTest, RequestsOfDifferentTimeLimitsShareTheConnections) {
  HttpClient client(0ms);
  std::vector<std::string> ports;
  // The limit belongs to the request and not to the connection, so all three must report the same
  // client port although each asks for a different limit.
  const std::vector<std::chrono::milliseconds> limits = {20s, 120s, 48h};
  for (auto limit : limits) {
    HttpRequest req;
    req.url = url("/port");
    req.timeout = limit;
    auto res = client.send(Context::background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    ports.push_back(res->body);
  }
  EXPECT_NE(ports[0], "-1");
  EXPECT_EQ(ports, std::vector<std::string>(3, ports[0]));
}

TEST_F(HttpClientTest, ConcurrentRequestsOnOneClient) {
  HttpClient client(20s);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. The slots are read after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = url("/reflect");
        // Different for every thread and round, so an answer handed to the wrong request shows up
        // as a mismatch and not as a success.
        req.body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto res = client.send(Context::background(), req);
        if (!res) {
          failures[t] = res.error().text();
        } else if (res->status != 200 || res->body != req.body) {
          failures[t] = "got " + std::to_string(res->status) + " " + res->body;
        } else {
          good.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(HttpClientRawTest, ConnectionRefused) {
  // A bound socket that does not listen: connecting to it is refused, and the
  // port cannot be taken by anyone else meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  HttpClient client(5s);
  HttpRequest req;
  // Lower case on purpose for the check below: error texts write the method with one capital, so
  // "put" becomes "Put", just as "DELETE" becomes "Delete" above.
  req.method = "put";
  req.url = target;
  auto res = client.send(Context::background(), req);
  ::close(fd);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), Code::transport);
  EXPECT_TRUE(res.error().text().starts_with("Put \"" + target + "\": ")) << res.error().text();
}

struct BrokenCase {
  std::string name;
  std::string answer;
};

// Each answer ends too early or is not HTTP. The first promises 1000 bytes and delivers 10, and
// must give an error rather than a short body with status 200.
TEST(HttpClientRawTest, BrokenAnswersAreTransportErrors) {
  const std::vector<BrokenCase> cases = {
      {"dropped mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"},
      {"closed without answer", ""},
      {"not HTTP", "garbage garbage\r\n\r\n"},
      {"cut inside headers", "HTTP/1.1 200 OK\r\nContent-Le"},
  };
  HttpClient client(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since one serves a single connection. The client is shared, so
    // each case also shows that it survived the broken answer before.
    RawServer server(c.answer);
    HttpRequest req;
    req.url = server.url();
    auto res = client.send(Context::background(), req);
    ASSERT_FALSE(res.has_value()) << "status " << res->status << " body " << res->body;
    EXPECT_EQ(res.error().code(), Code::transport);
    EXPECT_TRUE(res.error().text().starts_with("Get \"" + req.url + "\": ")) << res.error().text();
  }
}

// Raw bytes and the result expected from them. With no reason phrase on the wire, statusLine gets
// the known name of the code, as for 503 and 413; 431 is given none and stays the bare number.
// Interim 1xx answers vanish together with their headers.
struct AnswerCase {
  std::string name;
  std::string answer;
  long status;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

TEST(HttpClientRawTest, ParsesAnswers) {
  const std::vector<AnswerCase> cases = {
      {"custom reason",
       "HTTP/1.1 299 Fine By Me\r\nContent-Length: 2\r\n\r\nok",
       299,
       "299 Fine By Me",
       {{"Content-Length", "2"}},
       "ok"},
      {"no reason phrase",
       "HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n",
       503,
       "503 Service Unavailable",
       {{"Content-Length", "0"}},
       ""},
      {"no reason phrase, the older name of 413",
       "HTTP/1.1 413\r\nContent-Length: 0\r\n\r\n",
       413,
       "413 Request Entity Too Large",
       {{"Content-Length", "0"}},
       ""},
      {"no reason phrase, a code left bare",
       "HTTP/1.1 431\r\nContent-Length: 0\r\n\r\n",
       431,
       "431",
       {{"Content-Length", "0"}},
       ""},
      {"interim answers dropped",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\ndone",
       201,
       "201 Created",
       {{"X-Final", "yes"}, {"Content-Length", "4"}},
       "done"},
      {"names as written, in order, values trimmed",
       "HTTP/1.1 200 OK\r\nx-b: 1\r\nX-A:   two  \r\nX-B: 3\r\nConnection: close\r\n\r\nbody",
       200,
       "200 OK",
       {{"x-b", "1"}, {"X-A", "two"}, {"X-B", "3"}, {"Connection", "close"}},
       "body"},
  };
  HttpClient client(5s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer);
    HttpRequest req;
    req.url = server.url();
    auto res = client.send(Context::background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->statusLine, c.statusLine);
    // Compared as an ordered list, so repeated names, their spelling and their order all count:
    // "x-b" and "X-B" stay two entries. The last case has no Content-Length, so its body ends
    // where the server closes.
    EXPECT_EQ(res->headers, c.headers);
    EXPECT_EQ(res->body, c.body);
    EXPECT_FALSE(res->truncated);
  }
}

TEST(HttpClientRawTest, HeaderLookupIsCaseInsensitiveFirstMatch) {
  HttpResponse r;
  r.headers = {{"x-b", "1"}, {"X-A", "two"}, {"X-B", "3"}};
  // Both "x-b" and "X-B" match; the earlier one wins, giving "1" and not "3".
  EXPECT_EQ(r.header("X-B"), "1");
  EXPECT_EQ(r.header("x-a"), "two");
  EXPECT_EQ(r.header("x-c"), "");
  EXPECT_EQ(r.header(""), "");
}

TEST(HttpClientRawTest, RejectsRequestsThatWouldSplitTheWire) {
  // Would answer 200 to a request that got through, so a missed check fails the test instead of
  // passing as a connection error.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  HttpClient client(5s);
  // A line break in a value would start a second header, a space is not allowed in a header name,
  // and a line break in the method would end the request line early. Each is refused with
  // Code::invalid, before the network is involved.
  const std::vector<HttpRequest> bad = {
      {"GET", server.url(), {{"X-A", "1\r\nX-Injected: 2"}}, ""},
      {"GET", server.url(), {{"Bad Name", "1"}}, ""},
      {"GET / HTTP/1.1\r\n", server.url(), {}, ""},
  };
  for (const auto& req : bad) {
    auto res = client.send(Context::background(), req);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().code(), Code::invalid) << res.error().text();
  }
}

// One input and its two escaped forms. They differ for a space, "%20" in a path but "+" in a
// query, and for $&+:=@, which a path keeps and a query escapes. A literal "+" must become "%2B"
// in a query, or it would read back as a space.
struct EscapeCase {
  std::string in;
  std::string path;
  std::string query;
};

// Escaping works byte by byte: "ü" is two bytes in UTF-8 and gives "%C3%BC", and the lone byte
// 0xFF, which is not valid UTF-8, gives "%FF". The explicit length of 4 keeps the leading NUL in
// that case.
TEST(HttpClientEscapeTest, PathAndQuery) {
  const std::vector<EscapeCase> cases = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"50%", "50%25", "50%25"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {",;", "%2C%3B", "%2C%3B"},
      {"#[]!'()*\"<>\\^`{|}", "%23%5B%5D%21%27%28%29%2A%22%3C%3E%5C%5E%60%7B%7C%7D",
       "%23%5B%5D%21%27%28%29%2A%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"ü€", "%C3%BC%E2%82%AC", "%C3%BC%E2%82%AC"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF", "%00%1F%7F%FF"},
      {"+", "+", "%2B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace vz

namespace vz {
namespace {

// A 2xx body given to onBody piece by piece: the second piece is sent only
// once the client has the first, so a client that waited for the whole body
// would never return.
TEST(HttpClientStreamTest, PiecesReachTheCallerAsTheyArriveAndTheCallerEndsTheExchange) {
  // Declared before the server, as is open, because the handlers refer to both: locals are
  // destroyed in reverse order, so the server goes first.
  Mutex mu;
  std::shared_ptr<BodyStream> open;  // guarded by mu
  testing::LoopbackServer server([&](Request& req, Response& res) {
    if (req.path == "/missing") {
      res.status = 404;
      res.body = "not here";
      return;
    }
    const bool ends = req.path == "/short";
    // ends is captured by value because it is a local of the handler, which may have returned by
    // the time this runs.
    res.stream = [&, ends](std::shared_ptr<BodyStream> s) {
      s->write("one\n");
      if (ends) {
        s->write("two\n");
        s->close();
        return;
      }
      MutexLock lk(mu);
      open = std::move(s);
    };
  });
  HttpClient client(std::chrono::milliseconds(0));
  // The client has no limit of its own here, so this context keeps a stuck exchange from hanging
  // the test beyond 60 s.
  ScopedContext limit(withTimeout(Context::background(), std::chrono::seconds(60)));

  std::vector<std::string> pieces;
  HttpRequest req;
  req.url = server.url("/events");
  req.onBody = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    if (piece == "one\n") {
      MutexLock lk(mu);
      if (open) open->write("two\n");
    }
    // Returning false ends the exchange. That counts as success with truncated set, and body stays
    // empty because the pieces went to onBody.
    return piece != "two\n";
  };
  auto res = client.send(limit.ctx(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->truncated) << "ended by the caller";
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(pieces, (std::vector<std::string>{"one\n", "two\n"}));

  // A stream the server ends: every piece, then a whole answer.
  pieces.clear();
  req.url = server.url("/short");
  req.onBody = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };
  res = client.send(limit.ctx(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_FALSE(res->truncated);
  std::string joined;
  // Joined before comparing, since two writes in a row may arrive as one piece.
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "one\ntwo\n");

  // Any other answer is read whole, as without onBody.
  pieces.clear();
  req.url = server.url("/missing");
  // onBody is still set from the exchange before, yet the 404 text lands in body and no piece is
  // reported.
  res = client.send(limit.ctx(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "not here");
  EXPECT_TRUE(pieces.empty());
  MutexLock lk(mu);
  // The caller left the first exchange while the server's side of the stream was still open; it is
  // closed here, before the server is destroyed.
  if (open) open->close();
}

}  // namespace
}  // namespace vz
