// An HTTP client over libcurl with a total time limit per exchange (the
// client's, or the request's own), connection reuse, and prompt abort when
// the caller's context ends.
//
// Each client keeps a pool of idle transfer handles, so consecutive requests
// to the same Host reuse their connections, whatever their time limits. An
// exchange runs on libcurl's multi interface; a stop callback on the context
// wakes the wait with curl_multi_wakeup, so a cancelled call returns within
// milliseconds, also while it waits for an answer that takes hours.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vz {

struct HttpRequest {
  std::string method = "GET";  // sent as given
  // Its path is sent exactly as written: "." and ".." segments stay.
  std::string url;
  // Sent in this order. A body is sent when non-empty or when the method is
  // POST, PUT or PATCH.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the total time limit of this exchange in place of the
  // client's (0 = none).
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the body of a 2xx answer is not kept: each piece goes to
  // onBody as it arrives, on the calling thread. Returning false ends the
  // exchange there (the connection is dropped) and send returns the answer
  // marked truncated. Other answers are read whole, as without it. Meant
  // for a stream that does not end by itself; give it no time limit
  // (timeout 0).
  std::function<bool(std::string_view piece)> onBody;
};

struct HttpResponse {
  long status = 0;          // e.g. 200
  std::string statusLine;   // e.g. "503 Service Unavailable": the code, a space, the reason
  // Header names as the server wrote them, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;         // at most maxBody bytes
  bool truncated = false;   // the body was longer than maxBody; the rest was not read

  // First header value with that name (ASCII case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  // timeout: the total time limit of one exchange, connection and body
  // included (0 = none), for requests that give none of their own.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Performs one exchange: exactly one request on the wire, whatever the
  // method. Connections are reused, but a request that a reused connection
  // loses (closed or reset before any byte of an answer) is not sent again
  // on a fresh connection, as libcurl would do by itself: the exchange fails
  // with a transport error, and a caller that wants another attempt makes it
  // (a deploy or a stop must never reach the Host twice unasked). libcurl
  // has no switch for that resend; a pre-request callback refuses it.
  // Any answer, whatever its status, is a response.
  // Errors:
  //  - the context ended (before or during the exchange): Code::canceled or
  //    Code::deadline, text "<Method> \"<url>\": context canceled" (or
  //    "context deadline exceeded");
  //  - the time limit passed (the request's, else the client's):
  //    Code::timeout, text
  //    "<Method> \"<url>\": <libcurl's reason> (Client.Timeout exceeded)";
  //  - any other transport failure (refused, reset, closed without an
  //    answer, dropped mid-body, malformed answer): Code::transport, text
  //    "<Method> \"<url>\": <reason>" ("Empty reply from server" for a
  //    connection closed without an answer, fresh or reused).
  // <Method> is the method with only its first letter in upper case: "Get",
  // "Post", "Delete", ...
  // Reading stops after maxBody bytes of the body; the connection is then
  // dropped and the response is marked truncated.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req,
                            std::size_t maxBody = std::size_t{1} << 20);

 private:
  struct Impl;
  const std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

// Escapes s for use as one path segment: letters, digits, -_.~ and :@&=+$
// stay as they are, any other byte becomes %XX.
std::string pathEscape(std::string_view s);
// Escapes s for use as a query value: letters, digits and -_.~ stay as
// they are, a space becomes "+", any other byte %XX.
std::string queryEscape(std::string_view s);

}  // namespace vz
