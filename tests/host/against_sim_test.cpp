// The Host bridge against the simulated Host over real sockets: the devices
// endpoint of the service, pair resolution, and answers that go wrong in
// every way a real bridge can.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/strings.h"
#include "server/server.h"
#include "host/host_api.h"
#include "host/process_status.h"
#include "host_sim.h"
#include "support/device_work.h"
#include "support/loopback.h"
#include "support/promtool.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace sim = hostsim;

// Puts a real service between a test's client and the simulated Host: a request goes from client_
// through loop_ to the handler of server_, which calls sim_ over a socket. Tests either take that
// whole path with devices() or call the service's HostApi directly, and they steer the Host's
// answers with scripts on sim_.
class AgainstSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated Host has to be running before its address is handed to the service. A failed
    // assertion here also keeps the test body from running.
    ASSERT_TRUE(sim_.start()) << sim_.error();
    // The two extra slashes check that the service trims the configured address; the first test
    // expects the Host to see plain "/devices".
    auto s = Server::create({.backendURL = sim_.baseURL() + "//", .dataDir = dir_.path()});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    loop_ = std::make_unique<testing::LoopbackServer>(server_->handler(), Server::httpOptions());
  }
  // Asks as the given user; an empty name sends the request without the user header.
  Result<HttpResponse> devices(std::string user) {
    HttpRequest req;
    req.url = loop_->url("/api/v1/devices");
    if (!user.empty()) req.headers.emplace_back("X-QX-User-ID", user);
    return client_.send(Context::background(), req);
  }

  // Members are destroyed in reverse order, so loop_ goes before the server_ whose handler it
  // uses, and sim_ goes last. Keep this order when adding members.
  sim::HostSim sim_;
  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<testing::LoopbackServer> loop_;
  HttpClient client_{std::chrono::milliseconds(30000)};
};

// The order matters: the first, good answer fills the user's cached list, and only then does the
// Host begin to fail. The same user then gets the same body again, while a user with no cached
// list gets the failure.
TEST_F(AgainstSimTest, DevicesEndpointListsTheUsersThorsWithTheCachedFallback) {
  auto r = devices(std::string(sim::kDefaultUser));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_THAT(r->body, HasSubstr(std::string(sim::kThorA)));
  EXPECT_THAT(r->body, HasSubstr(std::string(sim::kThorB)));
  EXPECT_THAT(r->body, ::testing::Not(HasSubstr(std::string(sim::kOrin))));
  // The Host saw one call, to the trimmed address, for that user.
  auto seen = sim_.requests({.method = "GET", .path = "/devices"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-QX-User-ID"), sim::kDefaultUser);

  // Stays in force for every later call, since both the known user and the stranger must meet the
  // failure.
  sim_.script({.method = "GET", .path = "/devices", .times = sim::Rule::kAlways, .status = 503,
               .body = sim::detailBody("bridge restarting")});
  auto cached = devices(std::string(sim::kDefaultUser));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->body, r->body);
  auto stranger = devices("someone-else");
  ASSERT_TRUE(stranger);
  // The Host's 503 reaches the caller as 502, with the Host's detail text as the error.
  EXPECT_EQ(stranger->status, 502);
  EXPECT_EQ(stranger->body, "{\"error\":\"bridge restarting\"}\n");
}

TEST_F(AgainstSimTest, DeviceListAnswersAreReadAsJSONAllows) {
  // U+FFFD, the replacement character, as UTF-8 bytes.
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Builds a list of one valid device; the extra text goes in just before the closing brace, so it
  // has to start with a comma.
  auto device = [](const std::string& extra) {
    return R"([{"serialNumber":"S1","name":"Lab","model":"NVIDIA Jetson AGX Thor","ip":"10.1.0.1",)"
           R"("agentPort":18630,"online":true)" + extra + "}]";
  };
  struct Case {
    std::string name;
    int hostStatus;
    std::string hostBody;
    int status;        // of the service's answer
    std::string want;  // in the service's answer body
  };
  const Case cases[] = {
      {"lone surrogates in a name", 200, vz::replaceAll(device(""), R"("Lab")", R"("Lab \udcff\ud83d")"), 200,
       R"("name":"Lab )" + kFFFD + kFFFD + "\""},
      {"an unknown member beyond a double", 200, device(R"(,"uptime":1e400,"load":[-1E999])"), 200,
       R"("serialNumber":"S1")"},
      {"a member the service reads beyond its range", 200, device("").replace(device("").find("18630"), 5, "1e400"),
       502, "agentPort"},
      {"an error body with a lone surrogate", 503, R"({"detail":"bridge \udcff down","error":"other"})", 502,
       R"({"error":"bridge )" + kFFFD + " down\"}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's rule so that it cannot answer for this one.
    sim_.clearScripts();
    sim_.script({.method = "GET", .path = "/devices", .status = c.hostStatus, .body = c.hostBody});
    // A user of its own, so that no cached list stands in for a failure.
    auto r = devices("user-" + std::to_string(++n));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_THAT(r->body, HasSubstr(c.want));
  }
}

// The ids here are data that happen to look like path steps. A client that normalised paths would
// turn "/devices/../process/status" into "/process/status" and reach another endpoint, so the raw
// request target is compared.
TEST_F(AgainstSimTest, DotSegmentsFromDataReachTheHostAsTheyWereBuilt) {
  HostApi& host = server_->host();
  const std::string user(sim::kDefaultUser);
  const std::string sn(sim::kThorA);
  const Context ctx = Context::background();
  struct Case {
    std::string name;
    // The results are discarded: what the Host answers to such ids does not matter here, only the
    // target it was sent.
    std::function<void()> call;
    std::string target;  // as the Host must see it
  };
  const Case cases[] = {
      {"artifact job ..", [&] { (void)host.artifactPreparation(ctx, "..", user); },
       "/model-host/v1/artifacts/prepare/.."},
      {"artifact job . cancelled", [&] { (void)host.cancelArtifactPreparation(ctx, ".", user); },
       "/model-host/v1/artifacts/prepare/./cancel"},
      {"image-load job .", [&] { (void)host.imageLoad(ctx, sn, ".", user); },
       "/model-host/v1/devices/" + sn + "/images/load/."},
      {"image-load job .. cancelled", [&] { (void)host.cancelImageLoad(ctx, sn, "..", user); },
       "/model-host/v1/devices/" + sn + "/images/load/../cancel"},
      {"device ..", [&] { (void)host.processStatus(ctx, "..", user); },
       "/model-host/v1/devices/../process/status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves just this case's call in the log, so the check for exactly one request also rules out
    // a repeat.
    sim_.clearRequests();
    c.call();
    auto seen = sim_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
  }
}

// An HTTP client may quietly resend a request when a reused connection closes before any answer.
// For a deploy that could start the work twice, so the test counts what the Host received: five
// requests where HostApi itself retries, one where it does not.
TEST_F(AgainstSimTest, EachAttemptIsOneRequestWhenTheHostDropsAKeptAliveConnection) {
  // The retries wait on a simulated clock, a thousand times faster than
  // real time.
  testing::SimulatedClock clock;
  clock.drive(1000);
  // A HostApi of its own, because the retry waits must run on the simulated clock.
  HostApi host(sim_.baseURL(), clock);
  const std::string user(sim::kDefaultUser);
  const std::string sn(sim::kThorA);
  const Context ctx = Context::background();
  // Each call with a warm-up on the same time limit, so that the call finds
  // a kept-alive connection to the Host.
  struct Case {
    std::string name;
    std::function<bool()> warm;  // true when the Host answered
    std::function<Result<Error>()> call;  // the error of a call that must fail
    std::string method;
    std::string path;  // below the Host prefix
    std::string retriedPrefix;  // the start of the error of a retried call, "" for one not retried
    std::size_t requests;
  };
  // Turns a result round: the expected error becomes the value, and an unexpected success becomes
  // the failure that the assertion in the loop reports.
  auto failed = [](auto res) -> Result<Error> {
    if (res) return std::unexpected(Error("the call succeeded"));
    return res.error();
  };
  // An error status will do for a warm-up, since the Host still answered over the connection; only
  // a transport error means that it did not.
  auto answered = [](const auto& res) { return res || !res.error().is(Code::transport); };
  // The two lookups of state are tried five times before giving up. The deploy, the delete and the
  // capabilities call are sent once. The lookup's error carries its own prefix in front of the
  // common retry text.
  const Case cases[] = {
      {"GET poll", [&] { return bool(host.processStatusAfterStop(ctx, sn, user)); },
       [&] { return failed(host.artifactPreparation(ctx, "job-1", user)); }, "GET", "/artifacts/prepare/job-1",
       "状态查询连续失败 5 次: ", 5},
      {"POST lookup", [&] { return answered(host.lookupRuntimeCaches(ctx, RuntimeCacheLookupRequest{}, user)); },
       [&] { return failed(host.lookupRuntimeCaches(ctx, RuntimeCacheLookupRequest{}, user)); }, "POST",
       "/runtime-caches/lookup", "查询网盘 CUDA 缓存失败: 状态查询连续失败 5 次: ", 5},
      {"POST deploy", [&] { return answered(host.lookupRuntimeCaches(ctx, RuntimeCacheLookupRequest{}, user)); },
       [&] { return failed(host.deployService(ctx, sn, DeployServiceRequest{}, user)); }, "POST",
       "/devices/" + sn + "/services/deploy", "", 1},
      {"DELETE service", [&] { return bool(host.capabilities(ctx, user)); },
       [&] { return failed(host.deleteService(ctx, sn, user)); }, "DELETE", "/devices/" + sn + "/services/velkar-tp2-model",
       "", 1},
      {"GET capabilities", [&] { return bool(host.capabilities(ctx, user)); },
       [&] { return failed(host.capabilities(ctx, user)); }, "GET", "/capabilities", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clearScripts();
    // The warm-up runs before the drop rule exists, or it would be dropped too. The log is cleared
    // after it because the lookup and capabilities cases warm up on the very endpoint they count.
    ASSERT_TRUE(c.warm());
    sim_.clearRequests();
    // The rule has to outlast all five attempts; if it ran out earlier, a retry would succeed and
    // the call would not fail.
    sim_.script({.method = c.method, .path = c.path, .times = sim::Rule::kAlways, .action = sim::Action::drop});
    auto err = c.call();
    ASSERT_TRUE(err) << err.error().text();
    EXPECT_TRUE(err->is(Code::transport)) << err->text();
    EXPECT_THAT(err->text(), ::testing::EndsWith(": Empty reply from server"));
    EXPECT_EQ(sim_.count({.method = c.method, .path = c.path}), c.requests);
    if (!c.retriedPrefix.empty()) {
      EXPECT_THAT(err->text(), ::testing::StartsWith(c.retriedPrefix));
    }
  }
}

// Makes one call for each outcome, then reads the figures once at the end. The expected counts
// depend on the exact number of calls above the scrape, so a call added there changes them.
TEST_F(AgainstSimTest, MetricsCountHostCallsByEndpointAndOutcome) {
  const std::string user(sim::kDefaultUser);
  auto first = devices(user);  // GET /devices: 2xx
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  sim_.script({.method = "GET", .path = "/devices", .status = 503, .body = sim::detailBody("restarting")});
  auto cached = devices(user);  // GET /devices: 5xx, answered from the cache
  ASSERT_TRUE(cached);
  // The user sees 200 while the Host answered 503. That is why the service's own route counts two
  // 200s and the Host figures show one 2xx and one 5xx.
  ASSERT_EQ(cached->status, 200);
  HostApi& host = server_->host();
  auto missing = host.processStatus(Context::background(), "NO-SUCH-SN", user);
  ASSERT_FALSE(missing);
  ASSERT_FALSE(missing.error->is(Code::transport)) << "an answer of the Host: " << missing.error->text();
  // Cancelled before the call begins, and the call still has to be counted, under "canceled".
  WithCancel ended = withCancel(Context::background());
  ended.cancel();
  auto canceled = host.capabilities(ended.ctx, user);
  ASSERT_FALSE(canceled);
  sim_.script({.method = "GET", .path = "/capabilities", .action = sim::Action::drop});
  auto dropped = host.capabilities(Context::background(), user);
  ASSERT_FALSE(dropped);

  HttpRequest req;
  req.url = loop_->url("/metrics");
  auto m = client_.send(Context::background(), req);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->status, 200);
  EXPECT_EQ(m->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(testing::promtoolProblems(m->body), "");
  // The line break at the end of each expected text keeps a count of 1 from matching 12. The
  // "+Inf" bucket takes in every observation, so its 2 for "/capabilities" shows that the
  // cancelled and the dropped call were both timed.
  for (const char* line : {
           "velkar_zax_host_requests_total{endpoint=\"/devices\",outcome=\"2xx\"} 1\n",
           "velkar_zax_host_requests_total{endpoint=\"/devices\",outcome=\"5xx\"} 1\n",
           "velkar_zax_host_requests_total{endpoint=\"/devices/{sn}/process/status\",outcome=\"4xx\"} 1\n",
           "velkar_zax_host_requests_total{endpoint=\"/capabilities\",outcome=\"canceled\"} 1\n",
           "velkar_zax_host_requests_total{endpoint=\"/capabilities\",outcome=\"transport\"} 1\n",
           "velkar_zax_host_request_seconds_count{endpoint=\"/devices\"} 2\n",
           "velkar_zax_host_request_seconds_bucket{endpoint=\"/capabilities\",le=\"+Inf\"} 2\n",
           "velkar_zax_http_requests_total{route=\"/api/v1/devices\",code=\"200\"} 2\n",
       }) {
    EXPECT_THAT(m->body, HasSubstr(line));
  }
  // Aggregates only: no user, serial number or address.
  for (const std::string& secret : {user, std::string(sim::kThorA), std::string("NO-SUCH-SN"), sim_.baseURL()}) {
    EXPECT_THAT(m->body, ::testing::Not(HasSubstr(secret)));
  }
}

// The client follows no redirect: a 3xx is the Host's error answer, as a
// 5xx is, and is counted with the 5xx answers, inside the documented set of
// outcomes.
TEST_F(AgainstSimTest, ARedirectIsAnErrorAnswerCountedWith5xx) {
  const std::string user(sim::kDefaultUser);
  HostApi& host = server_->host();
  const std::vector<int> redirects = {301, 302, 303, 307, 308};
  // Each status gets its own rule and its own call, and the Host's detail text must come back as
  // the error.
  for (int status : redirects) {
    SCOPED_TRACE(status);
    sim_.script({.method = "GET", .path = "/capabilities", .status = status, .body = sim::detailBody("moved")});
    auto caps = host.capabilities(Context::background(), user);
    ASSERT_FALSE(caps);
    EXPECT_EQ(caps.error().text(), "moved");
    EXPECT_FALSE(caps.error().is(Code::transport));
  }
  // One real 503 on the same endpoint, so that the counter must hold both kinds: 5 redirects and 1
  // failure make 6.
  sim_.script({.method = "GET", .path = "/capabilities", .status = 503, .body = sim::detailBody("down")});
  ASSERT_FALSE(host.capabilities(Context::background(), user));
  // One request for each call: no redirect was followed back here and nothing was tried again.
  EXPECT_EQ(sim_.count({.method = "GET", .path = "/capabilities"}), redirects.size() + 1);

  HttpRequest req;
  req.url = loop_->url("/metrics");
  auto m = client_.send(Context::background(), req);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->status, 200);
  EXPECT_EQ(testing::promtoolProblems(m->body), "");
  EXPECT_THAT(m->body, HasSubstr("velkar_zax_host_requests_total{endpoint=\"/capabilities\",outcome=\"5xx\"} " +
                                 std::to_string(redirects.size() + 1) + "\n"));
  EXPECT_THAT(m->body, ::testing::Not(HasSubstr("outcome=\"3xx\"")));
}

TEST_F(AgainstSimTest, UnknownUserSeesAnEmptyList) {
  auto r = devices("nobody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // An empty JSON array rather than null, so a caller can always go through the list.
  EXPECT_EQ(r->body, "[]\n");
}

// Goes through three states of a pair: both usable, one listed but offline, and one that the
// user's list leaves out.
TEST_F(AgainstSimTest, ResolveUsesTheCurrentStateOfThePlatform) {
  std::string user(sim::kDefaultUser);
  auto ok = server_->devices().resolveDevices(Context::background(), user, {std::string(sim::kThorB), std::string(sim::kThorA)});
  ASSERT_TRUE(ok) << ok.error().error.text();
  // B was asked for first and must come first, so the result keeps the order of the request.
  EXPECT_EQ((*ok)[0].SerialNumber, sim::kThorB);
  EXPECT_EQ((*ok)[0].IP, "192.168.50.22");
  // Changed after a successful resolve, so a second resolve that relied on the earlier list would
  // wrongly succeed.
  ASSERT_TRUE(sim_.setOnline(std::string(sim::kThorA), false, "unreachable"));
  auto offline = server_->devices().resolveDevices(Context::background(), user, {std::string(sim::kThorB), std::string(sim::kThorA)});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, DeviceInventory::ResolveError::unusable);
  EXPECT_THAT(offline.error().error.text(), ::testing::EndsWith(" 离线"));
  // The Orin is absent from the device list, as the first test shows, hence "unknown" and not
  // "unusable". Its partner is B, which is still online, so the offline A plays no part.
  auto orin = server_->devices().resolveDevices(Context::background(), user, {std::string(sim::kOrin), std::string(sim::kThorB)});
  ASSERT_FALSE(orin);
  EXPECT_EQ(orin.error().kind, DeviceInventory::ResolveError::unknown);
}

TEST_F(AgainstSimTest, BadAnswersGiveClearErrorsAndNothingCrashes) {
  HostApi& host = server_->host();
  // Clears the earlier rules first so that the new action is the one met, and keeps it in force
  // for the whole call.
  auto processStatus = [&](sim::Action action, int status) {
    sim_.clearScripts();
    sim_.script({.method = "GET", .path = "/devices/*/process/status", .times = sim::Rule::kAlways,
                 .action = action, .status = status});
    return host.processStatus(Context::background(), std::string(sim::kThorA), std::string(sim::kDefaultUser));
  };
  for (auto action : {sim::Action::invalidJson, sim::Action::truncatedJson}) {
    auto st = processStatus(action, 0);
    ASSERT_FALSE(st);
    // The answer arrived but its content is bad, so the code is invalid, not transport.
    EXPECT_THAT(st.error->text(), HasSubstr("parse error"));
    EXPECT_TRUE(st.error->is(Code::invalid));
  }
  auto huge = processStatus(sim::Action::hugeBody, 500);
  ASSERT_FALSE(huge);
  // The limit is 1 << 20, or 1,048,576 bytes, so a huge error body cannot grow the error text
  // without bound.
  EXPECT_LE(huge.error->text().size(), std::size_t{1} << 20) << "only the first MiB of an error is read";
  auto cut = processStatus(sim::Action::dropMidBody, 0);
  ASSERT_FALSE(cut);
  // Here the connection ends before the body does, which counts as a transport failure, unlike the
  // truncated JSON above.
  EXPECT_TRUE(cut.error->is(Code::transport)) << cut.error->text();
  // The service's next call finds the Host as it should be.
  sim_.clearScripts();
  // Uses the same HostApi as the failed calls, to show that none of them left it unusable.
  EXPECT_TRUE(host.processStatus(Context::background(), std::string(sim::kThorA), std::string(sim::kDefaultUser)));

  // Invalid UTF-8 in an answer is read, not refused.
  sim_.clearScripts();
  sim_.script({.method = "GET", .path = "/devices", .action = sim::Action::invalidUtf8});
  auto list = server_->devices().fetchDevices(Context::background(), std::string(sim::kDefaultUser));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_FALSE(list->empty());
  // The bad bytes show up as U+FFFD in the name, and the rest of the list is still delivered.
  EXPECT_THAT((*list)[0].Name, HasSubstr("\xEF\xBF\xBD"));
  // A connection closed without an answer is a transport error.
  sim_.script({.method = "GET", .path = "/devices", .times = 2, .action = sim::Action::drop});
  auto dropped = server_->devices().fetchDevices(Context::background(), std::string(sim::kDefaultUser));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is(Code::transport)) << dropped.error().text();
}

TEST_F(AgainstSimTest, AHostThatNeverAnswersIsEndedByTheClientsTimeLimit) {
  sim_.script({.method = "GET", .path = "/capabilities", .action = sim::Action::hold});
  // A separate HostApi on the system clock, so the short limit applies to this object and the
  // fixture's service keeps its own.
  HostApi host(sim_.baseURL(), systemClock());
  // Starts from the current limits and changes only the ordinary one, which leaves the others at
  // their values.
  HostApi::Limits limits = host.limits();
  limits.ordinary = std::chrono::milliseconds(300);
  host.setLimits(limits);
  auto res = host.capabilities(Context::background(), "u");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(Code::timeout)) << res.error().text();
  EXPECT_THAT(res.error().text(), HasSubstr("Client.Timeout exceeded"));
  // Released only after the checks, so that the held answer cannot arrive in time and turn the
  // timeout into a success.
  sim_.releaseHeld();
}

}  // namespace
}  // namespace vz
