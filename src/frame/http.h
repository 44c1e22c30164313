// The service's own view of an HTTP exchange. Handlers see these types only;
// the HTTP server adapter (http_server.cpp) is the one place that knows
// cpp-httplib.
#pragma once

#include <cstddef>
#include <functional>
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
// and nothing once the body has ended. Bytes past what a handler asks for
// are never read from the connection.
using BodyReader = std::function<std::string(std::size_t max)>;

struct Request {
  std::string method;
  std::string path;      // decoded path
  std::string rawQuery;  // the query without "?", as sent
  Headers headers;
  // Ends when the service shuts down. A client that goes away does not end it.
  Context ctx;
  BodyReader body;  // empty function: the request has no body
  bool hasBody = false;

  // First value of a query parameter ("" when absent), decoded.
  std::string query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a handler that stopped reading a body early: the connection is
  // closed after the answer instead of reading the rest as a next request.
  bool closeConnection = false;
};

using Handler = std::function<void(Request&, Response&)>;

// Decodes a query text (a=1&b=x+y) into its first value for name, the way
// Go's url.ParseQuery reads it: "+" is a space and %XX a byte.
std::string queryValue(std::string_view rawQuery, std::string_view name);
std::vector<std::string> queryValues(std::string_view rawQuery, std::string_view name);

}  // namespace vz
