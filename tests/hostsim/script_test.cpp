// Scripted answers and faults.
#include <gmock/gmock.h>

#include <optional>

#include "sim_fixture.h"
#include "support/loopback.h"

namespace vz::hostsim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Steady = std::chrono::steady_clock;

// The star takes the place of the device serial, so one pattern serves both devices. Rule paths
// leave out the /model-host/v1 prefix that appears in the real request.
const std::string kStatusPath = "/devices/*/process/status";

// Goes around the libcurl client, so a test can look at the exact bytes that came back instead of
// a transport error.
std::string rawGet(int port, const std::string& path) {
  return testing::rawExchange(port, "GET /model-host/v1" + path +
                                        " HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: user-1\r\nConnection: close\r\n\r\n");
}

using ScriptTest = SimTest;

// Each case arms a rule without a use count, which is good for one request; the second request in
// the loop proves that it is spent and cannot leak into the next case.
TEST_F(ScriptTest, RespondsWithTheScriptedStatusAndBody) {
  struct Case {
    const char* name;
    Rule rule;
    long status;
    std::string body;
  };
  // The last case names nothing but a path and so pins the defaults: status 500 and the "scripted
  // failure" detail.
  for (const Case& c : {
           Case{"detail", {.path = kStatusPath, .status = 500, .body = detailBody("agent busy")}, 500,
                R"({"detail":"agent busy"})"},
           Case{"error", {.path = kStatusPath, .status = 502, .body = R"({"error":"bad gateway"})"}, 502,
                R"({"error":"bad gateway"})"},
           Case{"plain text", {.path = kStatusPath, .status = 503, .body = "  upstream down\n", .contentType = "text/plain"},
                503, "  upstream down\n"},
           Case{"empty body", {.path = kStatusPath, .status = 500, .body = ""}, 500, ""},
           Case{"defaults", {.path = kStatusPath}, 500, R"({"detail":"scripted failure"})"},
       }) {
    SCOPED_TRACE(c.name);
    sim().script(c.rule);
    Reply r = get("/devices/" + kA + "/process/status");
    EXPECT_EQ(r.status, c.status);
    // Compares the raw text, not parsed JSON, so the leading spaces and final newline of the plain
    // text case must survive unchanged.
    EXPECT_EQ(r.body, c.body);
    // One use only: the next request is answered normally.
    EXPECT_EQ(get("/devices/" + kA + "/process/status").status, 200);
  }
}

TEST_F(ScriptTest, CountsUsesAndMatchesBySerialAndMethod) {
  // A rule's conditions must all hold. The request to kA below matches method and path but not the
  // serial, and it must not consume one of the two uses: kB still gets 500 twice.
  sim().script({.method = "GET", .path = kStatusPath, .serial = kB, .times = 2, .status = 500});
  EXPECT_EQ(get("/devices/" + kA + "/process/status").status, 200);  // another device
  EXPECT_EQ(get("/devices/" + kB + "/process/status").status, 500);
  EXPECT_EQ(get("/devices/" + kB + "/process/status").status, 500);
  EXPECT_EQ(get("/devices/" + kB + "/process/status").status, 200);  // used up

  // The double star spans several path segments, here the devices part and the serial. With
  // kAlways the rule does not wear out, so only clearScripts brings back the normal answer.
  sim().script({.method = "POST", .path = "**/process/stop", .times = Rule::kAlways, .status = 500});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/devices/" + kA + "/process/stop", {{"packageIds", {"x"}}}).status, 500);
  EXPECT_EQ(get("/devices/" + kA + "/process/status").status, 200);
  sim().clearScripts();
  EXPECT_EQ(post("/devices/" + kA + "/process/stop", {{"packageIds", {"x"}}}).status, 200);
}

// Both rules match the same path, and the one scripted first answers. Its single use gives 501,
// after which the second rule gives 503 for every further request.
TEST_F(ScriptTest, EarlierRulesWinUntilUsedUp) {
  sim().script({.path = "/capabilities", .status = 501});
  sim().script({.path = "/capabilities", .times = Rule::kAlways, .status = 503});
  EXPECT_EQ(get("/capabilities").status, 501);
  EXPECT_EQ(get("/capabilities").status, 503);
  EXPECT_EQ(get("/capabilities").status, 503);
}

TEST_F(ScriptTest, BodyFaultsTransformTheNormalAnswer) {
  // The unharmed answer is fetched before any rule is armed, as the baseline that the faulty
  // bodies are compared with.
  std::string normal = get("/devices").body;
  ASSERT_EQ(Json::parse(normal).size(), 3u);

  sim().script({.path = "/devices", .action = Action::truncatedJson});
  Reply cut = get("/devices");
  EXPECT_EQ(cut.status, 200);
  // The cut is at half the length, rounded down: a body of 101 bytes would leave 50. The status
  // stays 200, so only parsing reveals the fault.
  EXPECT_EQ(cut.body, normal.substr(0, normal.size() / 2));
  EXPECT_TRUE(cut.json.is_discarded());

  sim().script({.path = "/devices", .action = Action::invalidJson});
  Reply garbage = get("/devices");
  EXPECT_EQ(garbage.status, 200);
  EXPECT_TRUE(garbage.json.is_discarded());

  sim().script({.path = "/devices", .action = Action::invalidUtf8});
  Reply bad = get("/devices");
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. They are added at the end of a string
  // value, inside its quotes, so the JSON structure around them stays whole.
  EXPECT_THAT(bad.body, HasSubstr("\"Thor-01\xff\xfe\""));
  EXPECT_THAT(bad.body, HasSubstr("\"serialNumber\":"));  // keys untouched
  EXPECT_TRUE(bad.json.is_discarded());  // a strict parser refuses it

  // Asks for 5 MiB, or 5242880 bytes, which stays below the 64 MiB that the fixture's client
  // accepts by default.
  sim().script({.path = "/devices", .action = Action::hugeBody, .size = std::size_t{5} << 20});
  Reply huge = get("/devices");
  EXPECT_EQ(huge.status, 200);
  EXPECT_GE(huge.body.size(), std::size_t{5} << 20);
  EXPECT_EQ(huge.json, Json::parse(normal));  // still the same document
}

// When a rule has a body of its own, the fault is applied to that body and the rule's status is
// kept, instead of to the normal answer.
TEST_F(ScriptTest, BodyFaultsApplyToTheRulesOwnBody) {
  sim().script({.path = kStatusPath, .action = Action::hugeBody, .status = 500, .body = detailBody("boom")});
  Reply r = get("/devices/" + kA + "/process/status");
  EXPECT_EQ(r.status, 500);
  // The rule sets no size, so this pins the default of at least 4 MiB.
  EXPECT_GE(r.body.size(), std::size_t{4} << 20);
  EXPECT_EQ(r.json, Json({{"detail", "boom"}}));

  sim().script({.path = kStatusPath, .action = Action::invalidUtf8, .status = 500, .body = detailBody("bad")});
  EXPECT_EQ(get("/devices/" + kA + "/process/status").body, "{\"detail\":\"bad\xff\xfe\"}");
}

TEST_F(ScriptTest, DropClosesWithoutAnAnswer) {
  // Has to last for two requests, one raw and one through libcurl.
  sim().script({.path = kStatusPath, .times = Rule::kAlways, .action = Action::drop});
  EXPECT_EQ(rawGet(sim().port(), "/devices/" + kA + "/process/status"), "");
  Reply r = get("/devices/" + kA + "/process/status");
  // Zero is the initial value in Reply; it stays when the client reports a transport error, so it
  // means that no answer arrived.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  // The state was not touched and other paths are served.
  EXPECT_EQ(get("/capabilities").status, 200);
}

TEST_F(ScriptTest, DropMidBodySendsHalfAnAnswerAfterDoingTheWork) {
  // Gives the stop request something to remove, so that the empty process list checked later
  // proves the work was done.
  ASSERT_TRUE(sim().addOllamaProcess(kA, {"com.example.ollama", "m", "m", kGiB}));
  sim().script({.path = "**/process/stop", .times = Rule::kAlways, .action = Action::dropMidBody});
  std::string body = R"({"packageIds":["com.example.ollama"]})";
  std::string answer = testing::rawExchange(
      sim().port(), "POST /model-host/v1/devices/" + kA + "/process/stop HTTP/1.1\r\nHost: x\r\n"
                    "X-QX-User-ID: user-1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_THAT(answer, StartsWith("HTTP/1.1 200"));
  auto headEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  auto lengthAt = answer.find("Content-Length: ");
  // Skips the 16 characters of the field name, colon and space; stoul then reads digits up to the
  // carriage return.
  std::size_t announced = std::stoul(answer.substr(lengthAt + 16));
  // The 4 bytes taken off are the blank line that ends the head; what remains is the part of the
  // body that was received.
  EXPECT_LT(answer.size() - headEnd - 4, announced);
  // The stop itself took place.
  EXPECT_EQ(get("/devices/" + kA + "/process/status").json["ollamaPs"], Json::array());
  // Although the head says 200, the client treats a body shorter than announced as a transport
  // error, so the caller sees no status at all.
  Reply viaCurl = post("/devices/" + kA + "/process/stop", {{"packageIds", {"x"}}});
  EXPECT_EQ(viaCurl.status, 0);
  EXPECT_FALSE(viaCurl.error.empty());
}

TEST_F(ScriptTest, DelayThenTheNormalAnswer) {
  // The pass action changes nothing in the answer, which leaves the delay as the rule's only
  // effect.
  sim().script({.path = "/capabilities", .delay = 200ms, .action = Action::pass});
  auto start = Steady::now();
  Reply r = get("/capabilities");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(Steady::now() - start, 200ms);
  EXPECT_EQ(r.json["protocolVersion"], "1.0");
}

// A request waiting in the simulator (a long delay or a hold) ends promptly,
// without an answer, when the simulator stops.
TEST_F(ScriptTest, StopEndsDelaysAndHolds) {
  // An hour is far beyond the 20 s allowed below, so the request cannot end in time by itself.
  sim().script({.path = "/capabilities", .delay = std::chrono::hours(1), .action = Action::pass});
  sim().script({.path = "/devices", .action = Action::hold});
  std::optional<Reply> delayed;
  std::optional<Reply> held;
  std::thread a([&] { delayed = get("/capabilities"); });
  std::thread b([&] { held = get("/devices"); });
  // Stopping before both requests have reached their wait would test a refused connection instead
  // of an interrupted one.
  waitForWaiting(2);
  auto start = Steady::now();
  sim().stop();
  // The joins come before the replies are read, since each thread writes its own optional.
  a.join();
  b.join();
  EXPECT_LT(Steady::now() - start, 20s);
  ASSERT_TRUE(delayed && held);
  EXPECT_EQ(delayed->status, 0);
  EXPECT_FALSE(delayed->error.empty());
  EXPECT_EQ(held->status, 0);
  EXPECT_FALSE(held->error.empty());
}

TEST_F(ScriptTest, ReleasedHoldGoesOnToTheNormalAnswer) {
  sim().script({.path = "/devices/*/services/deploy", .action = Action::hold});
  std::optional<Reply> deploy;
  std::thread t([&] { deploy = post("/devices/" + kA + "/services/deploy", deployBody(0)); });
  // Without this wait the next check could pass merely because the request had not arrived yet.
  waitForWaiting(1);
  EXPECT_FALSE(sim().serviceDirectoryExists(kA, kService));  // nothing done while held
  sim().releaseHeld();
  t.join();
  ASSERT_TRUE(deploy.has_value());
  EXPECT_EQ(deploy->status, 200);
  EXPECT_TRUE(sim().serviceRunning(kA, kService));
}

TEST_F(ScriptTest, DestructorEndsADeployInProgress) {
  // A deploy waiting for its stages ends without an answer on stop, as does
  // any connection still open.
  sim_.reset();
  // The speed is fixed when the simulator is constructed, so the one started by SetUp is replaced
  // by a slow one.
  Options slow = fastOptions();
  slow.deployStageTime = std::chrono::hours(1);
  sim_ = std::make_unique<HostSim>(slow);
  ASSERT_TRUE(sim_->start());
  std::optional<Reply> deploy;
  std::thread t([&] { deploy = post("/devices/" + kA + "/services/deploy", deployBody(0)); });
  // Progress answers 200 once the deploy is under way, so the destructor is sure to meet it in the
  // middle. The serviceId must equal the one deployBody sends.
  pollUntil("/devices/" + kA + "/services/progress?serviceId=velkar-tp2-model",
            [](const Reply& r) { return r.status == 200; });
  auto start = Steady::now();
  // Must come before the join: the deploy thread would otherwise wait out its hour-long stage.
  sim_.reset();
  t.join();
  EXPECT_LT(Steady::now() - start, 20s);
  ASSERT_TRUE(deploy.has_value());
  EXPECT_EQ(deploy->status, 0);
}

}  // namespace
}  // namespace vz::hostsim::test
