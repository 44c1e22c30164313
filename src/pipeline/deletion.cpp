// What a deletion removes from the devices: which devices may hold the
// deployment's files, and the removal of the model service from one of
// them. The deletion itself is an action (actions.cpp).
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "pipeline/pipeline.h"

namespace vz {

bool isMissingServiceDirectoryError(std::string_view text) {
  const std::string lower = toLowerASCII(text);
  return lower.find("service directory not found") != std::string::npos ||
         lower.find("service direcory not found") != std::string::npos;
}

bool stageMayContainDeviceResources(std::string_view stage) {
  static constexpr std::string_view kStages[] = {
      "ready",        "failed",       "loading",      "pulling",         "waiting",
      "starting",     "completed",    "deploying",    "preparing",       "health_check",
      "transferring", "initializing_kv", "loading_weights", "compiling_kernels"};
  const std::string s = toLowerASCII(trimSpace(stage));
  return std::find(std::begin(kStages), std::end(kStages), s) != std::end(kStages);
}

std::vector<std::string> cleanupTargetsForRecord(const StatusWord& status, const StageWord& stage,
                                                 const DeploymentRecord& r) {
  if (!r.CleanupPendingSerialNumbers.empty()) return r.CleanupPendingSerialNumbers;
  if (!r.ServiceSerialNumbers.empty()) return r.ServiceSerialNumbers;
  if (isTerminal(status) || stageMayContainDeviceResources(stage.text())) return recordSerialNumbers(r);
  return {};
}

Status Pipeline::deleteService(const Context& ctx, std::string_view serial, std::string_view userID) {
  auto deleted = host_.deleteService(ctx, serial, userID);
  if (deleted || isMissingServiceDirectoryError(deleted.error().text())) return {};
  return deleted;
}

}  // namespace vz
