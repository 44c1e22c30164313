// The fixed content of the package descriptor: the model's figures, the one
// run mode, the supported devices and the capability switches the front end
// may rely on. The descriptor itself, which adds the runtime artifacts, is
// assembled in artifacts/package_descriptor.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vz {

struct ModelDescriptor {
  std::string Name;
  std::int64_t ContextLength = 0;
  std::int64_t MinContextLength = 0;      // omitted when 0
  std::int64_t MaxContextLength = 0;      // omitted when 0
  std::int64_t SafeReserveBytes = 0;      // omitted when 0; memory to leave free on each device
  std::int64_t EstimatedMemoryBytes = 0;  // omitted when 0; per device
  std::int64_t MaxConcurrency = 0;        // omitted when 0
  std::int64_t RequiredDevices = 0;       // omitted when 0
  std::string NetworkDrivePath;           // omitted when empty
  bool ReuseAcrossDevices = false;
};
void toJSON(json::Writer& w, const ModelDescriptor& m);

struct ModeDescriptor {
  std::string ID;
  std::string Title;
  std::int64_t MaxNumSeqs = 0;
  std::string Description;
  std::vector<std::string> Pros;  // omitted when empty
  std::vector<std::string> Cons;  // omitted when empty
  std::string Image;              // omitted when empty
};
void toJSON(json::Writer& w, const ModeDescriptor& m);

// Belongs to the descriptor format; this package sends none.
struct ParameterDescriptor {
  std::string ID;
  std::string Label;
  std::string Type;
  std::string Unit;  // omitted when empty
  // Any JSON value each, omitted when absent.
  std::optional<json::Any> Default;
  std::optional<json::Any> Min;
  std::optional<json::Any> Max;
  std::optional<json::Any> Step;
  std::string Description;  // omitted when empty
  bool Fixed = false;       // omitted when false
};
void toJSON(json::Writer& w, const ParameterDescriptor& p);

// Belongs to the descriptor format; this package sends none.
struct HighlightDescriptor {
  std::string Label;
  std::string Value;
  std::string Description;  // omitted when empty
};
void toJSON(json::Writer& w, const HighlightDescriptor& h);

// The model as the descriptor shows it: the display name, the context
// limits, the memory figures per device and the network-drive folder.
ModelDescriptor packageModel();

// The one run mode, "custom".
ModeDescriptor packageMode();

// "NVIDIA Jetson AGX Thor", "Thor".
std::vector<std::string> packageSupportedDevices();

// All 19 capability switches. "runtimeCache" is true when warm caches are
// listed for both ranks.
std::map<std::string, bool> packageCapabilities(bool runtimeCache);

}  // namespace vz
