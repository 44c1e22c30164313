#include "artifacts/cdn.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/strings.h"

namespace vz {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every "%" starts a two-digit escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (s.size() - i < 3) return false;
    if (!isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

struct URLParts {
  std::string scheme;               // lower case
  std::string host;                 // without port or IPv6 brackets
  std::optional<std::string> path;  // decoded; nullopt when it does not decode
  bool queryText = false;
  bool fragment = false;
};

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string getComponent(CURLU* u, CURLUPart which, unsigned flags, CURLUcode* rc) {
  char* out = nullptr;
  *rc = curl_url_get(u, which, &out, flags);
  std::string s = (*rc == CURLUE_OK && out != nullptr) ? std::string(out) : std::string();
  curl_free(out);
  return s;
}

// Parses an absolute URL with an authority. libcurl is more forgiving than
// the URL grammar in a few places ("https:/host", "https:///x", escapes in
// host names, malformed escapes); those are refused here before libcurl sees
// the text, so that such a URL never passes as a CDN address. Control
// characters are refused too: a NUL would cut the text libcurl sees.
std::optional<URLParts> parseURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (hostPort.empty() || hostPort.front() == ':' || hostPort.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  std::size_t hash = tail.find('#');
  std::string_view beforeFragment = tail.substr(0, hash);
  std::string_view rawPath = beforeFragment.substr(0, beforeFragment.find('?'));
  std::string_view rawFragment = hash == std::string_view::npos ? std::string_view() : tail.substr(hash + 1);
  if (!validEscapes(rawPath) || !validEscapes(rawFragment)) return std::nullopt;

  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  // PATH_AS_IS keeps "." and ".." segments, which must not match by being
  // normalised away.
  const unsigned setFlags = CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), setFlags) != CURLUE_OK) return std::nullopt;

  URLParts parts;
  CURLUcode rc;
  parts.scheme = toLowerASCII(getComponent(u.get(), CURLUPART_SCHEME, 0, &rc));
  if (rc != CURLUE_OK) return std::nullopt;
  parts.host = getComponent(u.get(), CURLUPART_HOST, 0, &rc);
  if (rc != CURLUE_OK) return std::nullopt;
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    std::string inner = parts.host.substr(1, parts.host.size() - 2);
    in6_addr addr;
    if (inet_pton(AF_INET6, inner.c_str(), &addr) == 1) parts.host = inner;
  }
  std::string path = getComponent(u.get(), CURLUPART_PATH, CURLU_URLDECODE, &rc);
  // A path that decodes to control characters is refused by libcurl; it can
  // match no blob path.
  if (rc == CURLUE_OK) parts.path = std::move(path);
  std::string query = getComponent(u.get(), CURLUPART_QUERY, 0, &rc);
  parts.queryText = rc == CURLUE_OK && !query.empty();
  std::string fragment = getComponent(u.get(), CURLUPART_FRAGMENT, 0, &rc);
  parts.fragment = rc == CURLUE_OK && !fragment.empty();
  return parts;
}

}  // namespace

std::string cdnBlobPath(std::string_view sha256) {
  std::string path = "/docker/registry/v2/blobs/sha256/";
  path.append(sha256.substr(0, 2)).append("/").append(sha256).append("/data");
  return path;
}

std::string cdnBlobURL(std::string_view sha256) {
  std::string url = "https://";
  url.append(kCDNHost).append(cdnBlobPath(sha256));
  return url;
}

CDNURLFault checkCDNURL(std::string_view url, std::string_view sha256) {
  std::optional<URLParts> parts = parseURL(url);
  if (!parts || parts->scheme != "https" || !equalFoldASCII(parts->host, kCDNHost)) return CDNURLFault::notOnCDN;
  if (!parts->path || *parts->path != cdnBlobPath(toLowerASCII(sha256)) || parts->queryText || parts->fragment) {
    return CDNURLFault::pathMismatch;
  }
  return CDNURLFault::none;
}

bool isHexText(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

bool isSHA256Text(std::string_view s) { return s.size() == 64 && isHexText(s); }

}  // namespace vz
