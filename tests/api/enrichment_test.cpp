// Live figures on the deployment records the list and the single read
// return, over real sockets against the simulated Host: the fixed identity,
// the memory the model holds on the pair, the disk space its files take,
// how often the Host is asked, and that the stored records stay as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "api/api_fixture.h"
#include "product/product.h"

namespace vz {
namespace {

using hostsim::Action;
using hostsim::Rule;
using Json = nlohmann::json;

// Kept in 64 bits because products such as 128 * GiB do not fit in 32.
constexpr std::int64_t GiB = std::int64_t{1} << 30;
// The disk figure expected for a device that gives no usable answer when the record has no
// ImageArchiveSize either.
constexpr std::int64_t kRuntimeImageSize = 173359529984;
constexpr std::uint64_t kStoredMemory = 1234567;  // what the records hold before a read

// The star matches either device; answerWith, failing and calls narrow a pattern to one device by
// its serial.
const std::string kServiceResources = "/devices/*/services/velkar-tp2-model/resources";
const std::string kDeviceResources = "/devices/*/resources";
const std::string kProcessStatus = "/devices/*/process/status";

class Enrichment : public testing::ApiFixture {
 protected:
  // Leaving serials out means the pair {a, b}, while an empty vector means a record with no
  // serials. The optional keeps the two apart.
  DeploymentRecord record(const std::string& id, RecordStatus status = RecordStatus::succeeded,
                          std::optional<std::vector<std::string>> serials = std::nullopt) {
    DeploymentRecord r;
    r.ID = id;
    r.UserID = user;
    r.Status = status;
    r.Stage = StageWord::read(wordOf(status));
    r.SerialNumbers = serials ? *serials : std::vector<std::string>{a, b};
    // front() on an empty vector is undefined, hence the check.
    r.SerialNumber = r.SerialNumbers.empty() ? "" : r.SerialNumbers.front();
    r.Concurrency = 8;
    r.ContextLength = 1048576;
    // The stored figures are small odd values that no computed result in these tests equals, so an
    // answer shows whether a figure was kept or replaced.
    r.MemoryUsageBytes = kStoredMemory;
    r.DiskUsageBytes = 11;
    r.ReclaimableBytes = 7;
    r.DiskUsageEstimated = false;
    r.StartedAt = clock.now();
    return r;
  }

  // Makes one kind of call fail on one device with a 500, leaving the other device and the other
  // kinds of call as they were.
  void failing(const std::string& path, const std::string& serial) {
    answerWith(path, Json{{"detail", "agent busy"}}, 500, serial);
  }

  // The record as the single read answers it and as the list answers it.
  std::vector<Json> views(const std::string& id, const std::string& who = "") {
    // An empty who stands for the fixture's own user.
    const std::string as = who.empty() ? user : who;
    std::vector<Json> out;
    auto one = call("GET", "/api/v1/deployments/" + id, "", as);
    EXPECT_EQ(one.status, 200) << one.body;
    out.push_back(one.json);
    auto list = call("GET", "/api/v1/deployments", "", as);
    EXPECT_EQ(list.status, 200) << list.body;
    // Stays null when no entry has the id, which the check after the loop reports together with
    // the list body.
    Json listed;
    for (const auto& r : list.json) {
      if (r.value("id", "") == id) listed = r;
    }
    EXPECT_FALSE(listed.is_null()) << id << " is not in the list " << list.body;
    out.push_back(listed);
    return out;
  }

  // The stored record in full (its API form and owner), to compare before
  // and after a read.
  std::string storedText(const std::string& id) {
    auto r = stored(id);
    // A record that vanished during a read compares unequal to its earlier text instead of
    // crashing the test.
    if (!r) return "<missing>";
    return vz::json::encode(*r) + " owner=" + r->UserID;
  }

  // Counts GETs since the last clearRequests, so tests either clear first or expect running
  // totals.
  std::size_t calls(const std::string& path, const std::string& serial) {
    return sim.count({.method = "GET", .path = path, .serial = serial});
  }
};

// Name and version are filled in only when empty, each on its own, while id and key are replaced
// whatever the record holds. The stored record must keep its own values.
TEST_F(Enrichment, FixedIdentityIsAnsweredButNotStored) {
  struct Case {
    std::string name;
    std::string modelName, modelVersion, modelId, apiKey;  // stored
    std::string wantName, wantVersion;                     // answered
  };
  const std::string defaultName(kDisplayName), defaultVersion(kPackageVersion);
  const std::vector<Case> cases = {
      {"all empty", "", "", "", "", defaultName, defaultVersion},
      {"name and version kept, id and key replaced", "Custom build", "9.9.9", "other-model", "secret",
       "Custom build", "9.9.9"},
      {"only the name filled in", "", "1.0", "velkar-uncensored", "zimtel", defaultName, "1.0"},
      {"only the version filled in", "Mine", "", "x", "", "Mine", defaultVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord r = record("ident");
    r.ModelName = c.modelName;
    r.ModelVersion = c.modelVersion;
    r.ModelID = c.modelId;
    r.APIKey = c.apiKey;
    putRecord(r);
    // Taken after putRecord and before the reads, so any difference later comes from the reads.
    const std::string before = storedText("ident");
    for (const Json& v : views("ident")) {
      EXPECT_EQ(v["modelName"], c.wantName);
      EXPECT_EQ(v["modelVersion"], c.wantVersion);
      EXPECT_NE(v["modelVersion"], "");
      EXPECT_EQ(v["modelId"], "velkar-uncensored");
      EXPECT_EQ(v["apiKey"], "zimtel");
    }
    EXPECT_EQ(storedText("ident"), before);
    // Checked field by field as well, since the stored id and key differ from the answered ones in
    // most cases.
    EXPECT_EQ(stored("ident")->ModelID, c.modelId);
    EXPECT_EQ(stored("ident")->APIKey, c.apiKey);
  }
}

// A device's use is the larger of its memory and vram. The service's own figure stands unless it
// is missing, zero, or less than half of that use; then the device's use is taken. The record
// shows the larger result of the two devices, or keeps the stored figure when neither gives one.
TEST_F(Enrichment, MemoryHeldOnThePair) {
  // What one device answers: nullopt makes that call fail.
  struct Device {
    std::optional<Json> status;
    std::optional<Json> resources;
  };
  // nullopt leaves the model out of the services, while 0 lists it with no memory. The cases below
  // expect different results from the two.
  auto service = [](std::optional<std::int64_t> memory) {
    Json services = Json::object();
    if (memory) services["velkar-tp2-model"] = Json{{"memoryUsage", *memory}};
    services["com.example.other"] = Json{{"memoryUsage", 3 * GiB}};  // never counted
    return Json{{"ollamaPs", Json::array()}, {"services", services}};
  };
  auto used = [](std::int64_t memory, std::int64_t vram) {
    return Json{{"memoryTotalBytes", 128 * GiB}, {"memoryUsedBytes", memory}, {"memoryAvailableBytes", 128 * GiB - memory},
                {"vramTotalBytes", 128 * GiB},   {"vramUsedBytes", vram},     {"vramAvailableBytes", 128 * GiB - vram},
                {"capturedAt", 1700000000}};
  };
  struct Case {
    std::string name;
    Device a, b;
    std::uint64_t want;
  };
  // In the first case a uses 60 GiB, more than twice 10, so it counts 60; b uses 12, not more than
  // 20, so it counts its service's 10. The larger, 60 GiB, is answered. At exactly twice, 60
  // against 30, the service figure stays. A service reporting 0 with no device figure yields 0,
  // but with no service and no positive use the stored figure remains.
  const std::vector<Case> cases = {
      {"device figure when it is more than twice the service's",
       {service(10 * GiB), used(60 * GiB, 0)}, {service(10 * GiB), used(12 * GiB, 0)}, 60 * GiB},
      {"service figure when the device uses at most twice as much",
       {service(40 * GiB), used(60 * GiB, 0)}, {service(40 * GiB), used(60 * GiB, 0)}, 40 * GiB},
      {"exactly twice keeps the service figure",
       {service(30 * GiB), used(60 * GiB, 0)}, {service(30 * GiB), used(60 * GiB, 0)}, 30 * GiB},
      {"vram used counts when larger than memory used",
       {service(std::nullopt), used(20 * GiB, 30 * GiB)}, {service(std::nullopt), used(25 * GiB, 10 * GiB)}, 30 * GiB},
      {"service reporting no memory takes the device figure",
       {service(0), used(50 * GiB, 0)}, {service(0), used(6 * GiB, 0)}, 50 * GiB},
      {"larger of the two devices", {service(20 * GiB), used(25 * GiB, 0)}, {service(30 * GiB), used(35 * GiB, 0)},
       30 * GiB},
      {"one device failing, the other counts", {std::nullopt, std::nullopt}, {service(20 * GiB), used(25 * GiB, 0)},
       20 * GiB},
      {"process status failing, device figure used", {std::nullopt, used(50 * GiB, 0)},
       {std::nullopt, used(6 * GiB, 0)}, 50 * GiB},
      {"device resources failing, service figure used", {service(10 * GiB), std::nullopt},
       {service(12 * GiB), std::nullopt}, 12 * GiB},
      {"service reported with no memory and nothing else known", {service(0), std::nullopt},
       {service(0), std::nullopt}, 0},
      {"nothing known keeps the stored figure", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt},
       kStoredMemory},
      {"no service and nothing used keeps the stored figure", {service(std::nullopt), used(0, 0)},
       {service(std::nullopt), used(0, 0)}, kStoredMemory},
      {"negative use counts as nothing", {service(std::nullopt), used(-5 * GiB, -1)}, {std::nullopt, std::nullopt},
       kStoredMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules from the previous case would otherwise still be in place for the same paths and
    // serials.
    sim.clearScripts();
    // Both kinds of call are scripted for each device, either with an answer or a failure, so the
    // simulator's own figures never enter a case.
    for (const auto& [serial, device] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
      if (device.status) {
        answerWith(kProcessStatus, *device.status, 200, serial);
      } else {
        failing(kProcessStatus, serial);
      }
      if (device.resources) {
        answerWith(kDeviceResources, *device.resources, 200, serial);
      } else {
        failing(kDeviceResources, serial);
      }
    }
    putRecord(record("mem"));
    const std::string before = storedText("mem");
    // Both views are checked against one expected value, so the list and the single read must
    // calculate alike.
    for (const Json& v : views("mem")) {
      EXPECT_EQ(v["memoryUsageBytes"], c.want) << v.dump();
    }
    EXPECT_EQ(storedText("mem"), before);
  }
}

TEST_F(Enrichment, MemoryFromTheSimulatedDevices) {
  // Thor-01: 6 GiB of the system and the model's 50 GiB: the service's own
  // figure stands. Thor-02 also runs another package's 60 GiB: the
  // device-wide 116 GiB is more than twice the model's 50 GiB.
  ASSERT_TRUE(sim.addService(a, "velkar-tp2-model", 50 * hostsim::kGiB));
  ASSERT_TRUE(sim.addService(b, "velkar-tp2-model", 50 * hostsim::kGiB));
  ASSERT_TRUE(sim.addService(b, "com.example.comfyui", 60 * hostsim::kGiB));
  putRecord(record("sim"));
  // Thor-01's device-wide 56 GiB is below the doubled 100 GiB, so it counts 50. The pair's larger
  // figure is therefore Thor-02's 116 GiB.
  for (const Json& v : views("sim")) {
    EXPECT_EQ(v["memoryUsageBytes"], 116 * GiB) << v.dump();
    // Both devices hold the service's directory: the simulator reports its
    // compose file and logs, 64 KiB, as measured.
    EXPECT_EQ(v["diskUsageBytes"], 64 * 1024) << v.dump();
    EXPECT_EQ(v["reclaimableBytes"], 64 * 1024) << v.dump();
    EXPECT_FALSE(v.contains("diskUsageEstimated")) << v.dump();
  }
  // The computed figure belongs to the answer only and must not be written back.
  EXPECT_EQ(stored("sim")->MemoryUsageBytes, kStoredMemory);
}

// A stopped record answers 0 rather than its stored memory figure, and the two calls that feed
// that figure are not made at all. A failed or canceled record still asks.
TEST_F(Enrichment, OnlyStoppedRecordsSkipTheMemoryFigures) {
  ASSERT_TRUE(sim.addService(a, "velkar-tp2-model", 40 * hostsim::kGiB));
  ASSERT_TRUE(sim.addService(b, "velkar-tp2-model", 40 * hostsim::kGiB));
  for (RecordStatus status :
       {RecordStatus::queued, RecordStatus::deploying, RecordStatus::starting, RecordStatus::succeeded,
        RecordStatus::failed, RecordStatus::canceled, RecordStatus::stopped}) {
    const std::string s(wordOf(status));
    SCOPED_TRACE(s);
    const bool stopped = status == RecordStatus::stopped;
    putRecord(record("st", status));
    const std::string before = storedText("st");
    // The per-device counts below cover the single read alone, so the calls of the previous status
    // must go first.
    sim.clearRequests();
    auto one = call("GET", "/api/v1/deployments/st");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.json["status"], s);
    // The simulated device uses 6 GiB besides the model's 40, and 46 is not more than 80, so the
    // service figure is answered.
    EXPECT_EQ(one.json["memoryUsageBytes"], stopped ? 0 : 40 * GiB) << one.body;
    // The disk figures are read in every status.
    EXPECT_EQ(one.json["diskUsageBytes"], 64 * 1024) << one.body;
    for (const auto& serial : {a, b}) {
      EXPECT_EQ(calls(kServiceResources, serial), 1u);
      EXPECT_EQ(calls(kDeviceResources, serial), stopped ? 0u : 1u);
      EXPECT_EQ(calls(kProcessStatus, serial), stopped ? 0u : 1u);
    }
    auto list = call("GET", "/api/v1/deployments");
    ASSERT_EQ(list.status, 200) << list.body;
    // Every status reuses the id "st", so the list holds one record and adds exactly one more
    // round of calls.
    ASSERT_EQ(list.json.size(), 1u) << list.body;
    EXPECT_EQ(list.json[0]["memoryUsageBytes"], stopped ? 0 : 40 * GiB) << list.body;
    // No serial is given, so this counts both devices over both requests: 2 * 2 = 4.
    EXPECT_EQ(sim.count({.method = "GET", .path = kDeviceResources}), stopped ? 0u : 4u);
    EXPECT_EQ(sim.count({.method = "GET", .path = kProcessStatus}), stopped ? 0u : 4u);
    EXPECT_EQ(storedText("st"), before);
  }
}

// Each device gives its own pair of figures, or a fallback for both when the call fails or disk
// use is not positive. The fallback is the record's archive size, or kRuntimeImageSize when that
// is 0. Disk and reclaimable space are then each the larger of the two devices, and one estimated
// device marks the whole record as estimated.
TEST_F(Enrichment, DiskFiguresPerDeviceAndTheirFallback) {
  auto usage = [](std::int64_t disk, std::int64_t reclaimable, bool estimated) {
    return Json{{"diskUsageBytes", disk}, {"reclaimableBytes", reclaimable}, {"estimated", estimated}};
  };
  struct Case {
    std::string name;
    std::optional<Json> a, b;  // the service's resources; nullopt: the call fails
    std::int64_t archiveSize;  // the record's ImageArchiveSize
    std::int64_t wantDisk, wantReclaimable;
    bool wantEstimated;
  };
  // The two maxima are independent: in the first case 7 GiB of disk comes from b and 3 GiB of
  // reclaimable space from a. In "no disk use reported falls back", the 9 GiB reclaimable is
  // dropped with the zero disk use; a counts 4 GiB for both, which beats b's 1 GiB.
  const std::vector<Case> cases = {
      {"both devices measured", usage(5 * GiB, 3 * GiB, false), usage(7 * GiB, 2 * GiB, false), 0, 7 * GiB, 3 * GiB,
       false},
      {"a device's own estimate", usage(5 * GiB, 3 * GiB, true), usage(7 * GiB, 2 * GiB, false), 0, 7 * GiB,
       3 * GiB, true},
      {"failing device falls back to the archive size", std::nullopt, usage(7 * GiB, 2 * GiB, false), 3 * GiB,
       7 * GiB, 3 * GiB, true},
      {"no disk use reported falls back", usage(0, 9 * GiB, false), usage(GiB, GiB, false), 4 * GiB, 4 * GiB,
       4 * GiB, true},
      {"negative disk use falls back", usage(-1, 0, false), usage(2 * GiB, 2 * GiB, false), GiB, 2 * GiB, 2 * GiB,
       true},
      {"no archive size falls back to the runtime image size", std::nullopt, usage(7 * GiB, 2 * GiB, false), 0,
       kRuntimeImageSize, kRuntimeImageSize, true},
      {"both devices failing", std::nullopt, std::nullopt, 5 * GiB, 5 * GiB, 5 * GiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearScripts();
    for (const auto& [serial, answer] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
      if (answer) {
        answerWith(kServiceResources, *answer, 200, serial);
      } else {
        failing(kServiceResources, serial);
      }
    }
    DeploymentRecord r = record("disk");
    // Set for every case, since a 0 here is what leads to the runtime image size.
    r.ImageArchiveSize = c.archiveSize;
    putRecord(r);
    const std::string before = storedText("disk");
    for (const Json& v : views("disk")) {
      EXPECT_EQ(v["diskUsageBytes"], c.wantDisk) << v.dump();
      EXPECT_EQ(v["reclaimableBytes"], c.wantReclaimable) << v.dump();
      // A measured figure is shown by leaving the key out, not by sending false.
      if (c.wantEstimated) {
        EXPECT_EQ(v["diskUsageEstimated"], true) << v.dump();
      } else {
        EXPECT_FALSE(v.contains("diskUsageEstimated")) << v.dump();
      }
    }
    EXPECT_EQ(storedText("disk"), before);
  }
}

// Blank serials count as none. With no device to ask, the disk figures become 0 and lose their
// estimate mark, while memory keeps its stored value.
TEST_F(Enrichment, RecordWithoutSerialNumbersAsksNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> serialNumbers;
    std::string serialNumber;
  };
  const std::vector<Case> cases = {
      {"no serial numbers at all", {}, ""},
      {"only blank serial numbers", {"", "   "}, "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeploymentRecord r = record("bare", RecordStatus::succeeded, c.serialNumbers);
    r.SerialNumber = c.serialNumber;
    // Non-zero disk figures and a set estimate flag, so the zeros and the absent key expected
    // below can only come from the read.
    r.DiskUsageBytes = 5 * GiB;
    r.ReclaimableBytes = 5 * GiB;
    r.DiskUsageEstimated = true;
    putRecord(r);
    const std::string before = storedText("bare");
    sim.clearRequests();
    for (const Json& v : views("bare")) {
      EXPECT_EQ(v["diskUsageBytes"], 0) << v.dump();
      EXPECT_EQ(v["reclaimableBytes"], 0) << v.dump();
      EXPECT_FALSE(v.contains("diskUsageEstimated")) << v.dump();
      EXPECT_EQ(v["memoryUsageBytes"], kStoredMemory) << v.dump();
      EXPECT_EQ(v["modelId"], "velkar-uncensored");
    }
    // No method is named, so a device request of any kind would be counted.
    EXPECT_EQ(sim.count({.path = "/devices/**"}), 0u);
    EXPECT_EQ(storedText("bare"), before);
  }
}

// Answers are shared by all records within one request and dropped after it. Sharing works on
// cleaned serials, so padding, order and repeats cost no extra calls.
TEST_F(Enrichment, OneHostCallPerDeviceAndKindPerRequest) {
  putRecord(record("r1", RecordStatus::succeeded));
  putRecord(record("r2", RecordStatus::failed));
  putRecord(record("r3", RecordStatus::stopped));
  // The same devices in another order, padded and repeated.
  putRecord(record("r4", RecordStatus::succeeded, std::vector<std::string>{" " + b + " ", b, a}));
  // With an empty list, the single SerialNumber names the device, so r5 concerns a alone.
  DeploymentRecord single = record("r5", RecordStatus::canceled, std::vector<std::string>{});
  single.SerialNumber = a;
  putRecord(single);

  // n is the running number of requests that touched both devices. Each makes three kinds of call
  // on two devices, hence 6 * n in total, which also rules out device calls of other kinds.
  auto expectCalls = [&](std::size_t n) {
    for (const auto& serial : {a, b}) {
      SCOPED_TRACE(serial);
      EXPECT_EQ(calls(kServiceResources, serial), n);
      EXPECT_EQ(calls(kDeviceResources, serial), n);
      EXPECT_EQ(calls(kProcessStatus, serial), n);
    }
    EXPECT_EQ(sim.count({.path = "/devices/**"}), 6 * n);
  };
  // Five records name these devices many times over, yet one round of calls must serve them all.
  // r3 is stopped and needs only the disk figures.
  auto list = call("GET", "/api/v1/deployments");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 5u);
  expectCalls(1);
  // Every record got its figures, not only the first one to ask.
  for (const auto& r : list.json) {
    SCOPED_TRACE(r.value("id", ""));
    // No service was added to either device, so disk use falls back to the image size and memory
    // to the device's own 6 GiB.
    EXPECT_EQ(r["diskUsageBytes"], kRuntimeImageSize);
    EXPECT_EQ(r["diskUsageEstimated"], true);
    EXPECT_EQ(r["memoryUsageBytes"], r["status"] == "stopped" ? 0 : 6 * GiB) << r.dump();
  }
  // Each request asks afresh.
  ASSERT_EQ(call("GET", "/api/deployments").status, 200);
  expectCalls(2);
  // r4 names b twice, once padded, and still costs one call of each kind per device.
  ASSERT_EQ(call("GET", "/api/v1/deployments/r4").status, 200);
  expectCalls(3);
  // r5 touches only a, so a's count goes from 3 to 4 while b's stays at 3.
  auto only = call("GET", "/api/v1/deployments/r5");
  ASSERT_EQ(only.status, 200);
  EXPECT_EQ(calls(kServiceResources, a), 4u);
  EXPECT_EQ(calls(kServiceResources, b), 3u);
}

// A failure is remembered for the rest of the request just as an answer is. Otherwise three
// records would ask the failing device three times.
TEST_F(Enrichment, FailedDeviceIsNotAskedAgainInTheSameRequest) {
  failing(kServiceResources, a);
  failing(kDeviceResources, a);
  failing(kProcessStatus, a);
  ASSERT_TRUE(sim.addService(b, "velkar-tp2-model", 20 * hostsim::kGiB));
  for (const std::string id : {"f1", "f2", "f3"}) putRecord(record(id));

  auto list = call("GET", "/api/v1/deployments");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 3u);
  for (const auto& serial : {a, b}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(calls(kServiceResources, serial), 1u);
    EXPECT_EQ(calls(kDeviceResources, serial), 1u);
    EXPECT_EQ(calls(kProcessStatus, serial), 1u);
  }
  // Memory comes from b alone: 26 GiB in use is not more than twice 20, so 20 stands. For disk,
  // a's fallback image size is far above the 64 KiB measured on b, so it wins and marks the result
  // as estimated.
  for (const auto& r : list.json) {
    SCOPED_TRACE(r.value("id", ""));
    EXPECT_EQ(r["memoryUsageBytes"], 20 * GiB) << r.dump();
    EXPECT_EQ(r["diskUsageBytes"], kRuntimeImageSize) << r.dump();
    EXPECT_EQ(r["reclaimableBytes"], kRuntimeImageSize) << r.dump();
    EXPECT_EQ(r["diskUsageEstimated"], true) << r.dump();
  }
}

// Whatever way the Host fails, a read answers 200, which views checks, with the stored memory and
// the fallback disk figures.
TEST_F(Enrichment, HostFailuresNeverFailARead) {
  struct Case {
    std::string name;
    Rule rule;
  };
  // Every rule repeats without limit, because each read makes several calls and all of them must
  // fail.
  const std::vector<Case> cases = {
      {"server error", {.times = Rule::kAlways, .status = 500, .body = hostsim::detailBody("agent busy")}},
      {"not JSON", {.times = Rule::kAlways, .action = Action::invalidJson}},
      {"cut short", {.times = Rule::kAlways, .action = Action::truncatedJson}},
      {"connection dropped", {.times = Rule::kAlways, .action = Action::drop}},
      {"connection dropped mid-answer", {.times = Rule::kAlways, .action = Action::dropMidBody}},
  };
  // Taken by value because the loop sets the path on the case's own rule.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearScripts();
    c.rule.path = "/devices/**";
    sim.script(c.rule);
    DeploymentRecord r = record("bad");
    // An archive size other than 0 gives 2 GiB as the fallback, which sets it apart from the
    // runtime image size.
    r.ImageArchiveSize = 2 * GiB;
    putRecord(r);
    const std::string before = storedText("bad");
    for (const Json& v : views("bad")) {
      EXPECT_EQ(v["memoryUsageBytes"], kStoredMemory) << v.dump();
      EXPECT_EQ(v["diskUsageBytes"], 2 * GiB) << v.dump();
      EXPECT_EQ(v["reclaimableBytes"], 2 * GiB) << v.dump();
      EXPECT_EQ(v["diskUsageEstimated"], true) << v.dump();
      EXPECT_EQ(v["modelName"], std::string(kDisplayName));
    }
    EXPECT_EQ(storedText("bad"), before);
  }
}

// Ownership decides both what a caller can read and whose name goes to the Host with each device
// request.
TEST_F(Enrichment, OtherUsersRecordsStayHidden) {
  putRecord(record("mine"));
  DeploymentRecord theirs = record("theirs");
  theirs.UserID = "user-2";
  putRecord(theirs);
  const std::string theirsBefore = storedText("theirs");

  auto list = call("GET", "/api/v1/deployments");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json.size(), 1u) << list.body;
  EXPECT_EQ(list.json[0]["id"], "mine");
  // Both route prefixes must answer alike, and with "not found" rather than a refusal, so the
  // caller does not learn that the id exists.
  for (const std::string path : {"/api/v1/deployments/theirs", "/api/deployments/theirs"}) {
    auto res = call("GET", path);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "{\"error\":\"deployment not found\"}\n");
  }
  // The Host is asked only as the caller.
  for (const auto& req : sim.requests({.path = "/devices/**"})) {
    EXPECT_EQ(req.header("X-QX-User-ID"), user) << req.target;
  }

  // A user with no records sees none and causes no Host calls.
  sim.clearRequests();
  auto nobody = call("GET", "/api/v1/deployments", "", "user-3");
  EXPECT_EQ(nobody.status, 200);
  // An empty list is sent as [], not as null.
  EXPECT_EQ(nobody.json, Json::array());
  EXPECT_EQ(sim.count({.path = "/devices/**"}), 0u);

  // The owner reads it, and the Host is asked as the owner (who has no
  // device there, so every figure falls back).
  for (const Json& v : views("theirs", "user-2")) {
    EXPECT_EQ(v["id"], "theirs");
    EXPECT_EQ(v["memoryUsageBytes"], kStoredMemory) << v.dump();
    EXPECT_EQ(v["diskUsageBytes"], kRuntimeImageSize) << v.dump();
  }
  for (const auto& req : sim.requests({.path = "/devices/**"})) {
    EXPECT_EQ(req.header("X-QX-User-ID"), "user-2") << req.target;
  }
  // Neither the refused reads nor the owner's own may change the record.
  EXPECT_EQ(storedText("theirs"), theirsBefore);
}

}  // namespace
}  // namespace vz
