#pragma once

#include <string_view>

namespace vz {

// One line on standard error, prefixed with the local date and time
// ("2026/12/15 11:55:50 "), written with a single write call.
void logLine(std::string_view message);

}  // namespace vz
