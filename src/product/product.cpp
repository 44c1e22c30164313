/*
 * Rewrites text for display by chaining four substring replacements, each working on the result of
 * the one before.
 */
#include "product/product.h"

#include "base/strings.h"

namespace vz {

std::string publicServiceText(std::string_view text) {
  std::string out = replaceAll(text, kRankServiceID, kDisplayName);
  out = replaceAll(out, kDebugServiceID, kDisplayName);
  out = replaceAll(out, kServedModelID, kDisplayName);
  return replaceAll(out, kRuntimeImageReference, kDisplayName);
}

}  // namespace vz
