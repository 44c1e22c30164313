// The Host API on the wire: addresses, the user header, error texts,
// retries of polls, cancellation, capability checks and the job calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "product/product.h"
#include "host/host_api.h"
#include "host/fake_host.h"
#include "support/eventually.h"
#include "support/raw_server.h"
#include "support/simulated_clock.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the Host client over real loopback connections. FakeHost records decoded requests and
// sends scripted answers, RawServer works on raw text and can drop a connection by returning an
// empty string, and UnansweringPort leaves a call to its time limit. Each test makes calls on a
// client pointed at one of them, then compares the result with what the server saw. Retry waits
// run on a simulated clock where their length matters, and on the real clock where cancellation
// must cut them short. The function here builds a complete answer for RawServer, with its length
// counted in bytes.
std::string httpAnswer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Reduces results of different value types to an optional error, so that the endpoint table can
// hold every call under one signature.
template <class R>
std::optional<Error> failureOf(const R& res) {
  if (res) return std::nullopt;
  return res.error();
}
// A process status carries its error as a member beside the status, so the template's call to
// error() does not fit. Overload resolution prefers this plain function for that type.
std::optional<Error> failureOf(const ProcessStatusResult& res) { return res.error; }

// A port that takes connections (the kernel completes them) and never reads
// or answers: every exchange with it ends by its time limit.
class UnansweringPort {
 public:
  UnansweringPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname below writes the chosen
    // port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order is fixed: bind, then listen, then read the address, and the first failure skips
    // the rest. The backlog leaves room for connections to queue, since nothing here accepts them.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A non-fatal failure, because the fatal assertions return from the function and cannot be
      // used in a constructor.
      ADD_FAILURE() << "cannot listen on the loopback address";
    }
    // The kernel reports the port in network byte order, so it is converted before it goes into
    // the address.
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~UnansweringPort() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Each call's request, the endpoint label it is counted under, and the time
// limit it runs on.
TEST(HostApiEndpoints, EachCallHasItsRequestLabelAndTimeLimit) {
  using Call = std::function<std::optional<Error>(HostApi&, const Context&)>;
  using enum HostTimeLimit;
  // One row per call: the exact request expected, its metrics label, and which of the client's
  // four limits must end it.
  struct Case {
    const char* method;
    const char* path;  // below "/model-host/v1", as the Host decodes it
    const char* query;
    const char* label;
    HostTimeLimit limit;
    Call call;
  };
  // Lives outside the table because the lambdas made by CALL capture it by reference.
  const std::string u = "u";
// Wraps an expression on h and c into a callable, so a row can be run against two different
// clients: one that gets an answer and one that does not.
#define CALL(expr) [&](HostApi& h, const Context& c) { return failureOf(expr); }
  // The two process status rows send the same request under the same label and differ only in
  // their limit: ordinary for the plain read, status after a stop. Labels hold placeholders such
  // as {sn} and {jobId} in place of the values, so the number of metric series does not grow with
  // devices or jobs.
  const Case cases[] = {
      {"GET", "/capabilities", "", "/capabilities", ordinary, CALL(h.capabilities(c, u))},
      {"GET", "/devices", "", "/devices", ordinary, CALL(h.devices(c, u))},
      {"GET", "/devices/SN1/process/status", "", "/devices/{sn}/process/status", ordinary,
       CALL(h.processStatus(c, "SN1", u))},
      {"GET", "/devices/SN1/process/status", "", "/devices/{sn}/process/status", status,
       CALL(h.processStatusAfterStop(c, "SN1", u))},
      {"POST", "/devices/SN1/process/stop", "", "/devices/{sn}/process/stop", stop,
       CALL(h.stopProcesses(c, "SN1", ProcessStopRequest{{"p"}}, u))},
      {"GET", "/devices/SN1/resources", "", "/devices/{sn}/resources", ordinary,
       CALL(h.deviceResources(c, "SN1", u))},
      {"POST", "/devices/SN1/services/deploy", "", "/devices/{sn}/services/deploy", deployment,
       CALL(h.deployService(c, "SN1", DeployServiceRequest{}, u))},
      {"GET", "/devices/SN1/services/progress", "serviceId=velkar-tp2-model", "/devices/{sn}/services/progress",
       ordinary, CALL(h.serviceProgress(c, "SN1", u))},
      {"POST", "/devices/SN1/services/health", "", "/devices/{sn}/services/health", ordinary,
       CALL(h.serviceHealth(c, "SN1", u))},
      {"GET", "/devices/SN1/services/velkar-tp2-model/resources", "", "/devices/{sn}/services/{serviceId}/resources",
       ordinary, CALL(h.serviceResources(c, "SN1", u))},
      {"DELETE", "/devices/SN1/services/velkar-tp2-model", "", "/devices/{sn}/services/{serviceId}", ordinary,
       CALL(h.deleteService(c, "SN1", u))},
      {"POST", "/artifacts/prepare", "", "/artifacts/prepare", ordinary,
       CALL(h.prepareArtifacts(c, ArtifactPrepareRequest{}, u))},
      {"GET", "/artifacts/prepare/job-7", "", "/artifacts/prepare/{jobId}", status,
       CALL(h.artifactPreparation(c, "job-7", u))},
      {"POST", "/artifacts/prepare/job-7/cancel", "", "/artifacts/prepare/{jobId}/cancel", ordinary,
       CALL(h.cancelArtifactPreparation(c, "job-7", u))},
      {"POST", "/devices/SN1/images/status", "", "/devices/{sn}/images/status", ordinary,
       CALL(h.imageStatus(c, "SN1", ImageStatusRequest{}, u))},
      {"POST", "/devices/SN1/images/load", "", "/devices/{sn}/images/load", deployment,
       CALL(h.loadImage(c, "SN1", ImageLoadRequest{}, u))},
      {"GET", "/devices/SN1/images/load/job-7", "", "/devices/{sn}/images/load/{jobId}", status,
       CALL(h.imageLoad(c, "SN1", "job-7", u))},
      {"POST", "/devices/SN1/images/load/job-7/cancel", "", "/devices/{sn}/images/load/{jobId}/cancel", ordinary,
       CALL(h.cancelImageLoad(c, "SN1", "job-7", u))},
      {"POST", "/runtime-caches/lookup", "", "/runtime-caches/lookup", deployment,
       CALL(h.lookupRuntimeCaches(c, RuntimeCacheLookupRequest{}, u))},
      {"POST", "/devices/SN1/cache/restore", "", "/devices/{sn}/cache/restore", deployment,
       CALL(h.restoreCache(c, "SN1", CacheRestoreRequest{}, u))},
      {"POST", "/devices/SN1/cache/export", "", "/devices/{sn}/cache/export", deployment,
       CALL(h.exportCache(c, "SN1", CacheExportRequest{}, u))},
  };
#undef CALL
  // One fake serves all rows, so its record keeps growing; the counter seen marks where the
  // current row's request begins.
  testing::FakeHost fake;
  fake.answerWith(200, "{}");
  UnansweringPort silent;
  // Polls wait a simulated second between their attempts.
  testing::SimulatedClock clock;
  // At a thousand times real speed, a simulated second between attempts costs about a millisecond.
  clock.drive(1000);
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The request, and its one exchange counted under the endpoint's label.
    metrics::Registry registry;
    // A new client and registry per row, so the counts below start from zero and must be exactly
    // 1.
    HostApi host(fake.baseURL(), clock);
    host.setMetrics(registry);
    c.call(host, Context::background());
    auto requests = fake.seen();
    // Exactly one new request: a repeated or extra exchange fails here, and so does a call that
    // sent nothing, before the index below is used.
    ASSERT_EQ(requests.size(), seen + 1);
    const auto& req = requests[seen++];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, std::string("/model-host/v1") + c.path);
    EXPECT_EQ(req.rawQuery, c.query);
    const std::string metrics = registry.render();
    // The brace stays open so that either an outcome label or the closing brace can follow. The
    // closing quote keeps "/devices" from matching a longer label that begins the same way.
    const std::string endpoint = std::string("{endpoint=\"") + c.label + "\"";
    EXPECT_THAT(metrics, HasSubstr("velkar_zax_host_requests_total" + endpoint + ",outcome=\"2xx\"} 1\n"));
    EXPECT_THAT(metrics, HasSubstr("velkar_zax_host_request_seconds_count" + endpoint + "} 1\n"));

    // Only the call's own time limit is short: the call ends by it, not by
    // the caller's deadline.
    HostApi held(silent.url(), clock);
    // All four limits start at an hour. The chained conditional then yields a reference to the one
    // member named by the row, and only that one drops to 1 ms.
    HostApi::Limits limits{1h, 1h, 1h, 1h};
    (c.limit == ordinary ? limits.ordinary
     : c.limit == stop   ? limits.stop
     : c.limit == status ? limits.status
                         : limits.deployment) = 1ms;
    held.setLimits(limits);
    // Bounds the wait at ten seconds if a call runs on one of the hour-long limits by mistake.
    ScopedContext deadline(withTimeout(Context::background(), 10s));
    auto err = c.call(held, deadline.ctx());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->is(Code::timeout)) << err->text();
  }
}

TEST(HostResponseError, PrefersDetailThenErrorThenBodyThenStatusLine) {
  struct Case {
    std::string name;
    std::string body;
    std::string expect;
  };
  // A detail or error counts only if it is a non-empty string; otherwise the whole trimmed body is
  // the message, as with {"detail":5}, and a blank body leaves the status line. The message is
  // also made fit to show: the internal service name and image reference turn into the product
  // name, and the byte \xff becomes U+FFFD, encoded as ef bf bd.
  const Case cases[] = {
      {"both", R"({"detail":"磁盘已满","error":"disk full"})", "磁盘已满"},
      {"only error", R"({"error":"disk full"})", "disk full"},
      {"empty detail", R"({"detail":"","error":"fallback"})", "fallback"},
      {"neither", R"({"other":1})", R"({"other":1})"},
      {"plain text", "  \n upstream exploded \t\n", "upstream exploded"},
      {"empty", "", "500 Internal Server Error"},
      {"blanks", "   \n", "500 Internal Server Error"},
      {"detail not a string", R"({"detail":5})", R"({"detail":5})"},
      {"internal names", R"({"detail":"velkar-tp2-model on registry.velkar.io/zax/velkar:runtime-0.2.0-arm64 failed"})",
       "Velkar 未审查版 on Velkar 未审查版 failed"},
      {"invalid utf-8", "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    Error e = hostResponseError("500 Internal Server Error", c.body);
    EXPECT_EQ(e.text(), c.expect) << c.name;
  }
}

TEST(HostResponseError, ReadsOnlyTheFirstMebibyte) {
  // 3 << 20 is 3145728 bytes, and 1048576 of them must remain. The filler is a plain letter, so
  // neither trimming nor character replacement changes the count.
  std::string huge(3 << 20, 'x');
  Error e = hostResponseError("502 Bad Gateway", huge);
  EXPECT_EQ(e.text().size(), std::size_t{1} << 20);
}

// fake_ must stay declared before host_, which reads the fake's address while it is being
// constructed.
class HostApiTest : public ::testing::Test {
 protected:
  testing::FakeHost fake_;
  HostApi host_{fake_.baseURL(), systemClock()};
};

TEST_F(HostApiTest, AddressesAndUserHeader) {
  fake_.answerWith(200, R"({"protocolVersion":"1.0"})");
  auto caps = host_.capabilities(Context::background(), "user-7");
  ASSERT_TRUE(caps);
  // The second call names no user, and the header must then be absent, not present with an empty
  // value.
  ASSERT_TRUE(host_.capabilities(Context::background(), ""));
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/model-host/v1/capabilities");
  EXPECT_EQ(seen[0].headers.get("X-QX-User-ID"), "user-7");
  EXPECT_FALSE(seen[1].headers.has("X-QX-User-ID"));
  // A GET carries no body, so it must not declare a content type either.
  EXPECT_FALSE(seen[0].headers.has("Content-Type"));
  EXPECT_EQ(caps->ProtocolVersion, "1.0");
}

TEST_F(HostApiTest, PostSendsCompactJsonWithContentType) {
  fake_.answerWith(200, R"({"healthy":true,"statusCode":200})");
  auto out = host_.serviceHealth(Context::background(), "SN1", "u");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Healthy);
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/model-host/v1/devices/SN1/services/health");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  // The caller gives only the serial; the port and path come from the client. The comparison is on
  // the exact text, so added spaces or reordered members would fail it.
  EXPECT_EQ(seen[0].body, R"({"port":19038,"path":"/v1/models"})");
}

TEST_F(HostApiTest, AnswersThatAreNotUsable) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expect;  // substring of the error; "" means success
  };
  // A success status is not enough: the body must decode into the expected shape, and the error
  // names the member or type that did not fit. The 204 row shows this, since its empty body is
  // reported as cut-off JSON. Unknown members and invalid UTF-8 are tolerated.
  const Case cases[] = {
      {"error status", 503, R"({"detail":"busy"})", "busy"},
      {"invalid json", 200, R"({"protocolVersion":)", "parse error"},
      {"wrong shape", 200, R"({"protocolVersion":7})", "protocolVersion"},
      {"array instead of object", 200, "[1,2]", "HostCapabilities"},
      {"unknown members are fine", 200, R"({"protocolVersion":"1.0","later":{"x":[1]}})", ""},
      {"invalid utf-8 is replaced", 200, "{\"protocolVersion\":\"1.\xff\"}", ""},
      {"a 2xx without a body to decode", 204, "", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    fake_.answerWith(c.status, c.body);
    auto st = host_.capabilities(Context::background(), "u");
    if (c.expect.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().text(), HasSubstr(c.expect)) << c.name;
    }
  }
}

TEST_F(HostApiTest, CapabilityChecks) {
  struct Case {
    std::string name;
    std::string body;
    // The expected outcome of the four checks, in the order the loop makes them.
    bool aria2, restore, exportOk, selective;
  };
  // Everything is compared exactly and defaults to no: "Aria2" is not "aria2", the key
  // "ArtifactDownload" is not "artifactDownload", and an absent key or map means the ability is
  // missing. The download check needs both parts, the downloader's name and a true
  // artifactDownload, so the name alone in "no map" is refused.
  const Case cases[] = {
      {"all", R"({"artifactDownloader":"aria2","capabilities":{"artifactDownload":true,"cacheRestore":true,"cacheExport":true,"selectiveProcessStop":true}})",
       true, true, true, true},
      {"capital A", R"({"artifactDownloader":"Aria2","capabilities":{"artifactDownload":true}})", false, false, false,
       false},
      {"no map", R"({"artifactDownloader":"aria2"})", false, false, false, false},
      {"switched off", R"({"artifactDownloader":"aria2","capabilities":{"artifactDownload":false,"cacheRestore":false}})",
       false, false, false, false},
      {"key letter case", R"({"artifactDownloader":"aria2","capabilities":{"ArtifactDownload":true,"cacheexport":true}})",
       false, false, false, false},
  };
  for (const auto& c : cases) {
    fake_.answerWith(200, c.body);
    auto ctx = Context::background();
    auto aria2 = host_.requireAria2Downloader(ctx, "u");
    auto restore = host_.requireRuntimeCacheRestore(ctx, "u");
    auto exp = host_.requireRuntimeCacheExport(ctx, "u");
    auto sel = host_.requireSelectiveStop(ctx, "u");
    EXPECT_EQ(aria2.has_value(), c.aria2) << c.name;
    EXPECT_EQ(restore.has_value(), c.restore) << c.name;
    EXPECT_EQ(exp.has_value(), c.exportOk) << c.name;
    EXPECT_EQ(sel.has_value(), c.selective) << c.name;
    // The message exists only on a refusal, so the text is compared only where the row expects
    // one.
    if (!c.aria2) {
      EXPECT_EQ(aria2.error().text(), "主项目未提供 Aria2 网盘下载能力");
    }
    if (!c.restore) {
      EXPECT_EQ(restore.error().text(), "主项目未提供预热 CUDA 缓存恢复能力");
    }
    if (!c.exportOk) {
      EXPECT_EQ(exp.error().text(), "主项目未提供 CUDA 缓存导出能力");
    }
    if (!c.selective) {
      EXPECT_EQ(sel.error().text(), "主项目不支持按服务安全停止，拒绝执行 stop-all");
    }
  }
  // When the Host cannot be asked, the caller must see that failure and not the message for a
  // missing ability. The download and export checks put a prefix before the Host's text; the
  // selective stop check passes it on as it is.
  fake_.answerWith(500, R"({"detail":"down"})");
  EXPECT_EQ(host_.requireAria2Downloader(Context::background(), "u").error().text(),
            "host capabilities request failed: down");
  EXPECT_EQ(host_.requireRuntimeCacheExport(Context::background(), "u").error().text(),
            "host capabilities request failed: down");
  EXPECT_EQ(host_.requireSelectiveStop(Context::background(), "u").error().text(), "down");
}

TEST(HostApiBase, EveryCallGoesToTheBaseFollowedByThePrefix) {
  // The server trims the configured address; the client appends the prefix.
  testing::RawServer raw([](int, const std::string&) { return std::string(); });
  // The server drops the connection without an answer, so the call fails in transport, and that
  // error's text shows the full address the client used.
  HostApi host(raw.url(), systemClock());
  auto res = host.capabilities(Context::background(), "u");
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text(), StartsWith("Get \"" + raw.url() + "/model-host/v1/capabilities\": "));
}

TEST(HostApiRetry, TransportFailuresAreRetriedUpToFiveTimes) {
  // The first three connections are dropped without an answer.
  testing::RawServer raw([](int index, const std::string&) -> std::string {
    // The index starts at 0, so connections 0, 1 and 2 are dropped and the fourth is answered,
    // which gives the four connections expected below.
    if (index < 3) return "";
    return httpAnswer(200, "OK", R"({"jobId":"j","status":"running","root":"","progress":40})");
  });
  // The waits run on a simulated clock, a thousand times faster than real
  // time.
  testing::SimulatedClock clock;
  clock.drive(1000);
  HostApi host(raw.url(), clock);
  // Read from the simulated clock, the one the waits run on; real time would show only a few
  // milliseconds.
  const Time started = clock.now();
  auto res = host.artifactPreparation(Context::background(), "j", "u");
  auto took = clock.now().since(started);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Progress, 40);
  EXPECT_EQ(raw.connections(), 4);
  EXPECT_GE(took, 2900ms);  // three one-second waits
  // The list is exact: one wait after each of the three failures, none after the answer, and no
  // growth from one wait to the next.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
}

TEST(HostApiRetry, FiveFailuresGiveTheCountedError) {
  testing::RawServer raw([](int, const std::string&) { return std::string(); });
  testing::SimulatedClock clock;
  clock.drive(1000);
  HostApi host(raw.url(), clock);
  auto res = host.imageLoad(Context::background(), "SN1", "job", "u");
  ASSERT_FALSE(res);
  // The message gives the number of attempts first and then the transport error with its full
  // address.
  EXPECT_THAT(res.error().text(), StartsWith("状态查询连续失败 5 次: Get \"" + raw.url() + "/model-host/v1/devices/SN1/images/load/job\": "));
  // The fifth failure is final; a sixth connection would mean another retry.
  EXPECT_EQ(raw.connections(), 5);
}

TEST(HostApiRetry, AnAnswerOfAnyStatusIsNotRetried) {
  // A 503 is still an answer. Only exchanges that bring no answer are repeated, so one connection
  // is expected and the Host's detail is returned without the count of failures. No wait takes
  // place, so the real clock costs nothing here.
  testing::RawServer raw([](int, const std::string&) {
    return httpAnswer(503, "Service Unavailable", R"({"detail":"maintenance"})");
  });
  HostApi host(raw.url(), systemClock());
  auto res = host.artifactPreparation(Context::background(), "j", "u");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "maintenance");
  EXPECT_EQ(raw.connections(), 1);
}

TEST(HostApiRetry, CancellationEndsTheRetryWait) {
  testing::RawServer raw([](int, const std::string&) { return std::string(); });
  // The real clock is needed: the test must catch the call inside a wait that truly lasts a
  // second.
  HostApi host(raw.url(), systemClock());
  auto c = withCancel(Context::background());
  // The task uses host and c by reference. The future is declared after both and is destroyed
  // first, and the destructor of a std::async future waits for its task, so an early return from
  // the test leaves no task with dangling references.
  auto pending = std::async(std::launch::async, [&] { return host.artifactPreparation(c.ctx, "j", "u"); });
  std::this_thread::sleep_for(300ms);  // inside the first one-second wait
  auto cancelledAt = std::chrono::steady_clock::now();
  c.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // About 700 ms of the one-second wait remain at the moment of cancellation, so returning within
  // 500 ms shows that the wait was cut short and did not simply run out.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 500ms);
  auto res = pending.get();
  ASSERT_FALSE(res);
  // The result must be the cancellation itself, not the counted error that a run of failures
  // gives.
  EXPECT_TRUE(res.error().is(Code::canceled));
  EXPECT_EQ(res.error().text(), "context canceled");
  // The first attempt, plus at most one more if the wait ended just before the cancellation.
  EXPECT_LE(raw.connections(), 2);
}

TEST_F(HostApiTest, CancelledCallInFlightEndsAtOnceOnTheLongClient) {
  // Shared ownership, because the handler stays stored in the fake and may still be reading the
  // flag as the test's own variables go away.
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake_.answer([release](const testing::SeenRequest&, Response& res) {
    // Holds the answer back until the flag is set or six seconds pass. A call that returns within
    // a second of the cancellation therefore cannot have been ended by an answer.
    testing::eventually([&] { return release->load(); }, 6s, 10ms);
    res.status = 200;
  });
  auto c = withCancel(Context::background());
  auto pending = std::async(std::launch::async, [&] {
    return host_.deployService(c.ctx, "SN", DeployServiceRequest{}, "u");
  });
  // Gives the request time to reach the handler, so that the cancellation meets an exchange
  // already under way.
  std::this_thread::sleep_for(200ms);
  auto cancelledAt = std::chrono::steady_clock::now();
  c.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::canceled));
  EXPECT_THAT(st.error().text(), HasSubstr("context canceled"));
  *release = true;
}

TEST_F(HostApiTest, JobCallsAndTheirSuccessStatuses) {
  struct Case {
    std::string name;
    int status;
    bool ok;
  };
  // Starting a job accepts 200 and 202. A 204 fails because it has no body, and so no job id, to
  // decode.
  const Case starts[] = {{"start 200", 200, true}, {"start 202", 202, true}, {"start 204", 204, false}};
  for (const auto& c : starts) {
    fake_.answerWith(c.status, c.status == 204 ? "" : R"({"jobId":"job-1","status":"queued","root":"/x","progress":0})");
    ArtifactPrepareRequest req;
    req.Namespace = "io.velkar.zax.velkar/models";
    req.StoragePath = "AI 模型/Velkar 未审查版";
    req.Artifacts = {{"runtime-image", {ArtifactFile{"a.tar", 5, "ab"}}}};
    req.VerifySHA256 = true;
    auto res = host_.prepareArtifacts(Context::background(), req, "u");
    EXPECT_EQ(res.has_value(), c.ok) << c.name;
    if (res) {
      EXPECT_EQ(res->JobID, "job-1");
      EXPECT_EQ(res->Status, "queued");
    }
  }
  auto seen = fake_.seen();
  ASSERT_FALSE(seen.empty());
  // Taken from the first start. The exact text fixes the order of the members and shows that
  // Chinese characters and slashes are sent unescaped.
  EXPECT_EQ(seen[0].body,
            R"({"namespace":"io.velkar.zax.velkar/models","storagePath":"AI 模型/Velkar 未审查版","artifacts":{"runtime-image":[{"name":"a.tar","size":5,"sha256":"ab"}]},"verifySha256":true})");

  // Polls and cancels are stricter than starts: 202 is refused even though its body would decode.
  const Case polls[] = {{"poll 200", 200, true}, {"poll 202", 202, false}};
  for (const auto& c : polls) {
    fake_.answerWith(c.status, R"({"jobId":"job-1","status":"running","root":"","progress":3})");
    EXPECT_EQ(host_.artifactPreparation(Context::background(), "job-1", "u").has_value(), c.ok) << c.name;
    EXPECT_EQ(host_.imageLoad(Context::background(), "SN", "job-1", "u").has_value(), c.ok) << c.name;
    EXPECT_EQ(host_.cancelArtifactPreparation(Context::background(), "job-1", "u").has_value(), c.ok) << c.name;
    EXPECT_EQ(host_.cancelImageLoad(Context::background(), "SN", "job-1", "u").has_value(), c.ok) << c.name;
  }
}

TEST_F(HostApiTest, DataInPathsIsEscapedAsOneSegment) {
  fake_.answerWith(200, R"({"progress":1})");
  ASSERT_TRUE(host_.imageLoad(Context::background(), "SN/1", "a/b c?d", "u"));
  ASSERT_TRUE(host_.cancelArtifactPreparation(Context::background(), "x/y", "u"));
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The fake sees decoded paths; the raw targets are checked below.
  EXPECT_EQ(seen[0].path, "/model-host/v1/devices/SN/1/images/load/a/b c?d");
  // The handler writes requestLine while it serves a connection and the test reads it afterwards,
  // so both hold this lock. Both variables are declared before raw because its handler refers to
  // them.
  std::mutex mu;
  std::string requestLine;
  testing::RawServer raw([&](int, const std::string& head) {
    {
      std::lock_guard lk(mu);
      // Keeps the method and the target and cuts off the protocol version and the headers.
      requestLine = head.substr(0, head.find(" HTTP/1.1"));
    }
    return httpAnswer(200, "OK", R"({"progress":1})");
  });
  HostApi host(raw.url(), systemClock());
  ASSERT_TRUE(host.imageLoad(Context::background(), "SN/1", "a/b c?d", "u"));
  std::lock_guard lk(mu);
  // Inside a segment "/" becomes %2F, a space %20 and "?" %3F. Left as they are, they would add
  // path segments or start a query, and the request would name a different resource.
  EXPECT_EQ(requestLine, "GET /model-host/v1/devices/SN%2F1/images/load/a%2Fb%20c%3Fd");
}

TEST_F(HostApiTest, CancelCallReachesTheHostAfterTheCallersContextEnded) {
  fake_.answerWith(200, R"({"jobId":"j","status":"canceled","root":"","progress":10})");
  auto caller = withCancel(Context::background());
  caller.cancel();
  // The caller's own context can no longer carry a call…
  EXPECT_FALSE(host_.cancelArtifactPreparation(caller.ctx, "j", "u"));
  // The ended context stops the call before anything is sent. It also means that the first
  // recorded request below belongs to the detached cancel.
  EXPECT_TRUE(fake_.seen().empty());
  // …so the cancel goes out under a fresh limit of its own.
  auto res = host_.cancelArtifactPreparationDetached("j", "u");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Status, "canceled");
  // The image load has its own detached cancel, which takes the device's serial as well because
  // its path lies under the device.
  auto img = host_.cancelImageLoadDetached("SN", "j", "u");
  ASSERT_TRUE(img);
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/model-host/v1/artifacts/prepare/j/cancel");
  EXPECT_EQ(seen[1].path, "/model-host/v1/devices/SN/images/load/j/cancel");
  // The job is named by the path alone, so this POST carries no body.
  EXPECT_EQ(seen[0].body, "");
}

}  // namespace
}  // namespace vz
