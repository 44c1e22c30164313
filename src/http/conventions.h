// What every API handler shares: the caller's identity, JSON bodies in and
// out, error bodies, and the headers set on every answer.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "http/http.h"

namespace vz {

inline constexpr std::size_t kMaxBodyBytes = 1 << 20;  // 1 MiB
inline constexpr std::string_view kUserHeader = "X-QX-User-ID";
inline constexpr std::string_view kUserIdentityRequired = "user identity is required";
inline constexpr std::string_view kUserIdentityNotUTF8 = "user identity is not valid UTF-8";
inline constexpr std::string_view kUserIdentityControl = "user identity contains a control character";

// The header X-QX-User-ID trimmed; when that is empty, fallbackUser (the
// service's configured user, already trimmed); possibly empty.
std::string requestUserID(const Request& req, std::string_view fallbackUser);

// Why user cannot name the caller: kUserIdentityRequired when it is empty,
// kUserIdentityNotUTF8 when it is not valid UTF-8, kUserIdentityControl when
// it holds a C0 control, DEL or a C1 control; empty when it names a user.
// An identity is stored with the records it owns, and the record file keeps
// text only: bytes that are not UTF-8 would come back as U+FFFD after a
// restart, and the records would change owner.
std::string_view userIDProblem(std::string_view user);

// For every handler that acts for a user, right after requestUserID and
// before any other work: answers 401 when there is no identity and 400 when
// it cannot name a user (userIDProblem), and returns true when it answered.
bool refuseUserID(std::string_view user, Response& res);

// Sets the no-store and cross-origin headers, answers OPTIONS with 204 for
// any path, and passes every other request to next.
Handler withJSONHeaders(Handler next);

struct LimitedBody {
  std::string data;        // at most limit bytes
  bool overLimit = false;  // the body had more than limit bytes
};
// Reads at most limit + 1 bytes of the body; what follows is never read.
LimitedBody readLimitedBody(Request& req, std::size_t limit = kMaxBodyBytes);

// The first JSON value of the body's first 1 MiB, or the reason it has none:
// "http: request body too large" when the value does not end within 1 MiB
// of a longer body, else the parser's error.
Result<std::shared_ptr<const json::Value>> readJSONValue(Request& req);

// Decodes a required JSON body strictly into target. The error is the
// decoder's, unchanged; callers answer it with 400.
template <class T>
Status decodeJSON(Request& req, T& target) {
  auto v = readJSONValue(req);
  if (!v) return std::unexpected(v.error());
  return json::readValue(**v, target, json::Mode::strict, json::Path{});
}

// Like decodeJSON, but an absent or empty body leaves target unchanged.
template <class T>
Status decodeOptionalJSON(Request& req, T& target) {
  if (!req.hasBody) return {};
  auto v = readJSONValue(req);
  if (!v) {
    if (v.error().code() == Code::not_found) return {};
    return std::unexpected(v.error());
  }
  return json::readValue(**v, target, json::Mode::strict, json::Path{});
}

// Writes value as compact JSON and a line feed with the given status.
// sizeHint, when given, is about the size of the text: the body is then
// written in place without growing on the way.
template <class T>
void writeJSON(Response& res, int status, const T& value, std::size_t sizeHint = 0) {
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  json::Writer w;
  if (sizeHint > 0) w.reserve(sizeHint + 1);
  json::write(w, value);
  res.body = w.take();
  res.body.push_back('\n');
}

// {"error": text}
void writeError(Response& res, int status, std::string_view text);
inline void writeError(Response& res, int status, const Error& err) { writeError(res, status, err.text()); }

// 405 with an empty body.
void writeMethodNotAllowed(Response& res);

}  // namespace vz
