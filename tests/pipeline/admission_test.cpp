// The admission policy on its own: what runs on the pair, the memory figures
// and the request in, the decision out, with the texts the caller shows.
#include <gtest/gtest.h>

#include <map>

#include "base/json.h"
#include "pipeline/admission.h"

namespace vz {
namespace {

using Strings = std::vector<std::string>;
using Serials = std::set<std::string, std::less<>>;

// The shift starts from a 64-bit one, so every product with it is 64-bit too; 128 GiB is
// 137438953472 bytes, far beyond a 32-bit int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// The rows use the first two ids as own services and the last two as protected ones. Their
// alphabetical order matters, because expected lists are sorted: kComfy before kWhisper, and
// kDebug before kOwn.
const std::string kOwn = "velkar-tp2-model";
const std::string kDebug = "velkar-debug";
const std::string kComfy = "com.example.comfyui";
const std::string kWhisper = "com.example.whisper";

// Rank 0 has a name; rank 1 is known by its serial number.
const std::vector<Device> kPair = {Device{.SerialNumber = "SN-A", .Name = "Thor-01"}, Device{.SerialNumber = "SN-B"}};

// A device's report as classifyConflicts writes it: own services first,
// then protected ones.
ConflictReport running(Strings own = {}, Strings protectedIDs = {}) {
  ConflictReport r;
  for (const auto& id : own) {
    r.StopServiceIDs.push_back(id);
    // Assigned, not appended: two own services on one device still give a single reason, and the
    // reason names no service.
    r.Reasons = {"检测到本项目已有模型服务"};
  }
  for (const auto& id : protectedIDs) {
    r.ProtectedIDs.push_back(id);
    // Protected services get one reason each, with the id in the text, so two of them on a device
    // give two block reasons.
    r.BlockReasons.push_back("检测到受保护的模型服务：" + id);
  }
  return r;
}

// Takes whole GiB and leaves the VRAM figures at their defaults. Zero and negative values pass
// through unchanged, which the rows for unreported and negative memory rely on.
HostDeviceResources memory(std::int64_t totalGiB, std::int64_t availableGiB) {
  return {.MemoryTotalBytes = totalGiB * kGiB, .MemoryAvailableBytes = availableGiB * kGiB};
}
// Both figures lie above the 116.0 GiB that the refusal texts name, so a device with these figures
// never causes a shortfall.
const HostDeviceResources kRoomy = memory(128, 120);

// Both blocked and open to confirmation: the caller may ask again with the ids listed here. The
// same reasons go into both lists, and the ids must be given sorted, since the policy's answer is
// compared as a whole.
AdmissionAnswer protectedBlock(std::string_view error, Strings reasons, Strings ids) {
  AdmissionAnswer a;
  a.Blocked = true;
  a.RequiresConfirmation = true;
  a.Error = std::string(error);
  a.BlockReasons = reasons;
  a.Reasons = reasons;
  a.ProtectedProcessIDs = ids;
  return a;
}
// Leaves Blocked unset instead of false, a difference that shows in the encoded answer. The error
// is optional because create asks about own services without one, while start supplies a text.
AdmissionAnswer ownConfirmation(std::optional<std::string> error, Strings reasons) {
  AdmissionAnswer a;
  a.RequiresConfirmation = true;
  a.Error = std::move(error);
  a.Reasons = reasons;
  return a;
}
AdmissionAnswer blocked(std::string error, std::optional<Strings> reasons = std::nullopt) {
  AdmissionAnswer a;
  a.Blocked = true;
  a.Error = std::move(error);
  // With reasons, RequiresConfirmation is an explicit false; without them it stays untouched along
  // with both lists. A free-memory refusal takes the first form, a total-memory refusal the
  // second.
  if (reasons) {
    a.RequiresConfirmation = false;
    a.BlockReasons = reasons;
    a.Reasons = reasons;
  }
  return a;
}
ConflictDecision proceed(bool selectiveStop, Serials freed = {}) { return {std::nullopt, selectiveStop, freed}; }
// A decision that carries an answer asks for no selective stop and frees no device, whatever the
// request confirmed.
ConflictDecision answer(AdmissionAnswer a) { return {std::move(a), false, {}}; }

// The expected texts are written out here, so a change of wording in the policy fails the tests.
// Create and start differ only in their last words.
const std::string kCreateBlock = "检测到受保护的模型服务；请确认停止后再部署。";
const std::string kStartBlock = "检测到受保护的模型服务；请确认停止后再启动。";
const std::string kStartOwn = "检测到当前模型服务；请确认停止后再启动。";
// Heads the refusal for free memory, whose reasons then list each short device. A total shortfall
// puts its details in the error itself.
const std::string kMemoryBlock = "Obrin可用内存不足，无法启动模型服务。";

// Each row is decided as its action decides: the conflicts first; then,
// for a start that they let proceed, the memory of the devices in rank
// order. Create never looks at memory.
struct Case {
  // Rows fill these fields by position, so a new field belongs at the end or every row must
  // change. Trailing fields left out of a row take their defaults.
  const char* name;
  // Must stay a reference: the loop compares its address with kStartAdmission, and a copy would
  // make every row skip the memory step.
  const AdmissionRules& rules;
  // a is the report of SN-A, b that of SN-B.
  ConflictReport a, b;
  std::map<std::string, HostDeviceResources> figures;  // by serial; a missing one cannot be read
  Confirmation request;
  ConflictDecision conflicts;
  // Empty when memory admits the start. This and memoryRead are compared only for start rows whose
  // conflicts let them proceed.
  std::optional<AdmissionAnswer> memoryAnswer;
  Strings memoryRead;  // the devices whose figures were asked for, in order
};

// Protected services are settled before own ones: with both unconfirmed, only the protected block
// is returned. The confirmed ids, trimmed and without blanks, must equal the running set, so
// naming one too many fails like naming one too few. Start sorts its reasons by text, putting SN-B
// before Thor-01, while create keeps device order.
TEST(Admission, DecidesFromTheConflictsTheFiguresAndTheRequest) {
  // The flags that set selective stop differ by action: with nothing running, stopExisting alone
  // sets it for start but not for create, and stopProtected alone does the reverse.
  const std::vector<Case> cases = {
      {"nothing runs: proceed", kStartAdmission, {}, {}, {{"SN-A", kRoomy}, {"SN-B", kRoomy}}, {},
       proceed(false), std::nullopt, {"SN-A", "SN-B"}},
      {"create: protected service unconfirmed", kCreateAdmission, {}, running({}, {kComfy}), {}, {},
       answer(protectedBlock(kCreateBlock, {"SN-B：检测到受保护的模型服务：" + kComfy}, {kComfy}))},
      {"create: block reasons keep device order", kCreateAdmission, running({}, {kWhisper}),
       running({kOwn}, {kComfy}), {}, {},
       answer(protectedBlock(kCreateBlock,
                             {"Thor-01：检测到受保护的模型服务：" + kWhisper, "SN-B：检测到受保护的模型服务：" + kComfy},
                             {kComfy, kWhisper}))},
      {"start: block reasons made unique and sorted", kStartAdmission, running({}, {kWhisper}),
       running({kOwn}, {kComfy}), {}, {},
       answer(protectedBlock(kStartBlock,
                             {"SN-B：检测到受保护的模型服务：" + kComfy, "Thor-01：检测到受保护的模型服务：" + kWhisper},
                             {kComfy, kWhisper}))},
      {"confirmation names one of the two that run", kStartAdmission, running({}, {kWhisper}),
       running({}, {kComfy}), {}, {.stopProtected = true, .protectedIDs = {kComfy}},
       answer(protectedBlock(kStartBlock,
                             {"SN-B：检测到受保护的模型服务：" + kComfy, "Thor-01：检测到受保护的模型服务：" + kWhisper},
                             {kComfy, kWhisper}))},
      {"confirmation names one that no longer runs", kCreateAdmission, {}, running({}, {kComfy}), {},
       {.stopProtected = true, .protectedIDs = {kComfy, kWhisper}},
       answer(protectedBlock(kCreateBlock, {"SN-B：检测到受保护的模型服务：" + kComfy}, {kComfy}))},
      {"protected services named without stopProtected", kStartAdmission, running({}, {kComfy}), {}, {},
       {.protectedIDs = {kComfy}},
       answer(protectedBlock(kStartBlock, {"Thor-01：检测到受保护的模型服务：" + kComfy}, {kComfy}))},
      {"create: own service unconfirmed asks without an error", kCreateAdmission, running({kOwn, kDebug}), {}, {},
       {}, answer(ownConfirmation(std::nullopt, {"Thor-01：检测到本项目已有模型服务"}))},
      {"start: own service unconfirmed asks with its error", kStartAdmission, running({kOwn}), running({kDebug}),
       {}, {}, answer(ownConfirmation(kStartOwn, {"SN-B：检测到本项目已有模型服务", "Thor-01：检测到本项目已有模型服务"}))},
      {"create: own services confirmed: selective stop, device freed", kCreateAdmission, {}, running({kOwn}), {},
       {.stopExisting = true}, proceed(true, {"SN-B"})},
      {"create: stopExisting with nothing of ours running: no selective stop", kCreateAdmission, {}, {}, {},
       {.stopExisting = true}, proceed(false)},
      {"start: stopExisting alone asks for selective stop", kStartAdmission, {}, {},
       {{"SN-A", kRoomy}, {"SN-B", kRoomy}}, {.stopExisting = true}, proceed(true), std::nullopt, {"SN-A", "SN-B"}},
      {"create: stopProtected alone asks for selective stop", kCreateAdmission, {}, {}, {}, {.stopProtected = true},
       proceed(true)},
      {"start: stopProtected with nothing protected running: no selective stop", kStartAdmission, {}, {},
       {{"SN-A", kRoomy}, {"SN-B", kRoomy}}, {.stopProtected = true}, proceed(false), std::nullopt,
       {"SN-A", "SN-B"}},
      {"exact confirmation, ids trimmed: the freed device is exempt from free memory", kStartAdmission,
       running({}, {kComfy}), {}, {{"SN-A", memory(128, 20)}, {"SN-B", kRoomy}},
       {.stopProtected = true, .protectedIDs = {" " + kComfy + " ", ""}}, proceed(true, {"SN-A"}), std::nullopt,
       {"SN-A", "SN-B"}},
      {"free memory short on a device that keeps its services", kStartAdmission, {}, {},
       {{"SN-A", memory(128, 98)}, {"SN-B", memory(128, -1)}}, {}, proceed(false),
       blocked(kMemoryBlock, Strings{"SN-B 可用内存不足：需要至少 116.0 GiB，当前 0 bytes",
                                     "Thor-01 可用内存不足：需要至少 116.0 GiB，当前 98.0 GiB"}),
       {"SN-A", "SN-B"}},
      {"total too small blocks at once and reads no further", kStartAdmission, {}, {},
       {{"SN-A", memory(64, 60)}, {"SN-B", kRoomy}}, {}, proceed(false),
       blocked("Obrin Thor-01 总内存不足：需要至少 116.0 GiB，实际 64.0 GiB"), {"SN-A"}},
      {"the larger of memory and VRAM counts", kStartAdmission, {}, {},
       {{"SN-A", {.MemoryTotalBytes = 64 * kGiB, .MemoryAvailableBytes = 8 * kGiB, .VRAMTotalBytes = 128 * kGiB,
                  .VRAMAvailableBytes = 120 * kGiB}}},
       {}, proceed(false), std::nullopt, {"SN-A", "SN-B"}},
      {"unreported or unreadable figures pass", kStartAdmission, {}, {}, {{"SN-A", memory(0, 0)}}, {},
       proceed(false), std::nullopt, {"SN-A", "SN-B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SN-B has no name, so its serial number doubles as its label. Labels appear in the texts,
    // serials in the freed set; both must agree with kPair, which the memory step uses.
    const std::vector<DeviceConflicts> conflicts = {{"Thor-01", "SN-A", c.a}, {"SN-B", "SN-B", c.b}};
    const ConflictDecision decision = admitConflicts(conflicts, c.request, c.rules);
    EXPECT_EQ(decision, c.conflicts);
    if (decision.answer || &c.rules != &kStartAdmission) continue;
    Strings read;
    auto reader = [&](const Device& d) -> Result<HostDeviceResources> {
      read.push_back(d.SerialNumber);
      auto it = c.figures.find(d.SerialNumber);
      // A serial without figures becomes a read error, which admits the device just as a reported
      // total of zero does.
      if (it == c.figures.end()) return std::unexpected(Error("unreadable"));
      return it->second;
    };
    // Passes on the freed set from the actual decision, joining the two steps. With 20 of 128 GiB
    // available, SN-A passes only because its confirmed stop put it in that set; its total is
    // still checked.
    EXPECT_EQ(admitMemory(kPair, reader, decision.freed), c.memoryAnswer);
    // Shows where reading stopped: a total of 64 GiB on SN-A ends it before SN-B, whereas short
    // free memory is gathered from both devices.
    EXPECT_EQ(read, c.memoryRead);
  }
}

TEST(Admission, AnswersWriteTheMembersSetInAscendingKeyOrder) {
  AdmissionAnswer a = protectedBlock(kCreateBlock, {"r"}, {"x"});
  a.SerialNumbers = Strings{"SN-A", "SN-B"};
  // Keys follow byte order, so blockReasons precedes blocked: a capital R sorts before a small e.
  EXPECT_EQ(json::encode(a),
            R"({"blockReasons":["r"],"blocked":true,"error":"检测到受保护的模型服务；请确认停止后再部署。",)"
            R"("protectedProcessIds":["x"],"reasons":["r"],"requiresConfirmation":true,"serialNumbers":["SN-A","SN-B"]})");
  // Members never set are left out altogether, not written as null or false; here that drops
  // blocked and error.
  EXPECT_EQ(json::encode(ownConfirmation(std::nullopt, {"r"})), R"({"reasons":["r"],"requiresConfirmation":true})");
}

// A worker checks each device again before it stops what was confirmed.
TEST(Admission, WorkerRecheckStopsExactlyWhatWasConfirmed) {
  struct Row {
    const char* name;
    const RecheckRules& rules;
    ConflictReport report;
    Confirmation confirmed;
    // Either the ids to stop, sorted across own and protected services, or the refusal text.
    // Reported as kOwn then kDebug, they are expected as kDebug then kOwn.
    std::expected<Strings, std::string> want;
  };
  const std::vector<Row> rows = {
      {"nothing runs", kDeployRecheck, {}, {}, Strings{}},
      {"own services stay without stopExisting", kDeployRecheck, running({kOwn}), {}, Strings{}},
      {"own services confirmed", kStartRecheck, running({kOwn, kDebug}), {.stopExisting = true},
       Strings{kDebug, kOwn}},
      {"protected without stopProtected", kDeployRecheck, running({}, {kComfy}), {.protectedIDs = {kComfy}},
       std::unexpected("检测到未确认的受保护模型服务")},
      {"protected new since the deploy confirmation", kDeployRecheck, running({}, {kComfy, kWhisper}),
       {.stopProtected = true, .protectedIDs = {kComfy}}, std::unexpected("检测到部署确认后新增的受保护模型服务")},
      {"protected new since the start confirmation", kStartRecheck, running({}, {kWhisper}),
       {.stopProtected = true, .protectedIDs = {kComfy}}, std::unexpected("检测到启动确认后新增的受保护模型服务")},
      {"confirmed protected and own, ids trimmed", kStartRecheck, running({kOwn}, {kComfy}),
       {.stopExisting = true, .stopProtected = true, .protectedIDs = {" " + kComfy, kWhisper}},
       Strings{kComfy, kOwn}},
      {"confirmed protected only: own services keep running", kDeployRecheck, running({kOwn}, {kComfy}),
       {.stopProtected = true, .protectedIDs = {kComfy}}, Strings{kComfy}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Looser than admission about ids: a confirmed service that has since ended is ignored, so
    // confirming kComfy and kWhisper with only kComfy running succeeds. A running protected
    // service outside the confirmed ids still refuses the whole stop.
    EXPECT_EQ(recheckConflicts(r.report, r.confirmed, r.rules), r.want);
  }
}

// The workers' memory rules: the first device that falls short, with the
// device's label in the text.
TEST(Admission, WorkerMemoryRulesNameTheFirstDeviceShort) {
  struct Row {
    const char* name;
    std::map<std::string, HostDeviceResources> figures;
    // The two rules are judged independently: 100 GiB both total and available yields a text from
    // each.
    std::optional<std::string> total, available;
  };
  const std::vector<Row> rows = {
      {"both roomy", {{"SN-A", kRoomy}, {"SN-B", kRoomy}}, std::nullopt, std::nullopt},
      {"unreadable and unreported pass", {{"SN-B", memory(0, 0)}}, std::nullopt, std::nullopt},
      {"total short on rank 1", {{"SN-A", kRoomy}, {"SN-B", memory(100, 100)}},
       "Obrin SN-B 总内存不足：需要至少 116.0 GiB，实际 100.0 GiB",
       "Obrin SN-B 可用内存不足：需要至少 116.0 GiB，当前 100.0 GiB"},
      {"available short on both: the first", {{"SN-A", memory(128, 10)}, {"SN-B", memory(128, 2)}}, std::nullopt,
       "Obrin Thor-01 可用内存不足：需要至少 116.0 GiB，当前 10.0 GiB"},
      {"negative available shown as nothing", {{"SN-A", memory(128, -3)}}, std::nullopt,
       "Obrin Thor-01 可用内存不足：需要至少 116.0 GiB，当前 0 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto reader = [&](const Device& d) -> Result<HostDeviceResources> {
      auto it = r.figures.find(d.SerialNumber);
      if (it == r.figures.end()) return std::unexpected(Error("unreadable"));
      return it->second;
    };
    EXPECT_EQ(totalMemoryShortfall(kPair, reader), r.total);
    // Takes no freed set, so no device is exempt here. Rank order picks the device, not the size
    // of the gap: with 10 and 2 GiB available, the text names Thor-01. A negative figure counts as
    // short and is shown as 0 bytes.
    EXPECT_EQ(availableMemoryShortfall(kPair, reader), r.available);
  }
}

}  // namespace
}  // namespace vz
