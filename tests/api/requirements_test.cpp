// The requirements check of one device over real sockets, against the
// simulated Host: request validation, the device lookup (the user's cached
// list, else the Host's), what already runs on the device, and the memory
// that would be left for the model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "api/api_fixture.h"

namespace vz {
namespace {

using hostsim::Action;
using hostsim::Rule;
using testing::Answer;
using Json = nlohmann::json;

// Written as a 64-bit value before the shift, so that products such as 128 * GiB (137438953472)
// stay in 64-bit arithmetic.
constexpr std::int64_t GiB = std::int64_t{1} << 30;
// The length reported when the query gives none. It is also the largest length accepted, so
// 1048577 is already refused.
constexpr std::int64_t kDefaultContext = 1048576;
// This is 4 GiB. With the 112 GiB estimate below it makes a requirement of 116 GiB, and the
// expected remaining memory in these tests is the available memory minus that sum.
constexpr std::int64_t kSafeReserve = 4294967296;
constexpr std::int64_t kEstimatedMemory = 120259084288;
constexpr std::string_view kOwnReason = "检测到本项目已有模型服务";
constexpr std::string_view kNotBound = "Obrin未绑定";

// Both routes have to give the same answers, so the tests of method, identity and the full answer
// run over the pair.
const std::string kV1Path = "/api/v1/deployments/requirements";
const std::string kLegacyPath = "/api/deployments/requirements";

// Each test scripts or changes the simulated Host, sends one query through ask() and compares the
// JSON that comes back. The check runs in stages: method, identity, parameters, device lookup,
// process status, then resources. A failure up to the parameters gives a 4xx. A failed lookup or
// process status gives 200 with the short offline answer, and unreadable resources only mark the
// full answer as estimated. Request counts on the Host show at which stage a query stopped.
class Requirements : public testing::ApiFixture {
 protected:
  // The query goes into the URL as given, so callers write blanks as %20 themselves. An empty
  // query leaves out the question mark too.
  Answer ask(const std::string& query, const std::string& who, const std::string& path = kV1Path) {
    return call("GET", path + (query.empty() ? "" : "?" + query), "", who);
  }
  Answer ask(const std::string& query) { return ask(query, user); }

  // A device-resources document with every member set.
  static Json resources(std::int64_t memoryUsed, std::int64_t memoryAvailable, std::int64_t vramUsed,
                        std::int64_t vramAvailable) {
    // The totals stay at 128 GiB and nothing ties the used figures to the available ones, so a
    // case can set each figure alone, even to a negative number.
    return Json{{"memoryTotalBytes", 128 * GiB},   {"memoryUsedBytes", memoryUsed},
                {"memoryAvailableBytes", memoryAvailable}, {"vramTotalBytes", 128 * GiB},
                {"vramUsedBytes", vramUsed},       {"vramAvailableBytes", vramAvailable},
                {"capturedAt", 1700000000}};
  }

  // The short answer given when the device cannot be checked.
  static Json offlineAnswer(std::int64_t contextLength, const std::string& error) {
    // Tests compare this with the whole answer, so an offline answer that also carried members
    // such as requiresStop or resources would fail.
    return Json{{"online", false}, {"error", error}, {"contextLength", contextLength}, {"maxConcurrency", 8}};
  }

  // Counts requests on device paths whatever their method or serial number. Tests of refused
  // requests use it to show that no device was asked.
  std::size_t deviceCalls() { return sim.count({.path = "/devices/**"}); }
};

// The cases without a user tell the order of the checks: were identity looked at first, they would
// get 401 instead of 405.
TEST_F(Requirements, OnlyGetIsAllowedAndTheMethodIsCheckedBeforeIdentity) {
  struct Case {
    std::string method;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"POST", ""}, {"POST", "user-1"}, {"PUT", "user-1"}, {"DELETE", ""}, {"PATCH", "user-1"},
  };
  for (const auto& path : {kV1Path, kLegacyPath}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + path + " as '" + c.user + "'");
      // The serial number is a valid one, so nothing but the method can be the cause of the
      // refusal.
      auto res = call(c.method, path + "?serialNumber=" + a, "", c.user);
      EXPECT_EQ(res.status, 405);
      EXPECT_EQ(res.body, "");
    }
  }
  EXPECT_EQ(deviceCalls(), 0u);
}

// An identity of blanks alone counts as none, on both routes.
TEST_F(Requirements, IdentityIsRequired) {
  for (const auto& path : {kV1Path, kLegacyPath}) {
    for (const std::string who : {"", "   "}) {
      SCOPED_TRACE(path + " as '" + who + "'");
      auto res = ask("serialNumber=" + a, who, path);
      EXPECT_EQ(res.status, 401);
      // The body is compared as text, so the line feed after the JSON is part of what is checked.
      EXPECT_EQ(res.body, "{\"error\":\"user identity is required\"}\n");
    }
  }
  EXPECT_EQ(deviceCalls(), 0u);
}

// A non-empty contextLength decides alone. When it is absent or empty, maxModelLen is read in its
// place, under the same integer and range checks.
TEST_F(Requirements, ContextLengthFromEitherParameter) {
  const std::string notInteger = "{\"error\":\"contextLength must be an integer\"}\n";
  const std::string outOfRange = "{\"error\":\"contextLength must be between 128000 and 1048576 tokens\"}\n";
  struct Case {
    std::string query;
    std::int64_t contextLength;  // 0: refused with `error`
    std::string error;
  };
  // Both ends of the range are tried from each side: 128000 and 1048576 pass, 127999 and 1048577
  // do not. With contextLength=150000 a maxModelLen of abc does no harm, as it is not read, while
  // contextLength=abc is refused even beside a valid maxModelLen. The value -1 is an integer, so
  // it gets the range error and not the integer one.
  const std::vector<Case> cases = {
      {"", kDefaultContext, ""},
      {"contextLength=128000", 128000, ""},
      {"contextLength=1048576", 1048576, ""},
      {"contextLength=500000", 500000, ""},
      {"maxModelLen=200000", 200000, ""},
      {"contextLength=&maxModelLen=300000", 300000, ""},
      {"contextLength=150000&maxModelLen=abc", 150000, ""},
      {"contextLength=abc", 0, notInteger},
      {"contextLength=12.5", 0, notInteger},
      {"maxModelLen=abc", 0, notInteger},
      {"contextLength=abc&maxModelLen=200000", 0, notInteger},
      {"contextLength=127999", 0, outOfRange},
      {"contextLength=1048577", 0, outOfRange},
      {"contextLength=-1", 0, outOfRange},
      {"maxModelLen=64000", 0, outOfRange},
      {"maxModelLen=2000000", 0, outOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The accepted cases of this loop do reach the device, so a refused one is judged by the count
    // not growing, not by a count of zero.
    const std::size_t before = deviceCalls();
    auto res = ask("serialNumber=" + a + (c.query.empty() ? "" : "&" + c.query));
    if (c.contextLength == 0) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, c.error);
      EXPECT_EQ(deviceCalls(), before) << "a refused request reached the Host";
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.json["contextLength"], c.contextLength);
      // An online answer shows that the accepted length went through the device lookup as well,
      // not just through the parsing.
      EXPECT_EQ(res.json["online"], true) << res.body;
    }
  }
}

TEST_F(Requirements, SerialNumberIsRequiredAndTrimmed) {
  // Absent, empty and blank serial numbers give the same refusal, and a valid contextLength does
  // not make up for a missing one.
  for (const std::string query : {"", "serialNumber=", "serialNumber=%20%20", "contextLength=200000"}) {
    SCOPED_TRACE(query);
    auto res = ask(query);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"serialNumber is required\"}\n");
  }
  EXPECT_EQ(deviceCalls(), 0u);

  // Blanks on both sides are cut off. The counts below filter on the bare serial number, so they
  // hold only if the trimmed form was sent to the Host.
  auto res = ask("serialNumber=%20%20" + b + "%20");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json["online"], true) << res.body;
  EXPECT_FALSE(res.json.contains("error")) << res.body;
  EXPECT_EQ(sim.count({.method = "GET", .path = "/devices/*/process/status", .serial = b}), 1u);
  EXPECT_EQ(sim.count({.method = "GET", .path = "/devices/*/resources", .serial = b}), 1u);
}

// Compares the complete answer for a device with nothing to stop, so a member too many, such as
// blocked or resourcesEstimated, fails as surely as a missing one.
TEST_F(Requirements, ReadyDeviceAnswersEveryFigure) {
  // With 120 GiB of VRAM available and 116 GiB required, 4 GiB remain, the figure expected below.
  const Json res = resources(8 * GiB, 120 * GiB, 8 * GiB, 120 * GiB);
  answerWith("/devices/*/resources", res);
  const Json expected = {{"online", true},
                         {"contextLength", 400000},
                         {"maxConcurrency", 8},
                         {"safeReserveBytes", kSafeReserve},
                         {"estimatedMemoryBytes", kEstimatedMemory},
                         {"requiresStop", false},
                         {"reasons", Json::array()},
                         {"resources", res},
                         {"remainingMemoryBytes", 4 * GiB}};
  for (const auto& path : {kV1Path, kLegacyPath}) {
    SCOPED_TRACE(path);
    // Forgets the requests of the route tried before. Without this the second route would find two
    // requests of each kind where one is expected.
    sim.clearRequests();
    auto answer = ask("serialNumber=" + a + "&contextLength=400000", user, path);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json, expected) << answer.body;
    // The Host is asked for this device, as the caller.
    for (const std::string kind : {"/devices/*/process/status", "/devices/*/resources"}) {
      auto got = sim.requests({.method = "GET", .path = kind});
      ASSERT_EQ(got.size(), 1u) << kind;
      EXPECT_EQ(got[0].serial, a);
      EXPECT_EQ(got[0].header("X-QX-User-ID"), user);
    }
  }
}

// What runs falls into three groups. The project's own services ask for a stop, with one shared
// reason. Services of other packages block when they hold memory. Ollama processes block whenever
// they name a package, even at zero memory. Whatever fits none of these leaves no trace in the
// answer.
TEST_F(Requirements, WhatRunsOnTheDevice) {
  const std::string own(kOwnReason);
  struct Case {
    std::string name;
    Json status;  // the process-status answer
    bool requiresStop;
    std::vector<std::string> reasons;
    std::vector<std::string> protectedIds;  // empty: not blocked
    std::vector<std::string> blockReasons;
  };
  // A service entry needs no more than its memory use, as the service's name is the key it is
  // stored under.
  auto svc = [](std::uint64_t memory) { return Json{{"memoryUsage", memory}}; };
  auto ollama = [](const std::string& pkg, std::uint64_t memory) {
    return Json{{"pkgId", pkg}, {"name", "qwen3"}, {"model", "qwen3:32b"}, {"memoryUsage", memory}};
  };
  // In the last case the process without a package and idle.svc with its 0 bytes drop out, and the
  // two own services share one reason. The four that remain are sorted by id across both kinds:
  // a.svc, b.ollama, y.ollama, z.svc. The block reasons are sorted as whole texts, so the ollama
  // lines come before the service lines.
  const std::vector<Case> cases = {
      {"nothing runs", {{"ollamaPs", Json::array()}, {"services", Json::object()}}, false, {}, {}, {}},
      {"members absent", Json::object(), false, {}, {}, {}},
      {"own model service", {{"services", {{"velkar-tp2-model", svc(112 * GiB)}}}}, true, {own}, {}, {}},
      {"own debug service", {{"services", {{"velkar-debug", svc(GiB)}}}}, true, {own}, {}, {}},
      {"both own services give one reason",
       {{"services", {{"velkar-tp2-model", svc(GiB)}, {"velkar-debug", svc(GiB)}}}},
       true,
       {own},
       {},
       {}},
      {"own service holding no memory", {{"services", {{"velkar-tp2-model", svc(0)}}}}, false, {}, {}, {}},
      {"service of another package",
       {{"services", {{"com.example.comfyui", svc(8 * GiB)}}}},
       false,
       {},
       {"com.example.comfyui"},
       {"检测到受保护的模型服务：com.example.comfyui"}},
      {"service of another package holding no memory",
       {{"services", {{"com.example.comfyui", svc(0)}}}},
       false,
       {},
       {},
       {}},
      {"ollama process",
       {{"ollamaPs", {ollama("com.example.ollama", 20 * GiB)}}},
       false,
       {},
       {"com.example.ollama"},
       {"检测到其他模型服务：com.example.ollama"}},
      {"ollama process holding no memory",
       {{"ollamaPs", {ollama("com.example.ollama", 0)}}},
       false,
       {},
       {"com.example.ollama"},
       {"检测到其他模型服务：com.example.ollama"}},
      {"ollama process without a package", {{"ollamaPs", {ollama("", 20 * GiB)}}}, false, {}, {}, {}},
      {"everything at once, sorted",
       {{"ollamaPs", {ollama("y.ollama", GiB), ollama("", GiB), ollama("b.ollama", 0)}},
        {"services",
         {{"z.svc", svc(GiB)}, {"velkar-tp2-model", svc(GiB)}, {"velkar-debug", svc(GiB)}, {"a.svc", svc(GiB)},
          {"idle.svc", svc(0)}}}},
       true,
       {own},
       {"a.svc", "b.ollama", "y.ollama", "z.svc"},
       {"检测到其他模型服务：b.ollama", "检测到其他模型服务：y.ollama", "检测到受保护的模型服务：a.svc",
        "检测到受保护的模型服务：z.svc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's process status, so that only the one scripted next can answer.
    sim.clearScripts();
    answerWith("/devices/*/process/status", c.status);
    auto res = ask("serialNumber=" + a);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json& j = res.json;
    EXPECT_EQ(j["online"], true) << res.body;
    EXPECT_EQ(j["requiresStop"], c.requiresStop) << res.body;
    // The reasons are present even when there are none, as an empty array, unlike the block
    // members checked below.
    EXPECT_EQ(j["reasons"], Json(c.reasons)) << res.body;
    // The reserve and the estimate do not depend on what runs on the device.
    EXPECT_EQ(j["safeReserveBytes"], kSafeReserve);
    EXPECT_EQ(j["estimatedMemoryBytes"], kEstimatedMemory);
    // When nothing is protected the four block members are left out altogether, not sent as false
    // or empty, so clients must test for their presence.
    if (c.protectedIds.empty()) {
      for (const char* key : {"blocked", "requiresConfirmation", "blockReasons", "protectedProcessIds"}) {
        EXPECT_FALSE(j.contains(key)) << key << " in " << res.body;
      }
    } else {
      EXPECT_EQ(j["blocked"], true) << res.body;
      EXPECT_EQ(j["requiresConfirmation"], true) << res.body;
      EXPECT_EQ(j["protectedProcessIds"], Json(c.protectedIds)) << res.body;
      EXPECT_EQ(j["blockReasons"], Json(c.blockReasons)) << res.body;
    }
  }
}

// The same rules as above, but with the simulated device's own state in place of scripted answers,
// so that the process list and the memory figures belong together.
TEST_F(Requirements, WhatRunsOnTheSimulatedDeviceAndTheMemoryLeft) {
  // 6 GiB of the system, 1 GiB each for the two services: 120 GiB available.
  ASSERT_TRUE(sim.addService(a, "velkar-debug", 1 * hostsim::kGiB));
  ASSERT_TRUE(sim.addService(a, "com.example.comfyui", 1 * hostsim::kGiB));
  // Neither process holds memory, so the sums stay as they are. The first still blocks because it
  // names a package, and the second must not show up at all.
  ASSERT_TRUE(sim.addOllamaProcess(a, {.pkgId = "com.example.ollama", .name = "q", .model = "q:1", .memoryUsage = 0}));
  ASSERT_TRUE(sim.addOllamaProcess(a, {.pkgId = "", .name = "loose", .model = "l:1", .memoryUsage = 0}));
  // The other device of the pair stays free.
  auto res = ask("serialNumber=" + a);
  ASSERT_EQ(res.status, 200) << res.body;
  const Json& j = res.json;
  EXPECT_EQ(j["online"], true);
  EXPECT_EQ(j["requiresStop"], true);
  EXPECT_EQ(j["reasons"], Json::array({std::string(kOwnReason)}));
  EXPECT_EQ(j["blocked"], true);
  EXPECT_EQ(j["requiresConfirmation"], true);
  EXPECT_EQ(j["protectedProcessIds"], Json::array({"com.example.comfyui", "com.example.ollama"}));
  EXPECT_EQ(j["blockReasons"],
            Json::array({"检测到其他模型服务：com.example.ollama", "检测到受保护的模型服务：com.example.comfyui"}));
  // 6 GiB of the system and two services of 1 GiB make 8 GiB used. That leaves 120 of 128 GiB, and
  // 4 GiB after the requirement of 116.
  EXPECT_EQ(j["resources"]["memoryUsedBytes"], 8 * GiB) << res.body;
  EXPECT_EQ(j["resources"]["vramAvailableBytes"], 120 * GiB) << res.body;
  EXPECT_EQ(j["remainingMemoryBytes"], 4 * GiB) << res.body;

  // Device b carries the system's 6 GiB alone: 128 - 6 = 122 GiB available, and 122 - 116 = 6 GiB
  // remaining. It also shows that what runs on a does not leak into the answer for b.
  auto free = ask("serialNumber=" + b);
  ASSERT_EQ(free.status, 200) << free.body;
  EXPECT_EQ(free.json["requiresStop"], false);
  EXPECT_EQ(free.json["reasons"], Json::array());
  EXPECT_FALSE(free.json.contains("blocked")) << free.body;
  EXPECT_EQ(free.json["remainingMemoryBytes"], 6 * GiB) << free.body;
}

// The available VRAM counts when it is above zero, otherwise the available memory does. The
// requirement of 116 GiB is then taken off, and a negative result becomes 0.
TEST_F(Requirements, RemainingMemoryPrefersVramAndNeverGoesBelowZero) {
  struct Case {
    std::string name;
    std::int64_t vramAvailable, memoryAvailable, remaining;
  };
  // With no VRAM figure, 100 GiB of memory would give -16 GiB and is reported as 0. With 117 GiB
  // of VRAM beside 127 GiB of memory the answer is 1 GiB and not 11, so the larger figure is not
  // what is picked.
  const std::vector<Case> cases = {
      {"no vram figure, 130 GiB of memory", 0, 130 * GiB, 14 * GiB},
      {"no vram figure, 100 GiB of memory", 0, 100 * GiB, 0},
      {"vram preferred over memory", 120 * GiB, 10 * GiB, 4 * GiB},
      {"vram preferred even when smaller", 117 * GiB, 127 * GiB, 1 * GiB},
      {"exactly the requirement", 116 * GiB, 0, 0},
      {"one byte above the requirement", 0, 116 * GiB + 1, 1},
      {"negative vram falls back to memory", -5, 121 * GiB, 5 * GiB},
      {"negative memory counts as zero", 0, -1 * GiB, 0},
      {"nothing available", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearScripts();
    const Json body = resources(3 * GiB, c.memoryAvailable, 4 * GiB, c.vramAvailable);
    answerWith("/devices/*/resources", body);
    auto res = ask("serialNumber=" + a);
    ASSERT_EQ(res.status, 200) << res.body;
    // The Host's figures are passed on as they came, negative ones included. Only the remaining
    // memory is cut off at zero.
    EXPECT_EQ(res.json["resources"], body) << res.body;
    EXPECT_EQ(res.json["remainingMemoryBytes"], c.remaining) << res.body;
    // A figure of zero or below is still a readable answer, so it must not be marked as estimated.
    EXPECT_FALSE(res.json.contains("resourcesEstimated")) << res.body;
    EXPECT_FALSE(res.json.contains("resourceError")) << res.body;
  }
}

// Resources are the one Host answer the check can do without: the device stays online and the
// verdict on what runs is kept, with the cause given in resourceError.
TEST_F(Requirements, UnreadableResourcesAreMarkedEstimated) {
  struct Case {
    std::string name;
    Rule rule;
    std::string error;  // "": any non-empty text
  };
  const std::vector<Case> cases = {
      {"server error",
       {.times = Rule::kAlways, .action = Action::respond, .status = 500,
        .body = hostsim::detailBody("resources unavailable")},
       "resources unavailable"},
      {"not found", {.times = Rule::kAlways, .action = Action::respond, .status = 404,
                     .body = hostsim::detailBody("agent has no meter")},
       "agent has no meter"},
      {"not JSON", {.times = Rule::kAlways, .action = Action::invalidJson}, ""},
      {"connection dropped", {.times = Rule::kAlways, .action = Action::drop}, ""},
  };
  // A copy, because the method and path that all the cases share are filled into the rule below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearScripts();
    c.rule.method = "GET";
    c.rule.path = "/devices/*/resources";
    sim.script(c.rule);
    auto res = ask("serialNumber=" + a + "&contextLength=200000");
    ASSERT_EQ(res.status, 200) << res.body;
    const Json& j = res.json;
    EXPECT_EQ(j["online"], true) << res.body;
    EXPECT_EQ(j["contextLength"], 200000);
    EXPECT_EQ(j["maxConcurrency"], 8);
    EXPECT_EQ(j["requiresStop"], false);
    EXPECT_EQ(j["reasons"], Json::array());
    EXPECT_EQ(j["safeReserveBytes"], kSafeReserve);
    EXPECT_EQ(j["estimatedMemoryBytes"], kEstimatedMemory);
    EXPECT_EQ(j["resourcesEstimated"], true) << res.body;
    // Stops the test here if the member is missing, since reading an absent key of a const Json is
    // undefined.
    ASSERT_TRUE(j.contains("resourceError") && j["resourceError"].is_string()) << res.body;
    // For a broken answer or connection the wording is left open; it only has to say something.
    if (c.error.empty()) {
      EXPECT_NE(j["resourceError"], "") << res.body;
    } else {
      EXPECT_EQ(j["resourceError"], c.error);
    }
    // Without readable figures nothing is made up: both members are absent, and the top-level
    // error stays reserved for offline answers.
    EXPECT_FALSE(j.contains("remainingMemoryBytes")) << res.body;
    EXPECT_FALSE(j.contains("resources")) << res.body;
    EXPECT_FALSE(j.contains("error")) << res.body;
  }
}

// The three causes give one and the same answer, so the caller cannot tell from it whether a
// serial number exists under another user.
TEST_F(Requirements, DevicesTheUserCannotUseAreNotBound) {
  sim.addDevice({.serialNumber = "1425023071009", .name = "Thor-09", .ip = "192.168.50.29", .userId = "user-2"});
  struct Case {
    std::string name, serial;
  };
  const std::vector<Case> cases = {
      {"unknown serial number", "9999999999999"},
      {"another user's device", "1425023071009"},
      {"a device that is not a Thor", std::string(hostsim::kOrin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because every miss adds a listing and the count grows through the
    // loop.
    const std::size_t listings = sim.count({.method = "GET", .path = "/devices"});
    auto res = ask("serialNumber=" + c.serial + "&contextLength=300000");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json, offlineAnswer(300000, std::string(kNotBound))) << res.body;
    // Not in the cached list, so the Host is asked for the list.
    EXPECT_EQ(sim.count({.method = "GET", .path = "/devices"}), listings + 1);
    // The lookup ends at the listing, so no request goes to the device itself.
    EXPECT_EQ(sim.count({.path = "/devices/*/**", .serial = c.serial}), 0u);
  }
}

// A failed listing and a failed process status both give status 200 with the offline answer. The
// Host's own words become the error, whether they came as a JSON detail or as plain text.
TEST_F(Requirements, FailedLookupAnswersOffline) {
  const std::string listing = "/devices";
  const std::string processStatus = "/devices/*/process/status";
  struct Case {
    std::string name;
    std::string path;  // the lookup that fails
    Rule rule;
    std::string error;  // "": any non-empty text
  };
  const std::vector<Case> cases = {
      {"listing: server error", listing,
       {.times = Rule::kAlways, .status = 500, .body = hostsim::detailBody("platform down")}, "platform down"},
      {"listing: plain-text error", listing,
       {.times = Rule::kAlways, .status = 503, .body = "maintenance", .contentType = "text/plain"}, "maintenance"},
      {"listing: not JSON", listing, {.times = Rule::kAlways, .action = Action::invalidJson}, ""},
      {"process status: server error", processStatus,
       {.times = Rule::kAlways, .status = 500, .body = hostsim::detailBody("agent busy")}, "agent busy"},
      {"process status: not JSON", processStatus, {.times = Rule::kAlways, .action = Action::invalidJson}, ""},
      {"process status: connection dropped", processStatus, {.times = Rule::kAlways, .action = Action::drop}, ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a cached list, so the lookup lists afresh.
    server->devices().storeDevices(user, {});
    sim.clearScripts();
    // The counts below are absolute, so each case has to start from none.
    sim.clearRequests();
    c.rule.method = "GET";
    c.rule.path = c.path;
    sim.script(c.rule);
    auto res = ask("serialNumber=" + a + "&contextLength=200000");
    ASSERT_EQ(res.status, 200) << res.body;
    if (c.error.empty()) {
      // The text is read out as a string further down, which would throw if it were missing or of
      // another type.
      ASSERT_TRUE(res.json.contains("error") && res.json["error"].is_string()) << res.body;
      EXPECT_NE(res.json["error"], "") << res.body;
      // The error's wording is not fixed here, so it is taken from the answer itself. The
      // comparison then checks that the rest is exactly the offline form.
      EXPECT_EQ(res.json, offlineAnswer(200000, res.json["error"].get<std::string>())) << res.body;
    } else {
      EXPECT_EQ(res.json, offlineAnswer(200000, c.error)) << res.body;
    }
    if (c.path == listing) {
      // A failed listing ends the lookup: no device is asked.
      EXPECT_EQ(sim.count({.method = "GET", .path = "/devices"}), 1u);
      EXPECT_EQ(sim.count({.path = "/devices/*/**"}), 0u);
    }
  }
}

TEST_F(Requirements, CachedDeviceListIsUsedUntilASerialNumberIsMissing) {
  auto first = ask("serialNumber=" + a);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["online"], true);
  EXPECT_EQ(sim.count({.method = "GET", .path = "/devices"}), 1u);

  // From here on the Host cannot list devices.
  sim.script({.method = "GET", .path = "/devices", .times = Rule::kAlways, .status = 500,
              .body = hostsim::detailBody("platform down")});
  // Device b was not asked for before, but it came with the listing fetched for a, so the failing
  // listing does not matter for it either.
  for (const auto& serial : {a, b}) {
    SCOPED_TRACE(serial);
    auto res = ask("serialNumber=" + serial);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json["online"], true) << res.body;
    EXPECT_FALSE(res.json.contains("error")) << res.body;
    EXPECT_TRUE(res.json.contains("requiresStop")) << res.body;
  }
  // Still the first listing: the two lookups did not even try the Host's list, let alone survive
  // its failure.
  EXPECT_EQ(sim.count({.method = "GET", .path = "/devices"}), 1u);

  // A serial number missing from the cached list asks the Host again.
  auto missing = ask("serialNumber=" + std::string(hostsim::kOrin));
  // The failed listing is reported as such and not as an unbound device, since an old list cannot
  // settle whether the device is there now.
  EXPECT_EQ(missing.json, offlineAnswer(kDefaultContext, "platform down")) << missing.body;
  EXPECT_EQ(sim.count({.method = "GET", .path = "/devices"}), 2u);

  // The cached list is the user's own: another user's lookup lists afresh.
  sim.clearScripts();
  // The listing works again by now, so this answer rests on a fresh list for user-2, in which the
  // device is not found.
  auto other = ask("serialNumber=" + a, "user-2");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.json, offlineAnswer(kDefaultContext, std::string(kNotBound))) << other.body;
  EXPECT_EQ(sim.count({.method = "GET", .path = "/devices"}), 3u);
}

// The online member follows the device list. It does not turn true merely because the device's
// process status and resources could be read.
TEST_F(Requirements, OnlineIsTheListedStateOfTheDevice) {
  ASSERT_TRUE(sim.setOnline(a, false, "agent unreachable"));
  // The offline device's agent cannot be reached.
  auto res = ask("serialNumber=" + a);
  ASSERT_EQ(res.status, 200) << res.body;
  // Here the process status is what fails, and its message becomes the error of the short answer.
  EXPECT_EQ(res.json, offlineAnswer(kDefaultContext, "device " + a + " is offline")) << res.body;

  // When the Host still answers for it, the figures come with online false.
  answerWith("/devices/*/process/status", Json{{"ollamaPs", Json::array()}, {"services", Json::object()}});
  const Json body = resources(6 * GiB, 122 * GiB, 6 * GiB, 122 * GiB);
  answerWith("/devices/*/resources", body);
  auto listed = ask("serialNumber=" + a);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments. The remaining memory is 122 - 116 = 6 GiB, and no error member may appear.
  EXPECT_EQ(listed.json, (Json{{"online", false},
                               {"contextLength", kDefaultContext},
                               {"maxConcurrency", 8},
                               {"safeReserveBytes", kSafeReserve},
                               {"estimatedMemoryBytes", kEstimatedMemory},
                               {"requiresStop", false},
                               {"reasons", Json::array()},
                               {"resources", body},
                               {"remainingMemoryBytes", 6 * GiB}}))
      << listed.body;
}

}  // namespace
}  // namespace vz
