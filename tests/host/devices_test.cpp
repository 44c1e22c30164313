// The device inventory: filtering, the devices endpoint with its cached
// fallback, the pair named by a request, and the resolution of a pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/lists.h"
#include "host/devices.h"
#include "api/platform_endpoints.h"
#include "host/fake_host.h"
#include "host/process_status.h"

namespace vz {
namespace {

using ::testing::HasSubstr;

// Checks how Host device data becomes a usable pair. A test scripts the fake Host's next answer,
// calls the inventory or the devices endpoint, and reads the result. A successful read also leaves
// a list per user, which findDevice and the endpoint's fallback use later, so the order of
// scripted answers inside a test matters. The rules for request serials, service conflicts and
// list cleaning need no Host and run from tables. The sample below covers an incompatible model,
// an offline device with an empty name, and one whose address is blank.
constexpr std::string_view kTwoThorsAndAnOrin = R"([
  {"serialNumber":"SN-A","name":"Thor A","model":"NVIDIA Jetson AGX Thor","ip":"10.0.0.11","fabricIp":"192.168.100.11","fabricInterface":"enP2p1s0","agentPort":9100,"online":true,"firmware":"r38"},
  {"serialNumber":"SN-O","name":"Orin","model":"Jetson AGX Orin","ip":"10.0.0.12","agentPort":9100,"online":true},
  {"serialNumber":"SN-B","name":"","model":"  T5000 devkit ","ip":"10.0.0.13","agentPort":9100,"online":false,"lastError":"unreachable"},
  {"serialNumber":"SN-C","name":"No IP","model":"thor","ip":"   ","online":true}
])";

TEST(Devices, SupportedModels) {
  // A model passes when it contains "thor" or "t5000" in any letter case. Inner blanks are not
  // removed, so "th or" fails, and "T500" is one digit short.
  const std::pair<std::string, bool> cases[] = {
      {"NVIDIA Jetson AGX Thor", true}, {"THOR", true},         {"  t5000  ", true}, {"jetson-t5000-dev", true},
      {"Jetson AGX Orin", false},       {"", false},            {"T500", false},     {"th or", false},
  };
  for (const auto& [model, ok] : cases) EXPECT_EQ(isSupportedThor(model), ok) << model;
}

TEST(Devices, NameOrSerial) {
  Device d;
  d.SerialNumber = "SN";
  // Blanks alone count as no name, but a name with text comes back with its padding: trimming
  // decides the choice and does not change the value.
  d.Name = "  ";
  EXPECT_EQ(d.NameOrSerial(), "SN");
  d.Name = " Thor ";
  EXPECT_EQ(d.NameOrSerial(), " Thor ");
}

TEST(Devices, SerialNumbersOfARequest) {
  struct Case {
    std::string single;
    std::vector<std::string> list;
    std::string error;  // "" = ok
    std::vector<std::string> expect;
  };
  // Exactly two serials are accepted, and their order is kept because it sets rank0 and rank1.
  // Entries are trimmed before they are compared, so "SN-1" and " SN-1 " are duplicates. A blank
  // entry in a list of two gets its own message and not the one about the count.
  const Case cases[] = {
      {"", {"B", "A"}, "", {"B", "A"}},
      {"", {" A ", "\tB"}, "", {"A", "B"}},
      {"A", {}, "该模型必须选择两台兼容 Thor Obrin；选择顺序决定 rank0/rank1", {}},
      {"", {}, "该模型必须选择两台兼容 Thor Obrin；选择顺序决定 rank0/rank1", {}},
      {"", {"A", "B", "C"}, "该模型必须选择两台兼容 Thor Obrin；选择顺序决定 rank0/rank1", {}},
      {"", {"A", "  "}, "serialNumbers 不能包含空值", {}},
      {"", {"SN-1", " SN-1 "}, "Obrin \"SN-1\" 被重复选择", {}},
      {"", {"a\"b", "a\"b"}, "Obrin \"a\\\"b\" 被重复选择", {}},
      {"", {"序列\t1", "序列\t1"}, "Obrin \"序列\\t1\" 被重复选择", {}},
  };
  for (const auto& c : cases) {
    auto r = deploymentSerialNumbers(c.single, c.list);
    if (c.error.empty()) {
      // Stops here on failure, since the next line reads the value.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.expect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // A control byte, a byte that is not valid UTF-8 and DEL each become \x with two hex digits,
  // while the Chinese serial above passes through readable.
  EXPECT_EQ(doubleQuoted("\x01\xff\x7f"), "\"\\x01\\xff\\x7f\"");
}

// Declaration order matters: host_ takes its address from fake_, and inv_ is built on host_. Each
// test gets a new fixture, so no user's list carries over from another test.
class InventoryTest : public ::testing::Test {
 protected:
  testing::FakeHost fake_;
  HostApi host_{fake_.baseURL(), systemClock()};
  DeviceInventory inv_{host_};
};

TEST_F(InventoryTest, FetchKeepsCompatibleDevicesInHostOrder) {
  fake_.answerWith(200, std::string(kTwoThorsAndAnOrin));
  auto devices = inv_.fetchDevices(Context::background(), "u");
  ASSERT_TRUE(devices) << devices.error().text();
  // Only the Orin is dropped. The offline SN-B and the addressless SN-C stay in the list;
  // resolveDevices is where they are refused.
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0].SerialNumber, "SN-A");
  EXPECT_EQ((*devices)[1].SerialNumber, "SN-B");
  EXPECT_EQ((*devices)[2].SerialNumber, "SN-C");
  // The encoding is the inventory's own shape, not an echo: port and modelReady appear although
  // the Host sent neither, and firmware is gone.
  EXPECT_EQ(json::encode((*devices)[0]),
            R"({"serialNumber":"SN-A","name":"Thor A","model":"NVIDIA Jetson AGX Thor","ip":"10.0.0.11","fabricIp":"192.168.100.11","fabricInterface":"enP2p1s0","port":19038,"agentPort":9100,"online":true,"modelReady":false})");
  // Missing fabric fields are left out, while the empty name stays as "" and the model keeps its
  // padding.
  EXPECT_EQ(json::encode((*devices)[1]),
            R"({"serialNumber":"SN-B","name":"","model":"  T5000 devkit ","ip":"10.0.0.13","port":19038,"agentPort":9100,"online":false,"modelReady":false,"lastError":"unreachable"})");
}

TEST_F(InventoryTest, FetchAcceptsOnlyStatus200) {
  // 201 is a success in HTTP terms and its body is a valid list, yet it is treated as a failure
  // with the body as the error text.
  fake_.answerWith(201, "[]");
  auto r = inv_.fetchDevices(Context::background(), "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[]");
}

// user: the request's header ("" for none); fallbackUser: the service's
// configured user.
Response callDevices(DeviceInventory& inv, std::string user, std::string method = "GET",
                     std::string_view fallbackUser = "") {
  Request req;
  req.method = method;
  req.path = "/api/v1/devices";
  // An empty user adds no header at all, so the request names nobody and fallbackUser comes into
  // play.
  if (!user.empty()) req.headers.add("X-QX-User-ID", user);
  Response res;
  serveDeviceList(inv, fallbackUser, req, res);
  return res;
}

TEST_F(InventoryTest, EndpointAnswersEmptyListNotNull) {
  fake_.answerWith(200, R"([{"serialNumber":"X","model":"Orin","ip":"1.2.3.4","online":true}])");
  Response res = callDevices(inv_, "u");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]\n");
  // A JSON null from the Host must also reach the client as an empty array, like a list whose
  // devices were all filtered out.
  fake_.answerWith(200, "null");
  EXPECT_EQ(callDevices(inv_, "u").body, "[]\n");
}

TEST_F(InventoryTest, EndpointFallsBackToTheUsersCachedList) {
  // With neither a header nor a configured user there is nobody to ask for.
  EXPECT_EQ(callDevices(inv_, "").status, 401);

  // Alice has no earlier list yet, so the Host's failure reaches the client, with its detail moved
  // under "error".
  fake_.answerWith(502, R"({"detail":"bridge down"})");
  Response none = callDevices(inv_, "alice");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.body, "{\"error\":\"bridge down\"}\n");

  // This success stores Alice's list and must come before the failing answer below. It goes out as
  // POST, which the endpoint serves too.
  fake_.answerWith(200, std::string(kTwoThorsAndAnOrin));
  Response fresh = callDevices(inv_, "alice", "POST");
  ASSERT_EQ(fresh.status, 200);

  // From here the Host fails with 500. Alice gets her stored list with status 200; Bob, who has
  // none, gets 502 and not the Host's own code.
  fake_.answerWith(500, "");
  Response cached = callDevices(inv_, "alice");
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.body, fresh.body);
  // The service's configured user stands for a request that names none.
  Response configured = callDevices(inv_, "", "GET", "alice");
  EXPECT_EQ(configured.status, 200);
  EXPECT_EQ(configured.body, fresh.body);
  // Another user has no list of their own to fall back on.
  EXPECT_EQ(callDevices(inv_, "bob").status, 502);
  // The lookup is per user and matches the serial exactly, so "sn-a" does not find SN-A.
  EXPECT_TRUE(inv_.findDevice("SN-A", "alice").has_value());
  EXPECT_FALSE(inv_.findDevice("SN-A", "bob").has_value());
  EXPECT_FALSE(inv_.findDevice("sn-a", "alice").has_value());
}

TEST_F(InventoryTest, ResolveChecksEachDeviceInOrder) {
  fake_.answerWith(200, std::string(kTwoThorsAndAnOrin));
  struct Case {
    std::vector<std::string> serials;
    DeviceInventory::ResolveError::Kind kind;
    std::string error;
  };
  // The first serial that fails decides the error: SN-X is reported before the offline SN-B is
  // looked at. SN-O is in the Host's answer but was filtered out by model, so it counts as
  // unknown. A device without a name is reported by its serial.
  const Case cases[] = {
      {{"SN-A", "SN-C"}, DeviceInventory::ResolveError::unusable, "Obrin No IP 没有可用管理网地址"},
      {{"SN-B", "SN-A"}, DeviceInventory::ResolveError::unusable, "Obrin SN-B 离线"},
      {{"SN-X", "SN-B"}, DeviceInventory::ResolveError::unknown, "Obrin SN-X 未绑定"},
      {{"SN-A", "SN-O"}, DeviceInventory::ResolveError::unknown, "Obrin SN-O 未绑定"},
  };
  for (const auto& c : cases) {
    auto r = inv_.resolveDevices(Context::background(), "u", c.serials);
    ASSERT_FALSE(r) << c.serials[0];
    EXPECT_EQ(r.error().kind, c.kind) << c.serials[0];
    EXPECT_EQ(r.error().error.text(), c.error) << c.serials[0];
  }
  // The Host lists B before A, but the result must follow the request, because the order carries
  // the ranks.
  fake_.answerWith(200, R"([{"serialNumber":"B","model":"thor","ip":"10.0.0.2","online":true},
                            {"serialNumber":"A","model":"thor","ip":"10.0.0.1","online":true}])");
  auto ok = inv_.resolveDevices(Context::background(), "u", {"A", "B"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].SerialNumber, "A");
  EXPECT_EQ((*ok)[1].SerialNumber, "B");
  EXPECT_TRUE(inv_.findDevice("B", "u").has_value());

  // Resolution does not fall back on the list stored just above: a failed read is an error of its
  // own kind.
  fake_.answerWith(503, R"({"error":"nope"})");
  auto failed = inv_.resolveDevices(Context::background(), "u", {"A", "B"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DeviceInventory::ResolveError::unreadable);
  EXPECT_EQ(failed.error().error.text(), "读取Obrin失败: nope");
}

TEST(Conflicts, ClassifyOwnAndProtectedServices) {
  struct Case {
    std::string name;
    std::vector<HostOllamaProcess> ps;
    std::map<std::string, HostServiceStatus> services;
    ConflictReport expect;
  };
  // A service counts only while it holds memory; an Ollama process counts even at 0, as y-pkg
  // shows, unless its id is empty. Own services share one reason however many there are. The ids "
  // p " and "p" merge into one protected id, but each keeps its own reason because the texts
  // differ.
  const Case cases[] = {
      {"own only", {}, {{"velkar-tp2-model", {10}}}, {{"velkar-tp2-model"}, {"检测到本项目已有模型服务"}, {}, {}}},
      {"both own", {}, {{"velkar-tp2-model", {10}}, {"velkar-debug", {1}}},
       {{"velkar-debug", "velkar-tp2-model"}, {"检测到本项目已有模型服务"}, {}, {}}},
      {"zero memory ignored", {}, {{"velkar-tp2-model", {0}}, {"other", {0}}}, {}},
      {"foreign and ollama",
       {{"y-pkg", "n", "m", 0}, {"", "n", "m", 99}},
       {{"x-svc", {5}}},
       {{}, {}, {"x-svc", "y-pkg"}, {"检测到其他模型服务：y-pkg", "检测到受保护的模型服务：x-svc"}}},
      {"padded ids", {{" p ", "n", "m", 1}, {"p", "n", "m", 1}}, {}, {{}, {}, {"p"}, {"检测到其他模型服务： p ", "检测到其他模型服务：p"}}},
  };
  for (const auto& c : cases) {
    ConflictReport r = classifyConflicts(c.ps, c.services);
    EXPECT_EQ(r.StopServiceIDs, c.expect.StopServiceIDs) << c.name;
    EXPECT_EQ(r.Reasons, c.expect.Reasons) << c.name;
    EXPECT_EQ(r.ProtectedIDs, c.expect.ProtectedIDs) << c.name;
    // unique sorts the expected reasons, so the table may list them in any order while the report
    // itself must come out sorted.
    EXPECT_EQ(r.BlockReasons, unique(c.expect.BlockReasons)) << c.name;
  }
}

TEST(Conflicts, ProcessStatusContainsAny) {
  std::vector<HostOllamaProcess> ps = {{"ollama-pkg", "n", "m", 0}};
  std::map<std::string, HostServiceStatus> services = {{"velkar-tp2-model", {0}}, {"other", {7}}};
  EXPECT_FALSE(processStatusContainsAny(ps, services, {"velkar-tp2-model"}));  // holds no memory
  // Wanted ids are trimmed before the match; ids that are blank match nothing.
  EXPECT_TRUE(processStatusContainsAny(ps, services, {" other "}));
  EXPECT_TRUE(processStatusContainsAny(ps, services, {"ollama-pkg"}));         // whatever its memory
  EXPECT_FALSE(processStatusContainsAny(ps, services, {"", "  "}));
}

TEST(Lists, UniqueAndPrefix) {
  // Entries are trimmed, blanks dropped, and the rest sorted without repeats: five entries become
  // A and B.
  EXPECT_EQ(unique({"B", " ", "A", "B", " A"}), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(unique({}).empty());
  EXPECT_EQ(prefixReasons("Thor A", {"x", "y"}), (std::vector<std::string>{"Thor A：x", "Thor A：y"}));
}

TEST_F(InventoryTest, ProcessStatusAndResources) {
  // The memory figure is 2^64 - 1, the largest unsigned 64-bit value, which a signed or
  // floating-point decode would not keep.
  fake_.answerWith(200, R"({"ollamaPs":[{"pkgId":"p","name":"n","model":"m","memoryUsage":18446744073709551615}],"services":{"velkar-tp2-model":{"memoryUsage":5}}})");
  auto st = host_.processStatus(Context::background(), "SN 1", "u");
  ASSERT_TRUE(st) << st.error->text();
  EXPECT_EQ(st.status.OllamaPs.at(0).MemoryUsage, 18446744073709551615ull);
  EXPECT_EQ(st.status.Services.at("velkar-tp2-model").MemoryUsage, 5u);
  EXPECT_EQ(fake_.seen().back().path, "/model-host/v1/devices/SN 1/process/status");

  fake_.answerWith(200, R"({"ollamaPs":[{"pkgId":"p"}],"services":{"x":{"memoryUsage":"lots"}}})");
  auto bad = host_.processStatus(Context::background(), "SN", "u");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error->text(), HasSubstr("memoryUsage"));
  // The status travels beside the error, so the process list decoded before the bad service entry
  // is still there.
  EXPECT_EQ(bad.status.OllamaPs.size(), 1u) << "what was decoded comes back with the error";

  // 137438953472 is 128 * 2^30, too large for a 32-bit field.
  fake_.answerWith(200, R"({"memoryTotalBytes":137438953472,"memoryAvailableBytes":130,"vramAvailableBytes":0,"capturedAt":1797249350})");
  auto res = host_.deviceResources(Context::background(), "SN", "u");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->MemoryTotalBytes, 137438953472);
  EXPECT_EQ(res->CapturedAt, 1797249350);
}

}  // namespace
}  // namespace vz
