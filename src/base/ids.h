#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vz {

// A new record ID: 12 bytes from the operating system's cryptographic random
// source as 24 lower-case hexadecimal digits, high nibble first.
Result<std::string> randomID();

// True for a text of exactly that form. Record IDs name files, so every file
// operation on an ID checks it first.
bool isRecordID(std::string_view id);

// SHA-256 of data as 64 lower-case hexadecimal digits, high nibble first.
Result<std::string> sha256Hex(std::string_view data);

}  // namespace vz
