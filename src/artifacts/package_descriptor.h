// The package descriptor: what this package offers before any device is
// chosen — protocol versions, identity, the model's figures, the supported
// devices, the capability switches, the artifacts with their download
// addresses and digests, and the one run mode.
//
// It depends only on data built into the program and on the operator's
// runtime settings (the image's overrides, the cache switch): no Host call,
// no file.
#pragma once

#include <tuple>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host_messages.h"
#include "artifacts/runtime_cache.h"
#include "artifacts/runtime_image.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/descriptor_content.h"

namespace vz {

struct Descriptor {
  std::string ProtocolVersion;
  std::string MinHostProtocolVersion;
  std::string Package;
  std::string Name;
  ModelDescriptor Model;
  std::vector<ParameterDescriptor> Parameters;  // omitted when empty
  std::vector<HighlightDescriptor> Highlights;  // omitted when empty
  std::vector<std::string> SupportedDevices;
  std::map<std::string, bool> Capabilities;
  std::map<std::string, ArtifactGroup> Artifacts;
  std::optional<RuntimeImageDescriptor> RuntimeImage;  // omitted when absent
  std::optional<RuntimeCacheDescriptor> RuntimeCache;  // omitted when absent; the rank-0 cache
  std::vector<RuntimeCacheDescriptor> RuntimeCaches;   // omitted when empty; rank 0 first
  std::vector<ModeDescriptor> Modes;
};

// The descriptor for the operator's runtime settings. Errors: "runtime
// image metadata is invalid: <cause>" and "runtime cache metadata is
// invalid: <cause>".
Result<Descriptor> packageDescriptor(const RuntimeSettings& runtime);

// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<Descriptor> {
  static constexpr std::string_view typeName = "Descriptor";
  static constexpr auto list = std::tuple{
      json::member("protocolVersion", &Descriptor::ProtocolVersion),
      json::member("minHostProtocolVersion", &Descriptor::MinHostProtocolVersion),
      json::member("package", &Descriptor::Package),
      json::member("name", &Descriptor::Name),
      json::member("model", &Descriptor::Model),
      json::memberOmitEmpty("parameters", &Descriptor::Parameters),
      json::memberOmitEmpty("highlights", &Descriptor::Highlights),
      json::member("supportedDevices", &Descriptor::SupportedDevices),
      json::member("capabilities", &Descriptor::Capabilities),
      json::member("artifacts", &Descriptor::Artifacts),
      json::nullableOmitted("runtimeImage", &Descriptor::RuntimeImage),
      json::nullableOmitted("runtimeCache", &Descriptor::RuntimeCache),
      json::memberOmitEmpty("runtimeCaches", &Descriptor::RuntimeCaches),
      json::member("modes", &Descriptor::Modes)};
};

}  // namespace vz
