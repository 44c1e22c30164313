#include "catalog/descriptor_content.h"

#include <tuple>

#include "product/product.h"
#include "catalog/settings.h"

namespace vz {

namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

}  // namespace

template <>
struct json::Fields<ModelDescriptor> {
  static constexpr std::string_view typeName = "ModelDescriptor";
  static constexpr auto list = std::tuple{
      json::member("name", &ModelDescriptor::Name),
      json::member("contextLength", &ModelDescriptor::ContextLength),
      json::memberOmitEmpty("minContextLength", &ModelDescriptor::MinContextLength),
      json::memberOmitEmpty("maxContextLength", &ModelDescriptor::MaxContextLength),
      json::memberOmitEmpty("safeReserveBytes", &ModelDescriptor::SafeReserveBytes),
      json::memberOmitEmpty("estimatedMemoryBytes", &ModelDescriptor::EstimatedMemoryBytes),
      json::memberOmitEmpty("maxConcurrency", &ModelDescriptor::MaxConcurrency),
      json::memberOmitEmpty("requiredDevices", &ModelDescriptor::RequiredDevices),
      json::memberOmitEmpty("networkDrivePath", &ModelDescriptor::NetworkDrivePath),
      json::member("reuseAcrossDevices", &ModelDescriptor::ReuseAcrossDevices)};
};

template <>
struct json::Fields<ModeDescriptor> {
  static constexpr std::string_view typeName = "ModeDescriptor";
  static constexpr auto list = std::tuple{
      json::member("id", &ModeDescriptor::ID),
      json::member("title", &ModeDescriptor::Title),
      json::member("maxNumSeqs", &ModeDescriptor::MaxNumSeqs),
      json::member("description", &ModeDescriptor::Description),
      json::memberOmitEmpty("pros", &ModeDescriptor::Pros),
      json::memberOmitEmpty("cons", &ModeDescriptor::Cons),
      json::memberOmitEmpty("image", &ModeDescriptor::Image)};
};

template <>
struct json::Fields<ParameterDescriptor> {
  static constexpr std::string_view typeName = "ParameterDescriptor";
  static constexpr auto list = std::tuple{
      json::member("id", &ParameterDescriptor::ID),
      json::member("label", &ParameterDescriptor::Label),
      json::member("type", &ParameterDescriptor::Type),
      json::memberOmitEmpty("unit", &ParameterDescriptor::Unit),
      json::nullableOmitted("default", &ParameterDescriptor::Default),
      json::nullableOmitted("min", &ParameterDescriptor::Min),
      json::nullableOmitted("max", &ParameterDescriptor::Max),
      json::nullableOmitted("step", &ParameterDescriptor::Step),
      json::memberOmitEmpty("description", &ParameterDescriptor::Description),
      json::memberOmitEmpty("fixed", &ParameterDescriptor::Fixed)};
};

template <>
struct json::Fields<HighlightDescriptor> {
  static constexpr std::string_view typeName = "HighlightDescriptor";
  static constexpr auto list = std::tuple{
      json::member("label", &HighlightDescriptor::Label),
      json::member("value", &HighlightDescriptor::Value),
      json::memberOmitEmpty("description", &HighlightDescriptor::Description)};
};

void toJSON(json::Writer& w, const ModelDescriptor& m) { json::writeObject(w, m); }
void toJSON(json::Writer& w, const ModeDescriptor& m) { json::writeObject(w, m); }
void toJSON(json::Writer& w, const ParameterDescriptor& p) { json::writeObject(w, p); }
void toJSON(json::Writer& w, const HighlightDescriptor& h) { json::writeObject(w, h); }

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
  m.MaxNumSeqs = kFixedConcurrency;
  m.Description = "双机分布式运行，可按任务需要调整上下文长度。";
  return m;
}

std::vector<std::string> packageSupportedDevices() { return {"NVIDIA Jetson AGX Thor", "Thor"}; }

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
