// The admission policy: whether a deployment may go onto its two devices as
// the caller asked, given what runs there and how much memory they have.
// The create and start actions ask it before they accept a request (proceed,
// ask the caller to confirm, or block, and whether the Host must support the
// selective stop first); the workers ask it again, device by device, for the
// services to stop before they touch the pair.
//
// Pure: nothing here calls the Host, takes a lock or reads the clock. The
// callers read the conflicts and the memory figures and do what the decision
// says. What the callers differ in is given as rules with each call.
#pragma once

#include <tuple>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host/devices.h"
#include "host/host_messages.h"
#include "host/process_status.h"

namespace vz {

// What the caller agreed to stop: this package's own model services, and
// the protected services named by their ids.
struct Confirmation {
  bool stopExisting = false;
  bool stopProtected = false;
  std::vector<std::string> protectedIDs;
};
// The confirmation a request carries, or a record's copy of it.
template <class T>
Confirmation confirmationOf(const T& source) {
  return {source.StopExisting, source.StopProtected, source.ProtectedProcessIDs};
}

// One device's running services, as classifyConflicts sorted them.
struct DeviceConflicts {
  std::string label;  // the device's NameOrSerial
  std::string serial;
  ConflictReport report;
};

// The answer given instead of proceeding: a confirmation to ask for, or a
// block. Members are present exactly when set.
struct AdmissionAnswer {
  std::optional<std::vector<std::string>> BlockReasons;
  std::optional<bool> Blocked;
  std::optional<std::string> Error;
  std::optional<std::vector<std::string>> ProtectedProcessIDs;
  std::optional<std::vector<std::string>> Reasons;
  std::optional<bool> RequiresConfirmation;
  std::optional<std::vector<std::string>> SerialNumbers;

  bool operator==(const AdmissionAnswer&) const = default;
};

// When a request that proceeds needs the Host's selective stop.
enum class SelectiveStopWhen {
  // stopProtected is set, or own services run and stopExisting is set.
  protectedConfirmedOrOwnStopped,
  // stopExisting is set, or protected services run and stopProtected is set.
  ownConfirmedOrProtectedStopped,
};

// What the create and start actions differ in.
struct AdmissionRules {
  std::string_view protectedError;  // the block's error for unconfirmed protected services
  std::string_view ownError;        // the confirmation's error for own services; empty: no error member
  bool uniqueReasons;               // reason lists made unique, else kept in device order
  SelectiveStopWhen selectiveStop;
  // A device whose status cannot be read: its error wrapped in
  // "检查Obrin <label> 上的冲突服务失败", else the Host's error as it is.
  bool nameDeviceInReadFailure;
};
inline constexpr AdmissionRules kCreateAdmission{"检测到受保护的模型服务；请确认停止后再部署。", "", false,
                                                 SelectiveStopWhen::protectedConfirmedOrOwnStopped, false};
inline constexpr AdmissionRules kStartAdmission{"检测到受保护的模型服务；请确认停止后再启动。",
                                                "检测到当前模型服务；请确认停止后再启动。", true,
                                                SelectiveStopWhen::ownConfirmedOrProtectedStopped, true};

// The decision on what runs on the pair.
struct ConflictDecision {
  // Set when the request does not proceed: the block for protected services
  // not confirmed exactly (the confirmed ids must be the protected ids found
  // now), else the confirmation for own services without stopExisting.
  std::optional<AdmissionAnswer> answer;
  // Proceeding: the Host must support the selective stop first.
  bool selectiveStop = false;
  // Proceeding: the devices whose services will be stopped.
  std::set<std::string, std::less<>> freed;

  bool operator==(const ConflictDecision&) const = default;
};
ConflictDecision admitConflicts(const std::vector<DeviceConflicts>& devices, const Confirmation& request,
                                const AdmissionRules& rules);

// One device's memory figures, or why they cannot be read; such a device
// passes every memory rule. A device's total and available memory are the
// larger of its memory and VRAM figures. Devices are read in rank order,
// and no further once a rule has decided.
using MemoryReader = std::function<Result<HostDeviceResources>(const Device&)>;

// Every device that reports a total needs 116 GiB of it: "Obrin <label>
// 总内存不足：需要至少 <116 GiB>，实际 <total>" for the first that falls short.
std::optional<std::string> totalMemoryShortfall(const std::vector<Device>& devices, const MemoryReader& read);
// Every device that reports a total needs 116 GiB available: "Obrin <label>
// 可用内存不足：需要至少 <116 GiB>，当前 <available>" (a negative amount shown
// as 0) for the first that falls short.
std::optional<std::string> availableMemoryShortfall(const std::vector<Device>& devices, const MemoryReader& read);
// The start's decision on memory: a block for the first device whose total
// falls short; else a block listing the devices short of available memory,
// the freed ones exempt (stopping their services frees memory, and the
// worker checks again after the stop); else nothing.
std::optional<AdmissionAnswer> admitMemory(const std::vector<Device>& devices, const MemoryReader& read,
                                           const std::set<std::string, std::less<>>& freed);

// What the two workers' re-checks differ in.
struct RecheckRules {
  std::string_view newProtectedError;  // a protected service missing from the confirmation
  bool selectiveStopBeforeEachStop;
};
inline constexpr RecheckRules kDeployRecheck{"检测到部署确认后新增的受保护模型服务", false};
inline constexpr RecheckRules kStartRecheck{"检测到启动确认后新增的受保护模型服务", true};

// A worker's re-check of one device against what the user confirmed: the
// services to stop there (own ones only with stopExisting, every protected
// one; unique, empty when none), or the text that fails the worker.
std::expected<std::vector<std::string>, std::string> recheckConflicts(const ConflictReport& report,
                                                                      const Confirmation& confirmed,
                                                                      const RecheckRules& rules);

// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<AdmissionAnswer> {
  static constexpr std::string_view typeName = "AdmissionAnswer";
  static constexpr auto list = std::tuple{
      json::nullableOmitted("blockReasons", &AdmissionAnswer::BlockReasons),
      json::nullableOmitted("blocked", &AdmissionAnswer::Blocked),
      json::nullableOmitted("error", &AdmissionAnswer::Error),
      json::nullableOmitted("protectedProcessIds", &AdmissionAnswer::ProtectedProcessIDs),
      json::nullableOmitted("reasons", &AdmissionAnswer::Reasons),
      json::nullableOmitted("requiresConfirmation", &AdmissionAnswer::RequiresConfirmation),
      json::nullableOmitted("serialNumbers", &AdmissionAnswer::SerialNumbers)};
};

}  // namespace vz
