// The package descriptor: what this package offers before any device is
// chosen — protocol versions, identity, the model's figures, the supported
// devices, the capability switches, the artifacts with their download
// addresses and digests, and the one run mode.
//
// It depends only on data built into the program and on the operator's
// runtime settings (the image's overrides, the cache switch): no Host call,
// no file.
#pragma once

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
void toJSON(json::Writer& w, const Descriptor& d);

// The descriptor for the operator's runtime settings. Errors: "runtime
// image metadata is invalid: <cause>" and "runtime cache metadata is
// invalid: <cause>".
Result<Descriptor> packageDescriptor(const RuntimeSettings& runtime);

}  // namespace vz
