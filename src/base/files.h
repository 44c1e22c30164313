// File-system helpers shared by the data directory, the record file and the
// coding-agent configuration.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vz {

// A system error's text as Go writes it: lower-case ("permission denied").
std::string errnoText(int err);

// Creates dir and any missing parents with the given permissions; an
// existing directory is fine. "mkdir <path>: <reason>" on failure.
Status mkdirAll(const std::string& dir, mode_t mode);

// Writes all of data to fd, retrying interrupted and short writes.
// REQUIRES: fd open for writing. Returns errno of the failure, or 0.
int writeAll(int fd, std::string_view data);

}  // namespace vz
