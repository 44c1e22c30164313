// Slash-separated path arithmetic on text alone; the file system is never asked.
#pragma once

#include <string>
#include <string_view>

namespace vz {

// The shortest equivalent path: repeated slashes collapsed, "." removed,
// ".." removing the element before it (and dropped at the root), trailing
// slash removed; "" becomes ".".
std::string pathClean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result.
std::string pathJoin(std::string_view a, std::string_view b);

// A plain file name, usable as one entry of a directory: not empty, not "."
// or "..", and free of backslash, "/", carriage return, line feed and NUL.
// The one check for every name from outside that becomes part of a path.
bool isPlainFileName(std::string_view name);

}  // namespace vz
