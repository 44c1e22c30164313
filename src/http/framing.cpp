#include "http/framing.h"

#include "base/http_status.h"
#include "base/strings.h"

namespace vz::framing {

namespace {

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with each item of a comma-separated list, blanks around it
// trimmed (empty items included).
template <class F>
void forEachListItem(std::string_view list, F fn) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    fn(trimOWS(list.substr(pos, comma - pos)));
    pos = comma + 1;
  }
}

// The status for a Transfer-Encoding, given every field of it: 0 when the
// body is chunked and nothing else, 400 when the final coding is not
// "chunked" (the body length cannot be known) or chunked is applied twice,
// 501 when other codings come before it.
int transferEncodingStatus(const std::vector<std::string_view>& fields) {
  std::vector<std::string> codings;
  for (auto field : fields) {
    forEachListItem(field, [&](std::string_view item) {
      if (auto semi = item.find(';'); semi != std::string_view::npos) item = trimOWS(item.substr(0, semi));
      if (!item.empty()) codings.push_back(toLowerASCII(item));
    });
  }
  if (codings.empty() || codings.back() != "chunked") return 400;
  if (codings.size() == 1) return 0;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (codings[i] == "chunked") return 400;
  }
  return 501;
}

// A Host field's value is uri-host [":" port] (RFC 9110 section 7.2), or
// empty: the characters of a registered name, an IP literal or an address.
bool validHost(std::string_view value) {
  for (char c : trimOWS(value)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

HeadScan scanHead(std::string_view buffered, std::size_t searched) {
  std::size_t eol = buffered.find('\n');
  if (eol == std::string_view::npos ? buffered.size() > kMaxRequestLine + 2 : eol > kMaxRequestLine + 1) {
    return HeadScan::uriTooLong;
  }
  // The end may straddle what was searched before and what is new.
  if (buffered.find("\r\n\r\n", searched > 3 ? searched - 3 : 0) != std::string_view::npos) {
    return HeadScan::complete;
  }
  return buffered.size() >= kMaxHeaderBlock ? HeadScan::headerTooLarge : HeadScan::incomplete;
}

int headStatus(const RequestHead& head) {
  if (head.target.size() > kMaxRequestLine) return 414;
  // Any 2xx to CONNECT would tell the client its tunnel is open (RFC 9110
  // section 9.3.6); no handler here opens one.
  if (head.method == "CONNECT") return 405;

  // Framing (RFC 9112 section 6.1 and 6.3).
  std::vector<std::string_view> te;
  bool hasLength = false;
  for (const auto& [name, value] : head.fields) {
    if (equalFoldASCII(name, "Transfer-Encoding")) te.push_back(value);
    if (equalFoldASCII(name, "Content-Length")) hasLength = true;
  }
  if (!te.empty()) {
    if (hasLength) return 400;
    if (int st = transferEncodingStatus(te); st != 0) return st;
    if (!head.chunked) return 400;
  }
  // Host (RFC 9112 section 3.2): one valid field; HTTP/1.0 may leave it out.
  int hosts = 0;
  for (const auto& [name, value] : head.fields) {
    if (!equalFoldASCII(name, "Host")) continue;
    if (++hosts > 1 || !validHost(value)) return 400;
  }
  if (hosts == 0 && head.version >= 11) return 400;
  return 0;
}

std::string refusal(int status) {
  std::string code = std::to_string(status);
  std::string body = code + " " + std::string(reasonPhrase(status)) + "\n";
  std::string allow = status == 405 ? "Allow: GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS\r\n" : "";
  return "HTTP/1.1 " + code + " " + std::string(reasonPhrase(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + allow +
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TargetParts splitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: the path starts after the authority.
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

bool expectsContinue(unsigned version, std::string_view expect) {
  bool found = false;
  forEachListItem(expect, [&](std::string_view item) { found = found || equalFoldASCII(item, "100-continue"); });
  return version >= 11 && found;
}

bool bodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool framingField(std::string_view name) {
  return equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding") ||
         equalFoldASCII(name, "Connection");
}

}  // namespace vz::framing
