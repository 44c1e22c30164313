// Path routing with exact and sub-tree patterns.
//
// A pattern that ends in "/" matches that path and every path below it; any
// other pattern matches its path exactly. An exact pattern wins over a
// sub-tree; among sub-trees the longest wins. Requests whose path is not in
// clean form (double slashes, "." or ".." segments) are answered with a
// permanent redirect to the clean path, keeping the query.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "http/http.h"

namespace vz {

class Router {
 public:
  // REQUIRES: not called while requests are being served.
  void handle(std::string pattern, Handler handler);
  // route, when given, is set to the pattern that served the request, or
  // to "" when none did (a redirect to the clean path, or 404).
  void serve(Request& req, Response& res, std::string* route = nullptr) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, Handler>> subtrees_;  // longest first
};

// The clean form of a request path: rooted, cleaned, keeping a trailing "/".
std::string cleanRequestPath(std::string_view path);
// The path escaped for a Location header: letters, digits and
// -_.~$&+,/:;=@!'()* stay as they are, any other byte becomes %XX.
std::string escapeURLPath(std::string_view path);

}  // namespace vz
