/*
 * Builds the constant parts of the package descriptor afresh on each call, taking the concurrency
 * and context limits from the same constants validateSettings checks, so the advertised limits and
 * the enforced ones change together.
 */
#include "catalog/descriptor_content.h"

#include <tuple>

#include "product/product.h"
#include "catalog/settings.h"

namespace vz {

namespace {

// Must be 64-bit: the memory estimate below, 112 * 2^30 = 120259084288, does not fit in 32 bits.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

}  // namespace


ModelDescriptor packageModel() {
  ModelDescriptor m;
  m.Name = std::string(kDisplayName);
  m.ContextLength = kDefaultContextLength;
  m.MinContextLength = kMinContextLength;
  m.MaxContextLength = kMaxContextLength;
  m.SafeReserveBytes = 4 * kGiB;
  m.EstimatedMemoryBytes = 112 * kGiB;
  m.MaxConcurrency = kFixedConcurrency;
  m.RequiredDevices = 2;
  m.NetworkDrivePath = std::string(kNetworkDriveFolder);
  m.ReuseAcrossDevices = true;
  return m;
}

ModeDescriptor packageMode() {
  ModeDescriptor m;
  m.ID = std::string(kDeploymentMode);
  m.Title = "运行参数";
  // Pros, Cons and Image stay empty, so the JSON form leaves them out.
  m.MaxNumSeqs = kFixedConcurrency;
  m.Description = "双机分布式运行，可按任务需要调整上下文长度。";
  return m;
}

std::vector<std::string> packageSupportedDevices() { return {"NVIDIA Jetson AGX Thor", "Thor"}; }

// The flag changes only a value, not the set of keys: "runtimeCache" is still listed when false.
std::map<std::string, bool> packageCapabilities(bool runtimeCache) {
  return {
      {"cancelDeployment", true},     {"cleanDeviceInstall", true},   {"customConcurrency", false},
      {"customContextLength", true},  {"deleteArtifacts", true},      {"imagePreflight", true},
      {"modelResources", true},       {"multiMachine", true},         {"networkDriveReuse", true},
      {"parallelImageImport", true},  {"piAgentConfig", true},        {"prebuiltImages", true},
      {"preinstalledRuntime", false}, {"resourceSnapshot", true},     {"restartStopped", true},
      {"runtimeCache", runtimeCache}, {"selectiveProcessStop", true}, {"stopExistingConfirmation", true},
      {"unifiedProgress", true},
  };
}

}  // namespace vz
