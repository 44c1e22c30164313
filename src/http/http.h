// The service's own view of an HTTP exchange. Handlers see these types only;
// the listener (http_server, http_session and stream_outlet) is the one place
// that knows Boost.Beast.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vz {

// Header fields in arrival order; names compare ASCII case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reads a request body in pieces: read(max) returns at most max more bytes,
// and nothing once the body has ended. The listener reads a body up to its
// limit (1 MiB + 1) before the handler runs; what lies past that limit is
// never read.
using BodyReader = std::function<std::string(std::size_t max)>;

struct Request {
  std::string method;
  std::string target;    // the request target as sent
  std::string path;      // decoded path
  std::string rawQuery;  // the query without "?", as sent
  Headers headers;
  std::string peer;      // the client's address and port ("127.0.0.1:41234")
  // Ends when the client goes away while the request is served (its
  // connection closes or resets) and when the service shuts down.
  Context ctx;
  BodyReader body;  // empty function: the request has no body
  bool hasBody = false;

  // First value of a query parameter ("" when absent), decoded.
  std::string query(std::string_view name) const;
};

// The body of an answer written as it is produced, such as a stream of
// events. The listener sends the head once the handler has returned, with
// chunked framing (HTTP/1.0: none, and the connection closes at the end),
// then every piece given to write(), in order, until close(). No thread
// waits for it: write() and close() may be called from any thread, at any
// time, and return at once.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Queues a piece to send. False once the stream has ended: closed, its
  // client gone or too slow (a write not taken within the listener's write
  // limit, or more than 1 MiB waiting behind the piece being written), or
  // the listener stopped. The piece is dropped then. A piece that finds
  // nothing waiting behind the one being written is taken whatever its size.
  virtual bool write(std::string piece) = 0;
  // Ends the body once what was queued has gone out.
  virtual void close() = 0;
  // Ends when the stream ends, for any of the reasons above.
  virtual const Context& done() const = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a handler that stopped reading a body early: the connection is
  // closed after the answer instead of reading the rest as a next request.
  bool closeConnection = false;

  // How the exchange ends when not with a whole answer. Only a peer that
  // plays a failing server (the simulated Host) sets it.
  enum class Cut {
    none,
    withoutAnswer,  // close the connection without sending anything
    midBody,        // send the head and half of the body, then close
  };
  Cut cut = Cut::none;

  // Set by a handler whose body is a stream: called on the listener's I/O
  // thread with the stream once the answer starts (not at all when the
  // connection has closed first). It must not block. body is not sent.
  std::function<void(std::shared_ptr<BodyStream>)> stream;
};

using Handler = std::function<void(Request&, Response&)>;

// Decodes the %XX escapes of a request path; a "%" that starts no escape
// stays as it is, and "+" stays "+".
std::string decodeRequestPath(std::string_view raw);

// Decodes a query text (a=1&b=x+y) into its first value for name. Pairs are
// split at "&"; one that holds a ";" or a malformed %-escape is skipped; in
// names and values "+" is a space and %XX a byte.
std::string queryValue(std::string_view rawQuery, std::string_view name);
std::vector<std::string> queryValues(std::string_view rawQuery, std::string_view name);

}  // namespace vz
