// List utilities shared by the conflict checks, the records and the API.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

// Elements trimmed, empty ones and repeats dropped, the rest sorted in
// ascending byte order. Never absent: an empty list stays a list.
std::vector<std::string> unique(const std::vector<std::string>& items);

// The set of the trimmed, non-empty elements.
std::set<std::string, std::less<>> stringSet(const std::vector<std::string>& items);

// Each reason replaced by label + "：" + reason, in the same order.
std::vector<std::string> prefixReasons(std::string_view label, const std::vector<std::string>& reasons);

}  // namespace vz
