// The fixed content of the package descriptor: the model's figures, the one
// run mode, the supported devices and the capability switches the front end
// may rely on. The descriptor itself, which adds the runtime artifacts, is
// assembled in artifacts/package_descriptor.h.
#pragma once

#include <tuple>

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

struct ModeDescriptor {
  std::string ID;
  std::string Title;
  std::int64_t MaxNumSeqs = 0;
  std::string Description;
  std::vector<std::string> Pros;  // omitted when empty
  std::vector<std::string> Cons;  // omitted when empty
  std::string Image;              // omitted when empty
};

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

// Belongs to the descriptor format; this package sends none.
struct HighlightDescriptor {
  std::string Label;
  std::string Value;
  std::string Description;  // omitted when empty
};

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

// The JSON form of the types above: their members in declared order.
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

}  // namespace vz
