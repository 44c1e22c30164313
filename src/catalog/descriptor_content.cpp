#include "catalog/descriptor_content.h"

#include "product/product.h"
#include "catalog/settings.h"

namespace vz {

namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

void optionalAny(json::Writer& w, std::string_view name, const std::optional<json::Any>& v) {
  if (v) w.member(name, *v);
}

}  // namespace

void toJSON(json::Writer& w, const ModelDescriptor& m) {
  w.beginObject()
      .member("name", m.Name)
      .member("contextLength", m.ContextLength)
      .memberOmitEmpty("minContextLength", m.MinContextLength)
      .memberOmitEmpty("maxContextLength", m.MaxContextLength)
      .memberOmitEmpty("safeReserveBytes", m.SafeReserveBytes)
      .memberOmitEmpty("estimatedMemoryBytes", m.EstimatedMemoryBytes)
      .memberOmitEmpty("maxConcurrency", m.MaxConcurrency)
      .memberOmitEmpty("requiredDevices", m.RequiredDevices)
      .memberOmitEmpty("networkDrivePath", m.NetworkDrivePath)
      .member("reuseAcrossDevices", m.ReuseAcrossDevices)
      .endObject();
}

void toJSON(json::Writer& w, const ModeDescriptor& m) {
  w.beginObject()
      .member("id", m.ID)
      .member("title", m.Title)
      .member("maxNumSeqs", m.MaxNumSeqs)
      .member("description", m.Description)
      .memberOmitEmpty("pros", m.Pros)
      .memberOmitEmpty("cons", m.Cons)
      .memberOmitEmpty("image", m.Image)
      .endObject();
}

void toJSON(json::Writer& w, const ParameterDescriptor& p) {
  w.beginObject().member("id", p.ID).member("label", p.Label).member("type", p.Type).memberOmitEmpty("unit", p.Unit);
  optionalAny(w, "default", p.Default);
  optionalAny(w, "min", p.Min);
  optionalAny(w, "max", p.Max);
  optionalAny(w, "step", p.Step);
  w.memberOmitEmpty("description", p.Description).memberOmitEmpty("fixed", p.Fixed).endObject();
}

void toJSON(json::Writer& w, const HighlightDescriptor& h) {
  w.beginObject()
      .member("label", h.Label)
      .member("value", h.Value)
      .memberOmitEmpty("description", h.Description)
      .endObject();
}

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
