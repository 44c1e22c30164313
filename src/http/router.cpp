/*
 * Chooses a handler for each request by its path. Registration splits patterns into a map for
 * exact lookup and a vector ordered for prefix search. Serving first compares the path with its
 * clean form and answers a mismatch with a redirect, so both lookups see clean paths only; a path
 * that neither finds gets a plain-text 404.
 */
#include "http/router.h"

#include <algorithm>

#include "base/paths.h"

namespace vz {

void Router::handle(std::string pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    // Equal lengths keep their order of registration, so a sub-tree pattern registered twice stays
    // with its first handler, while a repeated exact pattern takes the last.
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_.insert_or_assign(std::move(pattern), std::move(handler));
  }
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string np = pathClean(p);
  // Without the second test "/" would become "//", and a request for the root would be redirected.
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string escapeURLPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that byte 0xC3 gives indexes 12 and 3, hence "%C3"; a negative char would index
  // outside kHex.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
      case '/': case ':': case ';': case '=': case '@': case '!': case '\'': case '(': case ')': case '*':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(Request& req, Response& res, const std::string& cleanPath) {
  std::string url = escapeURLPath(cleanPath);
  // The query is added after escaping, which would have turned its "?" into "%3F".
  if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
  res.status = 301;
  res.headers.set("Location", url);
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.set("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    res.body = "<a href=\"" + htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

void Router::serve(Request& req, Response& res, std::string* route) const {
  if (route != nullptr) route->clear();
  std::string clean = cleanRequestPath(req.path);
  if (clean != req.path) {
    redirect(req, res, clean);
    return;
  }
  if (auto it = exact_.find(req.path); it != exact_.end()) {
    if (route != nullptr) *route = it->first;
    it->second(req, res);
    return;
  }
  for (const auto& [prefix, handler] : subtrees_) {
    // The prefix includes its final slash: "/a/" takes "/a/b" but neither "/ab" nor "/a".
    if (req.path.starts_with(prefix)) {
      if (route != nullptr) *route = prefix;
      handler(req, res);
      return;
    }
  }
  res.status = 404;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

}  // namespace vz
