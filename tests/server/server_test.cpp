// The service frame over a real loopback socket: headers, routes, the
// landing page, redirects, bodies, identity, concurrency and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sys/stat.h>
#include <fstream>
#include <thread>

#include "product/product.h"
#include "base/http_client.h"
#include "http/conventions.h"
#include "server/server.h"
#include "support/eventually.h"
#include "support/loopback.h"

namespace vz {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A body the test routes decode strictly.
struct Probe {
  std::string name;
  // A body without a count leaves this zero, and the answer then shows "count":0.
  std::int64_t count = 0;
};

// Neither field is required here, so an empty object is accepted. Problems met while reading
// surface through finish, and the name "probe" is what the error for a body that is not an object
// must mention.
Status fromJSON(const json::Value& v, Probe& p, json::Mode mode, const json::Path& path) {
  json::ObjectReader r(v, mode, path, "probe");
  r.field("name", p.name).field("count", p.count);
  return r.finish();
}

// The member order matters, because tests compare whole answer bodies as text.
void toJSON(json::Writer& w, const Probe& p) {
  w.beginObject().member("name", p.name).member("count", p.count).endObject();
}

// A config read from env, as the process reads its own at start-up.
ServiceConfig configFrom(const Environment& env, std::vector<std::string> args = {}) {
  ConfigOutcome read = readServiceConfig("velkar-zax", args, env);
  // A failed read is recorded but does not stop the caller, since a fatal assertion cannot be used
  // in a function that returns a value.
  EXPECT_EQ(read.kind, ConfigOutcome::Kind::run) << read.error;
  return read.config;
}

// Each test gets a service on a loopback socket over its own temporary directory. A test may call
// start again to change the settings; this replaces both the service and the socket but keeps the
// directory.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ServiceConfig{}); }

  // A new service with config's settings over the same data directory.
  void start(ServiceConfig config) {
    // The socket goes before the service, because it runs the handler that the service supplied.
    loop_.reset();
    server_.reset();
    // Both values are overwritten, so a backend address or data directory in the given config has
    // no effect in this fixture.
    config.backendURL = "http://127.0.0.1:9/";
    config.dataDir = dir_.path();
    auto s = Server::create(std::move(config));
    // A fatal failure returns from start only, not from the test that called it.
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // Routes that only tests register: they are never part of the service.
    server_->routes().handle("/test/decode", [](Request& req, Response& res) {
      Probe p;
      // Refused bodies answer 400 with the decoder's own text, and accepted ones are echoed, so a
      // test can see exactly what was decoded.
      if (auto st = decodeJSON(req, p); !st) return writeError(res, 400, st.error());
      writeJSON(res, 200, p);
    });
    server_->routes().handle("/test/optional", [](Request& req, Response& res) {
      Probe p;
      if (auto st = decodeOptionalJSON(req, p); !st) return writeError(res, 400, st.error());
      writeJSON(res, 200, p);
    });
    server_->routes().handle("/test/whoami", [this](Request& req, Response& res) {
      std::string user = requestUserID(req, server_->config().userID);
      // When this returns true the refusal has already been written, so the handler must not write
      // a second answer.
      if (refuseUserID(user, res)) return;
      writeJSON(res, 200, user);
    });
    server_->routes().handle("/test/slow", [this](Request& req, Response& res) {
      // The counter tells the test how many handlers are inside the wait at this moment.
      waiting_.fetch_add(1);
      // Waits until the service shuts down (or a long time passes).
      req.ctx.sleepFor(60s);
      waiting_.fetch_sub(1);
      writeJSON(res, 200, std::string("late"));
    });
    loop_ = std::make_unique<testing::LoopbackServer>(server_->handler(), Server::httpOptions());
  }

  // Plain destruction would end waiting_ before loop_, as members go in reverse order of
  // declaration. Closing the socket here keeps the slow handlers from touching a counter that is
  // gone.
  void TearDown() override { loop_.reset(); }

  // Several threads call this at once in the tests with waiting handlers, so the request is built
  // locally and only client_ and loop_ are shared. The result is an error when no answer arrived,
  // which callers must check before reading the status.
  Result<HttpResponse> send(std::string method, std::string path, std::string body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = loop_->url(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    return client_.send(Context::background(), req, std::size_t{16} << 20);
  }

  testing::TempDir dir_;
  // Declared after dir_ and before loop_, so that it is destroyed before its directory and after
  // the socket that uses it.
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::LoopbackServer> loop_;
  HttpClient client_{std::chrono::milliseconds(30000)};
  // Atomic because handlers change it on server threads while the test thread reads it.
  std::atomic<int> waiting_{0};
};

// The answer is compared byte for byte, including the key order and the final newline, so a new
// version number has to be entered here too.
constexpr std::string_view kHealthBody =
    R"({"ok":true,"package":"io.velkar.zax.velkar","protocolVersion":"1.0","version":"0.2.20"})"
    "\n";

TEST_F(ServerTest, HealthAnswersOnBothPathsForAnyMethod) {
  for (const char* path : {"/api/v1/health", "/api/health"}) {
    for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
      auto r = send(method, path);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200) << method << " " << path;
      EXPECT_EQ(r->body, kHealthBody) << method << " " << path;
      EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r->header("Cache-Control"), "no-store");
    }
  }
}

TEST_F(ServerTest, DescriptorAnswersOnBothPaths) {
  auto current = send("GET", "/api/v1/descriptor");
  // The older path is asked with POST to show that the method makes no difference, and both paths
  // must give identical bytes.
  auto legacy = send("POST", "/api/catalog");
  ASSERT_TRUE(current && legacy);
  EXPECT_EQ(current->status, 200);
  EXPECT_EQ(legacy->status, 200);
  EXPECT_EQ(current->body, legacy->body);
  EXPECT_THAT(current->body, StartsWith("{\"protocolVersion\":\"1.0\""));
}

TEST_F(ServerTest, CrossOriginHeaders) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::string allowOrigin;
    std::string credentials;
    std::string vary;
  };
  // The origin is trimmed and echoed, and a blank one is treated like none. Credentials are
  // allowed only with a named origin, because browsers reject them together with "*". Vary goes
  // with the echoed value, so that caches do not hand one origin's answer to another.
  const Case cases[] = {
      {"no origin", std::nullopt, "*", "", ""},
      {"web origin", "https://app.example.com", "https://app.example.com", "true", "Origin"},
      {"padded origin", "  https://nas.local:5666 \t", "https://nas.local:5666", "true", "Origin"},
      {"blank origin", "   ", "*", "", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.origin) h.emplace_back("Origin", *c.origin);
    // A route, an unknown path and the landing page are all asked, since the headers must not
    // depend on which handler answers.
    for (const char* path : {"/api/v1/health", "/favicon.ico", "/"}) {
      auto r = send("GET", path, "", h);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.allowOrigin) << c.name << " " << path;
      EXPECT_EQ(r->header("Access-Control-Allow-Credentials"), c.credentials) << c.name;
      EXPECT_EQ(r->header("Vary"), c.vary) << c.name;
      EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "Content-Type, X-QX-User-ID");
      EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(r->header("Cache-Control"), "no-store");
    }
  }
}

TEST_F(ServerTest, PreflightToAnyPathIs204WithoutBody) {
  // The list mixes registered and unregistered paths. Health answers other methods with 200 and a
  // body, so a 204 there shows that OPTIONS is settled before the route's own handler.
  for (const char* path : {"/api/v1/deployments/abc/stop", "/no/such/route", "/", "/api/v1/health"}) {
    auto r = send("OPTIONS", path, "", {{"Origin", "https://x.example"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_EQ(r->body, "") << path;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "https://x.example");
    EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
  }
}

TEST_F(ServerTest, UnknownPathIsPlainTextNotFound) {
  // The last path extends a registered one: routes match whole paths, not prefixes. None of the
  // three falls through to the landing page at "/".
  for (const char* path : {"/favicon.ico", "/api/v1/nothing", "/api/v1/health/extra"}) {
    auto r = send("GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(ServerTest, LandingPageForAnyMethod) {
  for (const char* method : {"GET", "POST"}) {
    auto r = send(method, "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r->body, HasSubstr("<html lang=\"zh-CN\">"));
    EXPECT_THAT(r->body, HasSubstr("<title>Velkar 未审查版</title>"));
    EXPECT_THAT(r->body, HasSubstr("安装 Velkar 未审查版需要跳转到 Obrin 继续安装。"));
    EXPECT_THAT(r->body, HasSubstr("id=\"continue-install\">继续安装</button>"));
    EXPECT_THAT(r->body, HasSubstr("\"io.velkar.zax.velkar\""));
  }
}

TEST_F(ServerTest, UncleanPathsRedirectToCleanPathKeepingQuery) {
  struct Case {
    std::string target;
    std::string location;
  };
  // Repeated slashes and dot segments are resolved, so /api/v2/../v1/health loses v2. A trailing
  // slash is kept, ".." at the root stays at the root, and the query passes through with %20 still
  // encoded.
  const Case cases[] = {
      {"//api/v1/health", "/api/v1/health"},
      {"/api//v1/health?x=1&y=%20", "/api/v1/health?x=1&y=%20"},
      {"/api/v1/./health", "/api/v1/health"},
      {"/api/v2/../v1/health", "/api/v1/health"},
      {"/api/v1/deployments//abc/", "/api/v1/deployments/abc/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    // The request is written by hand so that the target reaches the server exactly as listed and
    // the redirect itself is seen, not the page it leads to.
    std::string answer = testing::rawExchange(
        loop_->port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 301")) << c.target;
    EXPECT_THAT(answer, HasSubstr("Location: " + c.location + "\r\n")) << c.target;
    EXPECT_THAT(answer, HasSubstr("Cache-Control: no-store\r\n")) << c.target;
  }
}

TEST_F(ServerTest, UserIdentityFromHeaderThenEnvironment) {
  {
    // The service from SetUp has no configured user, so a missing or blank header leaves no
    // identity and gives 401. White space around a name is removed.
    auto none = send("GET", "/test/whoami");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_EQ(none->body, "{\"error\":\"user identity is required\"}\n");
    auto blank = send("GET", "/test/whoami", "", {{"X-QX-User-ID", "   "}});
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->status, 401);
    auto named = send("GET", "/test/whoami", "", {{"X-QX-User-ID", " alice "}});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->body, "\"alice\"\n");
  }
  // With a configured user, a blank header counts as absent and the trimmed "env-user" answers. A
  // header that names someone still wins. The lowercase spelling below shows that header names
  // match without regard to case.
  start(configFrom({{"FENNIC_USER_ID", "  env-user "}}));
  auto blank = send("GET", "/test/whoami", "", {{"x-qx-user-id", " \t"}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 200);
  EXPECT_EQ(blank->body, "\"env-user\"\n");
  auto header = send("GET", "/test/whoami", "", {{"X-QX-User-ID", "bob"}});
  ASSERT_TRUE(header);
  EXPECT_EQ(header->body, "\"bob\"\n");
}

// An identity is kept with the records it owns: one that is not UTF-8 text,
// or that holds a control character, cannot name a user and is refused,
// whether it comes from the header or from FENNIC_USER_ID.
TEST_F(ServerTest, UserIdentityMustBeTextWithoutControlCharacters) {
  struct Case {
    const char* name;
    std::string header;  // "": no header
    const char* env;     // nullptr: unset
    int status;
    std::string body;
  };
  const std::string notUTF8 = "{\"error\":\"user identity is not valid UTF-8\"}\n";
  const std::string control = "{\"error\":\"user identity contains a control character\"}\n";
  // The cases lie on both sides of each border: U+009F is the last C1 control and is refused,
  // while U+00A0 right after it is accepted. U+0085 is refused inside a name but trimmed at its
  // ends, so trimming comes before the check. A malformed header gives 400 even when a good
  // configured user exists.
  const std::vector<Case> cases = {
      {"a byte that is not UTF-8", "zax-\xff", nullptr, 400, notUTF8},
      {"a sequence cut short", "zax-\xe7\x94", nullptr, 400, notUTF8},
      {"an overlong form", "zax-\xc0\xaf", nullptr, 400, notUTF8},
      {"a surrogate", "zax-\xed\xa0\x80", nullptr, 400, notUTF8},
      {"a tab inside", "zax\tuser", nullptr, 400, control},
      {"a C1 control inside", "zax\xc2\x85user", nullptr, 400, control},
      {"the last C1 control", "zax\xc2\x9fuser", nullptr, 400, control},
      {"a bad header does not fall back", "zax-\xff", "env-user", 400, notUTF8},
      {"from the environment, not UTF-8", "", "zax-\xff", 400, notUTF8},
      {"from the environment, a C0 control", "", "zax\x01user", 400, control},
      {"from the environment, an escape sequence", "", "zax\x1b[31m", 400, control},
      {"from the environment, DEL", "", "zax\x7fuser", 400, control},
      {"from the environment, a line feed inside", "", "zax\nuser", 400, control},
      {"Chinese", "用户-甲", nullptr, 200, "\"用户-甲\"\n"},
      {"an emoji and a space inside", "zax \xf0\x9f\x98\x80", nullptr, 200, "\"zax \xf0\x9f\x98\x80\"\n"},
      {"U+FFFD itself", "zax-\xef\xbf\xbd", nullptr, 200, "\"zax-\xef\xbf\xbd\"\n"},
      {"U+00A0, not a control", "zax\xc2\xa0user", nullptr, 200, "\"zax\xc2\xa0user\"\n"},
      {"white space at the ends is trimmed", "\xc2\x85zax\xc2\x85", nullptr, 200, "\"zax\"\n"},
      {"from the environment, Chinese", "", " 用户 ", 200, "\"用户\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    // Leaving the key out of the map differs from an empty value, and using a map keeps the
    // process environment unchanged.
    if (c.env != nullptr) env["FENNIC_USER_ID"] = c.env;
    start(configFrom(env));
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty string sends no header at all, which lets the configured user be the one examined.
    if (!c.header.empty()) headers.emplace_back("X-QX-User-ID", c.header);
    auto r = send("GET", "/test/whoami", "", headers);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

// A JSON object of exactly n bytes: {"name":"aaa…"}.
std::string objectOfSize(std::size_t n) {
  const std::string head = "{\"name\":\"", tail = "\"}";
  // The frame takes 11 bytes, 9 before the text and 2 after, so n must be at least 11 or the
  // unsigned subtraction wraps. For n = 1048576 the name has 1048565 letters.
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ServerTest, BodyLimitIsOneMebibyte) {
  auto exact = send("POST", "/test/decode", objectOfSize(kMaxBodyBytes));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->status, 200);
  // The echo adds the 10 bytes of the count member and a final newline, 11 more than the request
  // body.
  EXPECT_EQ(exact->body.size(), kMaxBodyBytes + std::string(",\"count\":0").size() + 1);

  // One byte more moves the closing brace past the limit, so the value cannot be completed and the
  // request is refused with 400.
  auto over = send("POST", "/test/decode", objectOfSize(kMaxBodyBytes + 1));
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "{\"error\":\"http: request body too large\"}\n");

  // The value ends within the limit: what follows is never read.
  auto trailing = send("POST", "/test/decode", R"({"name":"x"})" + std::string(3 << 20, ' ') + "garbage");
  ASSERT_TRUE(trailing) << trailing.error().text();
  // Three mebibytes of blanks place the garbage well beyond the one-mebibyte limit. The same word
  // within the limit is not covered here.
  EXPECT_EQ(trailing->status, 200);
  EXPECT_EQ(trailing->body, "{\"name\":\"x\",\"count\":0}\n");

  // The service keeps serving after each of them.
  auto health = send("GET", "/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(ServerTest, DecodeErrorsAreBadRequestsWithTheDecodersMessage) {
  struct Case {
    std::string body;
    std::string expect;  // substring of the error text
  };
  // A count must be written as a plain integer: 8e0 is refused although its value is whole. The
  // first expectation keeps its backslashes because the error text is itself a JSON string in the
  // answer, where quotes are escaped.
  const Case cases[] = {
      {R"({"name":"x","extra":1})", R"(json: unknown field \"extra\")"},
      {R"({"count":1.5})", "count"},
      {R"({"count":8e0})", "count"},
      {R"({"count":99999999999999999999})", "count"},
      {R"({"name":5})", "name"},
      {R"({"name":)", "parse error"},
      {"not json", "parse error"},
      {"", "unexpected end of JSON input"},
      {"[1,2]", "probe"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/test/decode", c.body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_THAT(r->body, HasSubstr(c.expect)) << c.body;
    // The message may vary by case, but the answer keeps the shape of an object that starts with
    // its error member.
    EXPECT_THAT(r->body, StartsWith("{\"error\":\"")) << c.body;
  }
}

TEST_F(ServerTest, OptionalBodyMayBeEmpty) {
  for (const char* method : {"POST", "PATCH", "DELETE"}) {
    auto empty = send(method, "/test/optional");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200) << method;
    EXPECT_EQ(empty->body, "{\"name\":\"\",\"count\":0}\n");
  }
  // A body of white space alone counts as empty.
  auto blanks = send("POST", "/test/optional", "  \n ");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->status, 200);
  // Once there is content, the strict rules apply as on the required route, so an unknown field is
  // refused.
  auto bad = send("POST", "/test/optional", "{\"nope\":true}");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The same empty body is an error where a value is required, which separates the two decoders.
  auto required = send("POST", "/test/decode");
  ASSERT_TRUE(required);
  EXPECT_EQ(required->status, 400);
}

TEST_F(ServerTest, AnswersEscapeHtmlCharactersAndReplaceInvalidUtf8) {
  auto r = send("POST", "/test/decode", "{\"name\":\"<b>&</b> \xff\xfe \xe2\x80\xa8\"}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"name\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e \xef\xbf\xbd\xef\xbf\xbd \\u2028\",\"count\":0}\n");
}

TEST_F(ServerTest, HostileRequestsLeaveTheServiceServing) {
  const int port = loop_->port();
  // A path longer than the request line allows.
  std::string longPath = testing::rawExchange(
      port, "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Only the class of the status is fixed, so any 4xx answer is accepted.
  EXPECT_THAT(longPath, StartsWith("HTTP/1.1 4"));
  // A header line longer than allowed.
  testing::rawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n", 2000);
  // Invalid UTF-8 in a header and in the path.
  std::string odd = testing::rawExchange(
      port, "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nOrigin: \xff\xfe\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(odd, StartsWith("HTTP/1.1 200"));
  std::string oddPath = testing::rawExchange(port, "GET /\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The odd bytes reach routing as an ordinary unknown path and give 404, not 400.
  EXPECT_THAT(oddPath, StartsWith("HTTP/1.1 404"));
  // Clients that go away in the middle of a request.
  testing::sendAndDrop(port, "POST /test/decode HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"na");
  testing::sendAndDrop(port, "GET /api/v1/hea");
  // A method that is not a token is refused before any handler runs; any
  // token reaches the handlers, which decide themselves what they serve.
  std::string bad = testing::rawExchange(port, "BR<W / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(bad, StartsWith("HTTP/1.1 400"));
  std::string brew = testing::rawExchange(port, "BREW / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(brew, StartsWith("HTTP/1.1 200"));

  // Some exchanges above have no answer to check. This request shows that the service outlived
  // them as well.
  auto health = send("GET", "/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, kHealthBody);
}

TEST_F(ServerTest, UnreadBodyIsNotTakenForTheNextRequest) {
  // The health handler answers without reading the body, and the decode
  // route stops reading after 1 MiB. Whatever the rest of a body holds must
  // never be served as a request of its own.
  const std::string smuggled = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    // When true, the head and the body are sent 20 ms apart, so the answer may be on its way
    // before the body arrives.
    bool separatePackets;
    // Whether the first answer must announce that the connection closes.
    bool expectClose;
  };
  // Two mebibytes of blanks put the embedded request beyond the one-mebibyte limit, in a part of
  // the body that neither handler reads.
  const std::string big = R"({"name":"x"})" + std::string(2 << 20, ' ') + smuggled;
  // A small leftover body is discarded and the connection stays usable. One that runs past the
  // limit makes the server close instead, whether or not the handler decoded the start of it.
  const Case cases[] = {
      {"small unread body, one packet", "/api/v1/health", smuggled, false, false},
      {"small unread body, two packets", "/api/v1/health", smuggled, true, false},
      {"body past the limit, unread", "/api/v1/health", big, false, true},
      {"body past the limit, decoded", "/test/decode", big, false, true},
  };
  for (const auto& c : cases) {
    testing::RawConnection conn(loop_->port());
    std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(c.body.size()) + "\r\n\r\n";
    if (c.separatePackets) {
      ASSERT_TRUE(conn.send(head));
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(conn.send(c.body));
    } else {
      // The result is not checked, because the server may answer and close before it has taken the
      // whole large body.
      conn.send(head + c.body);
    }
    std::string first = conn.readAnswer();
    EXPECT_THAT(first, StartsWith("HTTP/1.1 200")) << c.name;
    EXPECT_EQ(first.find("Connection: close") != std::string::npos, c.expectClose) << c.name;
    // The client sends again on the same connection, whatever it was told.
    conn.send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string second = conn.readAnswer(1000);
    // The embedded request asks for a path without a route, so this text in the second answer
    // would show that body bytes had been served as a request.
    EXPECT_THAT(second, ::testing::Not(HasSubstr("404 page not found"))) << c.name;
    // After an announced close the second answer may be empty, so its status is checked only for
    // connections that stay open.
    if (!c.expectClose) {
      EXPECT_THAT(second, StartsWith("HTTP/1.1 200")) << c.name;
    }
  }
}

TEST_F(ServerTest, WaitingHandlersNeverDelayOtherRequests) {
  constexpr int kWaiting = 50;
  std::vector<std::future<Result<HttpResponse>>> slow;
  for (int i = 0; i < kWaiting; ++i) {
    // The async policy gives each request its own thread; a deferred one would not start until its
    // future was waited for.
    slow.push_back(std::async(std::launch::async, [this] { return send("GET", "/test/slow"); }));
  }
  // The health requests must not begin until all 50 handlers are inside their wait, otherwise the
  // test would pass without any load.
  testing::eventually([&] { return waiting_.load() >= kWaiting; }, 5s, 10ms);
  ASSERT_EQ(waiting_.load(), kWaiting);

  // A separate client with 5 s, far below the 60 s the handlers sleep, makes a request stuck
  // behind them fail instead of merely arriving late.
  HttpClient quick(std::chrono::milliseconds(5000));
  HttpRequest health;
  health.url = loop_->url("/api/v1/health");
  for (int i = 0; i < 20; ++i) {
    auto r = quick.send(Context::background(), health);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
  }
  // Shutting down ends the waiting handlers' context; nobody waits for them.
  loop_->stop();
  for (auto& f : slow) {
    // Ten seconds is well short of the 60 s sleep, so a ready future shows that stopping cut the
    // wait short. What each request returned is left open.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(ServerTest, ShutdownClosesConnectionsWithRequestsInFlight) {
  // The handler below ignores the request context: shutdown must still close
  // its connection at once and not wait for it.
  std::promise<void> release;
  // The handler waits on a shared future with a bound of 30 s, so it ends by itself even if the
  // release never comes.
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  // The route is added while the service is already running, and its handler refers to locals of
  // this test.
  server_->routes().handle("/test/stuck", [&](Request&, Response& res) {
    entered = true;
    released.wait_for(30s);
    res.status = 204;
  });
  auto inFlight = std::async(std::launch::async, [this] { return send("GET", "/test/stuck"); });
  // An idle keep-alive connection as well.
  ASSERT_TRUE(send("GET", "/api/v1/health"));
  // Stopping before the handler has been entered would test an idle server, not a request in
  // flight.
  testing::eventually([&] { return entered.load(); }, 5s, 10ms);
  ASSERT_TRUE(entered);

  auto started = std::chrono::steady_clock::now();
  loop_->stop();
  // The limit of 10 s is below the handler's own 30 s, so the client can be done in time only if
  // its connection was closed under it.
  ASSERT_EQ(inFlight.wait_for(10s), std::future_status::ready);
  auto r = inFlight.get();
  EXPECT_FALSE(r.has_value()) << "a request in flight got an answer after shutdown";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // New connections are refused.
  auto after = send("GET", "/api/v1/health");
  EXPECT_FALSE(after.has_value());
  // Let the stuck handler end, and wait for its thread before the locals it
  // refers to go away.
  release.set_value();
  loop_.reset();
}

// These tests create services without opening a socket and look at the settings they settled on.
// The temporary directory is new for each test but shared by the services within one test.
class NewServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(NewServerTest, DataDirectoryChoice) {
  // Two levels are missing here, so creating the service has to make the parent directories too.
  std::string envDir = dir_.path() + "/from-env/nested";
  const Environment env = {{"FNC_AGENT_DATA_DIR", envDir}};
  struct Case {
    std::vector<std::string> args;
    std::string dir;
  };
  // A blank flag value counts as not given and leaves the choice to the environment. The last case
  // meets a directory that the second one already made, so an existing directory is accepted.
  const Case cases[] = {
      {{"-data-dir", dir_.path() + "/given"}, dir_.path() + "/given"},
      {{"-data-dir", "   "}, envDir},
      {{}, envDir},
  };
  for (const auto& c : cases) {
    auto s = Server::create(configFrom(env, c.args));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->dataDir(), c.dir);
    EXPECT_EQ((*s)->dataPath(), c.dir + "/deployments.json");
    struct stat st{};
    ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask can only be read by setting it, so the lambda sets zero and puts the old value back
    // at once. With a mask of 022 the expected mode is 0755, with 077 it is 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    // No record file until the first change.
    EXPECT_NE(::access((*s)->dataPath().c_str(), F_OK), 0);
  }
}

TEST_F(NewServerTest, BackendAddressChoice) {
  struct Case {
    std::string given;
    std::string expect;
  };
  // All trailing slashes are dropped, not just one, and a blank or empty address gives the
  // built-in default.
  const Case cases[] = {
      {"http://host.example:40794///", "http://host.example:40794"},
      {"http://10.0.0.1:1/", "http://10.0.0.1:1"},
      {"   ", std::string(kDefaultBackendURL)},
      {"", std::string(kDefaultBackendURL)},
  };
  for (const auto& c : cases) {
    // The config is filled in directly, without arguments or environment, so the trimming and the
    // default seen here come from Server::create.
    auto s = Server::create({.backendURL = c.given, .dataDir = dir_.path()});
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->backendURL(), c.expect) << c.given;
  }
  auto s = Server::create({.dataDir = dir_.path()});
  ASSERT_TRUE(s);
  // The limits differ by kind of call: 20 seconds for ordinary ones, two minutes for stop and
  // status, and two days for a deployment.
  const HostApi::Limits limits = (*s)->host().limits();
  EXPECT_EQ(limits.ordinary, std::chrono::seconds(20));
  EXPECT_EQ(limits.stop, std::chrono::seconds(120));
  EXPECT_EQ(limits.status, std::chrono::seconds(120));
  EXPECT_EQ(limits.deployment, std::chrono::hours(48));
}

TEST_F(NewServerTest, DataDirectoryThatCannotBeCreated) {
  // A plain file as the parent makes mkdir fail whatever rights the test runs with; a directory
  // without write permission would not stop root.
  std::string file = dir_.path() + "/plain-file";
  std::ofstream(file) << "x";
  auto s = Server::create({.dataDir = file + "/sub"});
  ASSERT_FALSE(s);
  // The message names the path component that blocked creation, the plain file, and not the full
  // path that was asked for.
  EXPECT_EQ(s.error().text(), "create ZAX data directory: mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace vz
