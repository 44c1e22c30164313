// The runtime image descriptor: the metadata of the one archive that holds
// the model's container image (vLLM, tokenizer and weights). The Host
// downloads it from the artifact CDN to the network drive, then each device
// imports it. Every warm cache is bound to its SHA-256.
//
// There is one built-in descriptor; the operator may override each field
// at start-up. The result is validated before every use.
#pragma once

#include <tuple>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vz {

struct RuntimeImageDescriptor {
  std::string Name;  // archive file name, also on the network drive
  std::string URL;   // HTTPS download URL on the artifact CDN
  std::int64_t Size = 0;
  std::string SHA256;   // 64 hexadecimal digits
  std::string ImageID;  // "sha256:" + 64 hexadecimal digits; omitted when empty

  bool operator==(const RuntimeImageDescriptor&) const = default;
};

// The built-in values.
inline constexpr std::string_view kRuntimeImageArchiveName = "velkar-runtime-0.2.0-arm64.tar";
inline constexpr std::int64_t kRuntimeImageArchiveSize = 173359529984;
inline constexpr std::string_view kRuntimeImageSHA256 =
    "c75d00d60512ac0860f656037f0dfab5afe3679874a9be6098cdd19eb4bc9ccd";
inline constexpr std::string_view kRuntimeImageID =
    "sha256:5f58428abf193c54e2bcd5e826d99433067168345380fa9881d5b89200c12b30";

// The operator's overrides of the built-in descriptor, as set: each is
// trimmed of white space and used only when that leaves it non-empty, Size
// only when runtimeImageSize(Size) > 0.
struct RuntimeImageOverrides {
  std::string Name;
  std::string URL;
  std::string Size;
  std::string SHA256;
  std::string ImageID;
};

// The built-in descriptor with the overrides applied. Overridden values are
// not normalised.
RuntimeImageDescriptor runtimeImageDescriptor(const RuntimeImageOverrides& overrides = {});

// text trimmed and read as a base-10 signed 64-bit integer with an optional
// sign; 0 when it does not parse (empty included); a number beyond the
// range gives the nearest limit.
std::int64_t runtimeImageSize(std::string_view text);

// The runtime artifacts as the operator set them at start-up.
struct RuntimeSettings {
  RuntimeImageDescriptor image = runtimeImageDescriptor();
  // No warm caches at all: every cache lookup finds none.
  bool cachesDisabled = false;
};

// Returns the first rule that fails, in this order:
//   1. "runtime image archive name is invalid"  Name is not a plain file name
//   2. "runtime image metadata is incomplete"   Size <= 0 or SHA256 not 64 bytes
//   3. "runtime image SHA256 is invalid"        SHA256 is not hexadecimal
//   4. "runtime image ID is invalid"            ImageID, trimmed and lower-cased, minus
//                                               one "sha256:", is not 64 hex digits
//   5. "runtime image must use the <cdn> CDN"   URL not https on the CDN host (any port)
//   6. "runtime image CDN URL does not match its SHA256"
//                                               decoded path is not the blob path of the
//                                               lower-cased SHA256, or query text or a
//                                               fragment is present
// Pure: no network.
Status validateRuntimeImageDescriptor(const RuntimeImageDescriptor& d);

// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<RuntimeImageDescriptor> {
  static constexpr std::string_view typeName = "RuntimeImageDescriptor";
  static constexpr auto list = std::tuple{
        json::member("name", &RuntimeImageDescriptor::Name),
        json::member("url", &RuntimeImageDescriptor::URL),
        json::member("size", &RuntimeImageDescriptor::Size),
        json::member("sha256", &RuntimeImageDescriptor::SHA256),
        json::memberOmitEmpty("imageId", &RuntimeImageDescriptor::ImageID)};
};

}  // namespace vz
