/*
 * Rewrites a path in one left-to-right pass over its elements, building the result in a separate
 * string. Joining is gluing followed by that same pass, so both give the same normal form. The
 * name check stands apart: it accepts or refuses a name and changes nothing.
 */
#include "base/paths.h"

namespace vz {

std::string pathClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // dotdot: the length of out below which ".." may not remove elements.
  std::size_t dotdot = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == p.size() || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // The kept ".." becomes the new floor, so a later ".." adds to it instead of removing it:
        // "../a/../.." gives "../..".
        dotdot = out.size();
      }
    } else {
      // The root slash already separates the first element, so a rooted path gets no second one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < p.size() && p[i] != '/') out.push_back(p[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return pathClean(b);
  if (b.empty()) return pathClean(a);
  // A rooted b does not replace a: "a" and "/b" give "a/b".
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return pathClean(joined);
}

bool isPlainFileName(std::string_view name) {
  // The explicit length 5 keeps the NUL in the set; a view built from the bare literal would end
  // before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/\r\n\0", 5)) == std::string_view::npos;
}

}  // namespace vz
