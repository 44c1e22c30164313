/*
 * Cleans string lists by passing them through an ordered set, and builds labelled copies of reason
 * lists; the inputs stay unchanged.
 */
#include "base/lists.h"

#include "base/strings.h"

namespace vz {

std::vector<std::string> unique(const std::vector<std::string>& items) {
  auto set = stringSet(items);
  return std::vector<std::string>(set.begin(), set.end());
}

std::set<std::string, std::less<>> stringSet(const std::vector<std::string>& items) {
  std::set<std::string, std::less<>> out;
  for (const auto& item : items) {
    std::string_view t = trimSpace(item);
    // The test follows the trim, so a blank-only element is dropped, and " a" and "a" become one
    // entry.
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

std::vector<std::string> prefixReasons(std::string_view label, const std::vector<std::string>& reasons) {
  std::vector<std::string> out;
  out.reserve(reasons.size());
  for (const auto& r : reasons) {
    std::string s(label);
    s += "：";
    s += r;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vz
