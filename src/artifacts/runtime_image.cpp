/*
 * Builds the runtime image descriptor and checks it. The built-in JSON is decoded first, then
 * operator overrides replace single fields, and the result is returned unchecked.
 * validateRuntimeImageDescriptor is a separate step that changes nothing, so callers must run it
 * before relying on the fields. Overriding SHA256 alone with another digest therefore builds a
 * descriptor but fails validation, because the built-in URL still names the built-in digest.
 */
#include "artifacts/runtime_image.h"

#include <fmt/format.h>

#include <limits>

#include "base/paths.h"
#include "artifacts/cdn.h"
#include "base/strings.h"

namespace vz {

namespace {

// The built-in descriptor as compiled into the program. Its URL is the blob
// URL of kRuntimeImageSHA256 on kCDNHost.
constexpr std::string_view kBuiltinRuntimeImageJSON = R"({
  "name": "velkar-runtime-0.2.0-arm64.tar",
  "url": "https://cdn.velkar.io/docker/registry/v2/blobs/sha256/c7/c75d00d60512ac0860f656037f0dfab5afe3679874a9be6098cdd19eb4bc9ccd/data",
  "size": 173359529984,
  "sha256": "c75d00d60512ac0860f656037f0dfab5afe3679874a9be6098cdd19eb4bc9ccd",
  "imageId": "sha256:5f58428abf193c54e2bcd5e826d99433067168345380fa9881d5b89200c12b30"
})";

Error invalid(std::string text) { return Error(std::move(text), Code::invalid); }

// Sets field to the trimmed override when that is non-empty.
void override(std::string& field, std::string_view value) {
  if (std::string_view v = trimSpace(value); !v.empty()) field = std::string(v);
}

// A signed decimal integer that saturates at the int64 limits.
std::optional<std::int64_t> parseSaturating(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign is empty by now and does not parse.
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once saturated, the loop still runs so that a later non-digit rejects the text: 30 nines
    // give the maximum, 30 nines and an "x" give nullopt.
    if (saturated) continue;
    int d = c - '0';
    // Accumulate towards the sign so that the minimum is reachable.
    if (negative) {
      if (v < (kMin + d) / 10) {
        v = kMin;
        saturated = true;
      } else {
        v = v * 10 - d;
      }
    } else {
      // Tested before multiplying, since signed overflow is undefined. With d = 8 the bound is
      // 922337203685477579, so 9223372036854775808 saturates; with d = 7 it is 922337203685477580,
      // so the maximum itself is still computed exactly.
      if (v > (kMax - d) / 10) {
        v = kMax;
        saturated = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  return v;
}

}  // namespace


RuntimeImageDescriptor runtimeImageDescriptor(const RuntimeImageOverrides& overrides) {
  RuntimeImageDescriptor d;
  // A decoding failure leaves the record incomplete, which validation reports.
  (void)json::decode(kBuiltinRuntimeImageJSON, d, json::Mode::lenient);
  if (d.ImageID.empty()) d.ImageID = std::string(kRuntimeImageID);
  override(d.Name, overrides.Name);
  override(d.URL, overrides.URL);
  // Unparsable text gives 0 and a negative number stays negative, so both keep the built-in size.
  if (std::int64_t size = runtimeImageSize(overrides.Size); size > 0) d.Size = size;
  override(d.SHA256, overrides.SHA256);
  override(d.ImageID, overrides.ImageID);
  return d;
}

std::int64_t runtimeImageSize(std::string_view text) { return parseSaturating(trimSpace(text)).value_or(0); }

Status validateRuntimeImageDescriptor(const RuntimeImageDescriptor& d) {
  if (!isPlainFileName(d.Name)) return std::unexpected(invalid("runtime image archive name is invalid"));
  if (d.Size <= 0 || d.SHA256.size() != 64) return std::unexpected(invalid("runtime image metadata is incomplete"));
  if (!isHexText(d.SHA256)) return std::unexpected(invalid("runtime image SHA256 is invalid"));
  // Only this local copy is normalised; d keeps its ImageID as given. digest views into id, so id
  // must stay unchanged below.
  std::string id = toLowerASCII(trimSpace(d.ImageID));
  std::string_view digest = id;
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  if (!isSHA256Text(digest)) return std::unexpected(invalid("runtime image ID is invalid"));
  // Runs last, when SHA256 is known to be 64 hexadecimal digits.
  switch (checkCDNURL(d.URL, d.SHA256)) {
    case CDNURLFault::notOnCDN:
      return std::unexpected(invalid(fmt::format("runtime image must use the {} CDN", kCDNHost)));
    case CDNURLFault::pathMismatch:
      return std::unexpected(invalid("runtime image CDN URL does not match its SHA256"));
    case CDNURLFault::none:
      break;
  }
  return {};
}

}  // namespace vz
