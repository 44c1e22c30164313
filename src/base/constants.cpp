/*
 * Resolves two settings from the environment with compiled-in fallbacks, and replaces internal
 * identifiers in text with the display name.
 */
#include "base/constants.h"

#include <cstdlib>

#include "base/strings.h"

namespace vz {

namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // A variable holding only white space counts as unset.
  if (v == nullptr || isBlank(v)) return std::string(fallback);
  return std::string(trimSpace(v));
}

}  // namespace

std::string apiKey() { return envOr("VELKAR_ZAX_API_KEY", kDefaultAPIKey); }

std::string landingFallbackDomain() { return envOr("VELKAR_ZAX_FALLBACK_DOMAIN", kDefaultFallbackDomain); }

std::string publicServiceText(std::string_view text) {
  // Each pass searches the previous pass's output, not the original text.
  std::string out = replaceAll(text, kRankServiceID, kDisplayName);
  out = replaceAll(out, kDebugServiceID, kDisplayName);
  out = replaceAll(out, kServedModelID, kDisplayName);
  return replaceAll(out, kRuntimeImageReference, kDisplayName);
}

}  // namespace vz
