#pragma once

#include <cstdint>
#include <string>

namespace vz {

// An environment variable as a positive integer: a decimal integer read from
// the start of the value (leading blanks skipped, a sign accepted, reading
// stops at the first character that cannot belong to the number). Unset,
// empty, unreadable, zero or negative gives fallback.
std::int64_t envInt(const char* name, std::int64_t fallback);

// The value of an environment variable, "" when unset.
std::string getenvString(const char* name);

}  // namespace vz
