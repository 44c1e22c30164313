/*
 * Decides whether a deployment may go onto its devices, from conflict reports and memory figures
 * that the callers hand in; no state is kept between calls. admitConflicts goes first: it either
 * answers the caller or yields the set of freed serials, which admitMemory then takes to excuse
 * those devices from the available-memory rule. The memory functions share one reader wrapper and
 * two threshold checks, so they agree on what counts as short. recheckConflicts applies the same
 * confirmation to a single device later on, with a looser match of the protected ids.
 */
#include "pipeline/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/lists.h"
#include "records/deployment_record.h"

namespace vz {

namespace {

constexpr std::string_view kUnconfirmedProtected = "检测到未确认的受保护模型服务";
constexpr std::string_view kAvailableMemoryBlock = "Obrin可用内存不足，无法启动模型服务。";

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

struct MemoryFigures {
  std::int64_t total = 0;
  std::int64_t available = 0;
};

// The device's figures, when they can be read.
std::optional<MemoryFigures> readFigures(const MemoryReader& read, const Device& d) {
  auto r = read(d);
  if (!r) return std::nullopt;
  // The larger figure wins, not the sum: 128 GiB of memory with 0 of VRAM gives 128 GiB.
  return MemoryFigures{std::max(r->MemoryTotalBytes, r->VRAMTotalBytes),
                       std::max(r->MemoryAvailableBytes, r->VRAMAvailableBytes)};
}

std::optional<std::string> totalShort(const Device& d, const MemoryFigures& m) {
  // A total of 0 or less counts as not reported and passes; exactly 116 GiB passes too.
  if (m.total <= 0 || m.total >= kMemoryRequirementBytes) return std::nullopt;
  return fmt::format("Obrin {} 总内存不足：需要至少 {}，实际 {}", d.NameOrSerial(), formatBytes(kMemoryRequirementBytes),
                     formatBytes(m.total));
}

// The memory reason, without the "Obrin " that a worker's error puts before it.
std::optional<std::string> availableShort(const Device& d, const MemoryFigures& m) {
  // The total decides whether the device reports at all, so an available amount of 0 is a shortage
  // only beside a positive total.
  if (m.total <= 0 || m.available >= kMemoryRequirementBytes) return std::nullopt;
  return fmt::format("{} 可用内存不足：需要至少 {}，当前 {}", d.NameOrSerial(), formatBytes(kMemoryRequirementBytes),
                     formatBytes(std::max<std::int64_t>(m.available, 0)));
}

}  // namespace

// Keys in ascending order, as for any map-shaped answer.

ConflictDecision admitConflicts(const std::vector<DeviceConflicts>& devices, const Confirmation& request,
                                const AdmissionRules& rules) {
  const auto confirmed = stringSet(request.protectedIDs);
  std::vector<std::string> ownReasons, protectedReasons, protectedIDs;
  std::set<std::string, std::less<>> freed;
  bool ownStopped = false, mismatch = false;
  for (const auto& d : devices) {
    const ConflictReport& report = d.report;
    append(ownReasons, prefixReasons(d.label, report.Reasons));
    append(protectedReasons, prefixReasons(d.label, report.BlockReasons));
    protectedIDs.insert(protectedIDs.end(), report.ProtectedIDs.begin(), report.ProtectedIDs.end());
    // Needs both the consent and something to stop: a device with nothing to stop is not freed,
    // and its available memory still counts in full.
    const bool stopsOwn = request.stopExisting && !report.StopServiceIDs.empty();
    const bool stopsProtected = request.stopProtected && !report.ProtectedIDs.empty();
    if (stopsOwn || stopsProtected) freed.insert(d.serial);
    ownStopped = ownStopped || stopsOwn;
    if (stopsProtected) {
      mismatch = mismatch || std::ranges::any_of(report.ProtectedIDs,
                                                 [&](const std::string& id) { return !confirmed.contains(id); });
    }
  }
  protectedIDs = unique(protectedIDs);
  if (request.stopProtected) {
    const auto running = stringSet(protectedIDs);
    // The confirmation covers the whole pair, so this direction can only be checked once the ids
    // of all devices are gathered. With p1 confirmed for one device and p2 for the other, a check
    // per device would wrongly report a mismatch.
    mismatch = mismatch || std::ranges::any_of(confirmed, [&](const std::string& id) { return !running.contains(id); });
  }
  if (rules.uniqueReasons) {
    protectedReasons = unique(protectedReasons);
    ownReasons = unique(ownReasons);
  }

  // Protected services are settled before own ones, so a request lacking both consents gets this
  // block first. A mismatch alone does not block: outdated confirmed ids are harmless when no
  // protected reason is left.
  if (!protectedReasons.empty() && (!request.stopProtected || mismatch)) {
    AdmissionAnswer a;
    a.Blocked = true;
    a.RequiresConfirmation = true;
    a.Error = std::string(rules.protectedError);
    // Copied here because the next line moves the list away.
    a.BlockReasons = protectedReasons;
    a.Reasons = std::move(protectedReasons);
    a.ProtectedProcessIDs = std::move(protectedIDs);
    return {std::move(a)};
  }
  if (!ownReasons.empty() && !request.stopExisting) {
    AdmissionAnswer a;
    a.RequiresConfirmation = true;
    if (!rules.ownError.empty()) a.Error = std::string(rules.ownError);
    a.Reasons = std::move(ownReasons);
    return {std::move(a)};
  }
  // The two rules differ on an idle pair: with only stopExisting set, the create rule gives false
  // and the start rule true.
  const bool selectiveStop = rules.selectiveStop == SelectiveStopWhen::protectedConfirmedOrOwnStopped
                                 ? request.stopProtected || ownStopped
                                 : request.stopExisting || (request.stopProtected && !protectedIDs.empty());
  return {std::nullopt, selectiveStop, std::move(freed)};
}

std::optional<std::string> totalMemoryShortfall(const std::vector<Device>& devices, const MemoryReader& read) {
  for (const auto& d : devices) {
    auto m = readFigures(read, d);
    if (!m) continue;
    if (auto text = totalShort(d, *m)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> availableMemoryShortfall(const std::vector<Device>& devices, const MemoryReader& read) {
  for (const auto& d : devices) {
    auto m = readFigures(read, d);
    if (!m) continue;
    if (auto reason = availableShort(d, *m)) return "Obrin " + *reason;
  }
  return std::nullopt;
}

std::optional<AdmissionAnswer> admitMemory(const std::vector<Device>& devices, const MemoryReader& read,
                                           const std::set<std::string, std::less<>>& freed) {
  std::vector<std::string> reasons;
  for (const auto& d : devices) {
    auto m = readFigures(read, d);
    if (!m) continue;
    // Returns at once and drops any available-memory reasons gathered so far. It stands before the
    // freed check because stopping services cannot raise a device's total.
    if (auto text = totalShort(d, *m)) {
      AdmissionAnswer a;
      a.Blocked = true;
      a.Error = std::move(*text);
      return a;
    }
    if (freed.contains(d.SerialNumber)) continue;
    if (auto reason = availableShort(d, *m)) reasons.push_back(std::move(*reason));
  }
  reasons = unique(reasons);
  if (reasons.empty()) return std::nullopt;
  AdmissionAnswer a;
  a.Blocked = true;
  // Set to false rather than left out, so the answer carries the member; the block for total
  // memory omits it.
  a.RequiresConfirmation = false;
  a.Error = std::string(kAvailableMemoryBlock);
  a.BlockReasons = reasons;
  a.Reasons = std::move(reasons);
  return a;
}

std::expected<std::vector<std::string>, std::string> recheckConflicts(const ConflictReport& report,
                                                                      const Confirmation& confirmed,
                                                                      const RecheckRules& rules) {
  std::vector<std::string> stop = confirmed.stopExisting ? report.StopServiceIDs : std::vector<std::string>{};
  if (!report.ProtectedIDs.empty()) {
    if (!confirmed.stopProtected) return std::unexpected(std::string(kUnconfirmedProtected));
    const auto ids = stringSet(confirmed.protectedIDs);
    // Only ids found now but never confirmed fail. With p1 and p2 confirmed, finding p1 alone
    // stops p1, while finding p1 and p3 is an error; admitConflicts would refuse both.
    for (const auto& id : report.ProtectedIDs) {
      if (!ids.contains(id)) return std::unexpected(std::string(rules.newProtectedError));
    }
    stop.insert(stop.end(), report.ProtectedIDs.begin(), report.ProtectedIDs.end());
  }
  return unique(stop);
}

}  // namespace vz
