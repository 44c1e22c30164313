// The reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace vz {

// The reason phrase of a status code as RFC 9110 names it ("Not Found"), or
// empty for a code not in the table.
std::string_view reasonPhrase(int status);

}  // namespace vz
