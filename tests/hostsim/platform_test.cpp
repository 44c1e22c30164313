// The platform the simulator plays: capabilities, devices, users, process
// status and memory, and the answers to paths it does not serve.
#include <gmock/gmock.h>

#include <string>
#include <string_view>

#include "base/strings.h"
#include "sim_fixture.h"

namespace vz::hostsim::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Looks for a substring in the lowered text, so case, padding and extra words do not matter: "
// Jetson T5000 module " matches through "t5000".
bool supportedThor(const std::string& text) {
  const std::string model = toLowerASCII(text);
  return model.find("thor") != std::string::npos || model.find("t5000") != std::string::npos;
}

using PlatformTest = SimTest;

TEST_F(PlatformTest, CapabilitiesSwitchEveryFeatureOnByDefault) {
  Reply r = get("/capabilities");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole document is compared, so a new capability or a changed version fails here. Member
  // order and white space play no part, because both sides are parsed values.
  EXPECT_EQ(r.json, Json::parse(R"({"protocolVersion":"1.0","artifactDownloader":"aria2","capabilities":
      {"artifactDownload":true,"cacheRestore":true,"cacheExport":true,"selectiveProcessStop":true}})"));
}

TEST_F(PlatformTest, CapabilitiesAreAnsweredAsScripted) {
  // Key case and a missing downloader are the Host's business; the
  // simulator answers the document as given.
  Json doc = {{"protocolVersion", "1.0"}, {"ArtifactDownloader", "Aria2"}, {"capabilities", {{"CacheExport", true}}}};
  sim().setCapabilities(doc);
  EXPECT_EQ(get("/capabilities").json, doc);
  // Replaces the earlier document as a whole. If the two were merged, "ArtifactDownloader" would
  // still be in the next answer.
  sim().setCapabilities({{"protocolVersion", "1.0"}});
  EXPECT_EQ(get("/capabilities").json, Json({{"protocolVersion", "1.0"}}));
}

TEST_F(PlatformTest, DefaultUserHasTwoSupportedThorsAndOneOtherDevice) {
  Reply r = get("/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.is_array());
  // The loop below would pass on an empty list, so the size is settled first.
  ASSERT_EQ(r.json.size(), 3u);
  std::vector<std::string> serials;
  int thors = 0;
  for (const auto& d : r.json) {
    serials.push_back(d["serialNumber"]);
    bool thor = supportedThor(d["model"]);
    thors += thor ? 1 : 0;
    EXPECT_TRUE(d["online"].get<bool>());
    EXPECT_GT(d["agentPort"].get<int>(), 0);
    EXPECT_FALSE(d["name"].get<std::string>().empty());
    EXPECT_FALSE(d["ip"].get<std::string>().empty());
    if (thor) {
      // An exact set of keys: a Thor must show both fabric members, and lastError must be absent
      // while it is empty.
      EXPECT_EQ(keys(d), (std::set<std::string>{"serialNumber", "name", "model", "ip", "fabricIp", "fabricInterface",
                                                "agentPort", "online"}));
      EXPECT_EQ(d["fabricInterface"], "enP2p1s0");
    } else {
      // No fabric link: those members are left out, as is an empty lastError.
      EXPECT_EQ(keys(d), (std::set<std::string>{"serialNumber", "name", "model", "ip", "agentPort", "online"}));
    }
  }
  EXPECT_EQ(thors, 2);
  // Also fixes the order of the list. The offline test relies on it when it takes kB at index 1.
  EXPECT_THAT(serials, ElementsAre(kA, kB, std::string(kOrin)));
}

TEST_F(PlatformTest, UnknownUserSeesNoDevicesAndCannotReachAny) {
  struct Case {
    const char* name;
    std::string user;
  };
  // The list and the device paths answer differently: a user without devices gets 200 and an empty
  // array, but a path that names a device gets 404, worded as if that device did not exist.
  for (const Case& c : {Case{"unknown user", "stranger"}, Case{"no header", ""}}) {
    SCOPED_TRACE(c.name);
    Reply list = get("/devices", c.user);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.json, Json::array());
    Reply status = get("/devices/" + kA + "/process/status", c.user);
    EXPECT_EQ(status.status, 404);
    EXPECT_EQ(status.json, Json({{"detail", "device " + kA + " not found"}}));
  }
}

TEST_F(PlatformTest, DevicesAreBoundToTheirOwnUser) {
  Device d;
  d.serialNumber = "T5000-XYZ";
  d.name = "second user's Thor";
  // The padding and the missing word "Thor" are allowed: the model is free text and plays no part
  // in who may see the device.
  d.model = "  Jetson T5000 module ";
  d.ip = "10.0.0.9";
  d.userId = "user-2";
  d.lastError = "agent restarted";
  // The userId set above is what binds the device; the checks below look at that from both users'
  // sides.
  sim().addDevice(d);

  Reply mine = get("/devices", "user-2");
  ASSERT_EQ(mine.json.size(), 1u) << mine.body;
  EXPECT_EQ(mine.json[0]["serialNumber"], "T5000-XYZ");
  // Shown because it is not empty; a device without an error leaves the member out.
  EXPECT_EQ(mine.json[0]["lastError"], "agent restarted");
  EXPECT_EQ(get("/devices").json.size(), 3u);  // user-1 does not see it
  EXPECT_EQ(get("/devices/T5000-XYZ/resources").status, 404);
  EXPECT_EQ(get("/devices/T5000-XYZ/resources", "user-2").status, 200);
  EXPECT_EQ(get("/devices/" + kA + "/resources", "user-2").status, 404);
}

TEST_F(PlatformTest, OfflineDeviceIsListedButDoesNotAnswer) {
  ASSERT_TRUE(sim().setOnline(kB, false, "agent unreachable"));
  Reply list = get("/devices");
  ASSERT_EQ(list.status, 200);
  // Index 1 is kB, by the order of the default devices.
  EXPECT_FALSE(list.json[1]["online"].get<bool>());
  EXPECT_EQ(list.json[1]["lastError"], "agent unreachable");
  Reply r = get("/devices/" + kB + "/process/status");
  // 502 and not 404: the device is known to this user but cannot be reached. The detail says
  // "offline", while the scripted reason appears only in the list.
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.json["detail"].get<std::string>(), HasSubstr("offline"));
}

TEST_F(PlatformTest, ProcessStatusAndResourcesReflectWhatRuns) {
  Reply idle = get("/devices/" + kA + "/process/status");
  ASSERT_EQ(idle.status, 200);
  // With nothing running both members are still there, as an empty array and an empty object, so a
  // reader need not handle their absence.
  EXPECT_EQ(idle.json, Json::parse(R"({"ollamaPs":[],"services":{}})"));

  // The fields follow the order pkgId, name, model, memory usage.
  ASSERT_TRUE(sim().addOllamaProcess(kA, {"com.example.ollama", "qwen3:32b", "qwen3:32b", 20 * kGiB}));
  ASSERT_TRUE(sim().addService(kA, "com.example.comfyui", 8 * kGiB));
  Reply busy = get("/devices/" + kA + "/process/status");
  ASSERT_EQ(busy.status, 200);
  ASSERT_EQ(busy.json["ollamaPs"].size(), 1u);
  EXPECT_EQ(keys(busy.json["ollamaPs"][0]), (std::set<std::string>{"pkgId", "name", "model", "memoryUsage"}));
  EXPECT_EQ(busy.json["ollamaPs"][0]["pkgId"], "com.example.ollama");
  // 8 GiB is 8 * 1,073,741,824 = 8,589,934,592 bytes. Services are keyed by package ID, unlike the
  // Ollama processes, which form an array.
  EXPECT_EQ(busy.json["services"], Json::parse(R"({"com.example.comfyui":{"memoryUsage":8589934592}})"));

  Reply res = get("/devices/" + kA + "/resources");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(keys(res.json), (std::set<std::string>{"memoryTotalBytes", "memoryUsedBytes", "memoryAvailableBytes",
                                                   "vramTotalBytes", "vramUsedBytes", "vramAvailableBytes",
                                                   "capturedAt"}));
  std::int64_t total = res.json["memoryTotalBytes"];
  std::int64_t used = res.json["memoryUsedBytes"];
  EXPECT_EQ(total, static_cast<std::int64_t>(128 * kGiB));
  // 6 GiB are in use before anything is added; the 20 GiB process and the 8 GiB service bring it
  // to 34 GiB, which leaves 94 of 128 GiB available.
  EXPECT_EQ(used, static_cast<std::int64_t>((6 + 20 + 8) * kGiB));
  EXPECT_EQ(res.json["memoryAvailableBytes"].get<std::int64_t>(), total - used);
  // A lower bound that rules out zero and a time counted from the start of the process.
  EXPECT_GT(res.json["capturedAt"].get<std::int64_t>(), 1700000000);
}

TEST_F(PlatformTest, StopEndsTheNamedProcessesOnly) {
  ASSERT_TRUE(sim().addOllamaProcess(kA, {"com.example.ollama", "qwen3:32b", "qwen3:32b", 20 * kGiB}));
  ASSERT_TRUE(sim().addService(kA, "com.example.comfyui", 8 * kGiB));
  // One name is running and one is not. The request still succeeds and sorts the names into two
  // lists, so an unknown name does not spoil the stop of the others.
  Reply stop = post("/devices/" + kA + "/process/stop", {{"packageIds", {"com.example.ollama", "never-ran"}}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  // Json({"..."}) with a single string builds an array of one element, which is the shape of both
  // lists.
  EXPECT_EQ(stop.json["stopped"], Json({"com.example.ollama"}));
  EXPECT_EQ(stop.json["notRunning"], Json({"never-ran"}));
  Reply after = get("/devices/" + kA + "/process/status");
  EXPECT_EQ(after.json["ollamaPs"], Json::array());
  EXPECT_TRUE(after.json["services"].contains("com.example.comfyui"));
  EXPECT_TRUE(sim().serviceRunning(kA, "com.example.comfyui"));

  // A stop that names nothing is refused rather than taken as "stop all".
  Reply empty = post("/devices/" + kA + "/process/stop", {{"packageIds", Json::array()}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.json.contains("detail"));
}

TEST_F(PlatformTest, UnservedPathsAndMethodsAnswerWithDetail) {
  struct Case {
    const char* method;
    std::string url;
    long status;
  };
  // An unknown path gives 404, and so does a known one without the /model-host prefix that url()
  // adds and baseURL() lacks. A path that is served, but not for this method, gives 405.
  for (const Case& c : {
           Case{"GET", sim().url("/nothing/here"), 404},
           Case{"GET", sim().baseURL() + "/v1/devices", 404},
           Case{"POST", sim().url("/devices"), 405},
           Case{"GET", sim().url("/devices/" + kA + "/services/deploy"), 405},
           Case{"PUT", sim().url("/artifacts/prepare"), 405},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    Reply r = callURL(c.method, c.url, c.method == std::string("GET") ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.json.contains("detail")) << r.body;
  }
}

TEST_F(PlatformTest, RequestBodiesThatAreNotObjectsAreRefused) {
  // Three ways to miss: no JSON at all, valid JSON that is an array, and an object cut off in the
  // middle. Path and device are valid, so the 400 comes from the body.
  for (const std::string& body : {std::string("not json"), std::string("[1,2]"), std::string("{\"a\":")}) {
    SCOPED_TRACE(body);
    Reply r = call("POST", "/devices/" + kA + "/images/status", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.json.contains("detail"));
  }
}

}  // namespace
}  // namespace vz::hostsim::test
