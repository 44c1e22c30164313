/*
 * Holds the steps API handlers share around a request: naming the caller, reading a bounded JSON
 * body and writing errors. A handler takes the id from requestUserID, gives it to refuseUserID and
 * stops if that returns true, since the answer is then already written. Body reading consumes the
 * request's stream, so it can be done once per request.
 */
#include "http/conventions.h"

#include "base/strings.h"

namespace vz {

std::string requestUserID(const Request& req, std::string_view fallbackUser) {
  std::string header = req.headers.get(kUserHeader);
  // v points into header, which therefore has to stay a named local until the result is copied
  // out.
  std::string_view v = trimSpace(header);
  return std::string(v.empty() ? fallbackUser : v);
}

std::string_view userIDProblem(std::string_view user) {
  if (user.empty()) return kUserIdentityRequired;
  for (std::size_t i = 0; i < user.size();) {
    char32_t cp = 0;
    std::size_t n = utf8SequenceAt(user, i, &cp);
    if (n == 0) return kUserIdentityNotUTF8;
    // The test is on code points, not bytes: C2 85 is U+0085 and refused, while C3 85 is U+00C5
    // and passes.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return kUserIdentityControl;
    i += n;
  }
  return {};
}

bool refuseUserID(std::string_view user, Response& res) {
  std::string_view problem = userIDProblem(user);
  if (problem.empty()) return false;
  writeError(res, user.empty() ? 401 : 400, problem);
  return true;
}

Handler withJSONHeaders(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    res.headers.set("Cache-Control", "no-store");
    std::string origin(trimSpace(req.headers.get("Origin")));
    if (!origin.empty()) {
      res.headers.set("Access-Control-Allow-Origin", origin);
      res.headers.set("Access-Control-Allow-Credentials", "true");
      res.headers.set("Vary", "Origin");
    } else {
      res.headers.set("Access-Control-Allow-Origin", "*");
    }
    res.headers.set("Access-Control-Allow-Headers", "Content-Type, X-QX-User-ID");
    res.headers.set("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
    if (req.method == "OPTIONS") {
      res.status = 204;
      res.body.clear();
      return;
    }
    next(req, res);
  };
}

LimitedBody readLimitedBody(Request& req, std::size_t limit) {
  LimitedBody out;
  if (!req.hasBody || !req.body) return out;
  while (out.data.size() <= limit) {
    // The one byte past limit tells a full body from a longer one: with limit 10, a 10-byte body
    // ends on an empty piece, while an 11-byte one sets overLimit and is cut to 10.
    std::string piece = req.body(limit + 1 - out.data.size());
    if (piece.empty()) break;
    out.data += piece;
  }
  if (out.data.size() > limit) {
    out.overLimit = true;
    out.data.resize(limit);
  }
  return out;
}

Result<std::shared_ptr<const json::Value>> readJSONValue(Request& req) {
  LimitedBody body = readLimitedBody(req);
  auto v = json::parseFirst(body.data);
  // Parsing failed on a cut body, so the parser's error would describe the cut rather than what
  // the client sent.
  if (!v && body.overLimit) return std::unexpected(Error("http: request body too large", Code::invalid));
  return v;
}

void writeError(Response& res, int status, std::string_view text) {
  json::Writer w;
  w.beginObject().member("error", text).endObject();
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.body = w.take();
  res.body.push_back('\n');
}

void writeMethodNotAllowed(Response& res) {
  res.status = 405;
  res.body.clear();
}

}  // namespace vz
