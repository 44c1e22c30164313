// The artifact CDN: its host, the blob path layout of every artifact URL, and
// the checks shared by the runtime image and warm-cache metadata.
#pragma once

#include <string>
#include <string_view>

namespace vz {

// Host name of the artifact CDN (also the `repository` of the descriptor's
// artifact groups).
inline constexpr std::string_view kCDNHost = "cdn.velkar.io";

// "/docker/registry/v2/blobs/sha256/" + the first two digits + "/" + the
// whole digest + "/data", with the digest exactly as given (callers pass it
// lower-cased).
std::string cdnBlobPath(std::string_view sha256);

// "https://" + kCDNHost + cdnBlobPath(sha256).
std::string cdnBlobURL(std::string_view sha256);

enum class CDNURLFault {
  none,
  // The URL does not parse, its scheme is not https, or its host name
  // (without a port) is not kCDNHost, compared without regard to case.
  notOnCDN,
  // The decoded path differs from the blob path of the lower-cased digest,
  // or the URL carries query text or a fragment.
  pathMismatch,
};
CDNURLFault checkCDNURL(std::string_view url, std::string_view sha256);


// Decodes as hexadecimal: an even number of digits, either letter case.
bool isHexText(std::string_view s);

// Exactly 64 bytes that decode as hexadecimal.
bool isSHA256Text(std::string_view s);

}  // namespace vz
