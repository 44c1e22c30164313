// What the JSON writer, parser and binder share, below the public
// interface of base/json.h. Only the three JSON translation units include
// it: it brings the full nlohmann library.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"

namespace vz::json::internal {

// nlohmann's get_ptr<number_integer_t*> also answers for unsigned values
// (reading the same bits as signed), so number access goes through these.
inline const std::int64_t* signedPtr(const Value& v) {
  return v.type() == Value::value_t::number_integer ? v.get_ptr<const Value::number_integer_t*>() : nullptr;
}
inline const std::uint64_t* unsignedPtr(const Value& v) {
  return v.type() == Value::value_t::number_unsigned ? v.get_ptr<const Value::number_unsigned_t*>() : nullptr;
}

// A number literal beyond a double's range, read leniently, is held as the
// text it was written in, in a binary value: JSON text never yields one
// otherwise.
inline constexpr std::uint8_t kHugeNumberSubtype = 'N';

inline std::string hugeNumberText(const Value& v) {
  const auto& bytes = *v.get_ptr<const Value::binary_t*>();
  return std::string(bytes.begin(), bytes.end());
}

// Text of a parsed float literal (base/json_writer.cpp).
std::string floatLiteralText(double d);

// The text of any number value, and how a value is named in type errors
// (base/json_binder.cpp).
std::string numberText(const Value& v);
std::string kindText(const Value& v);

// The UTF-16 code unit of the escape "\uXXXX" at s[i], or -1 when no such
// escape starts there.
inline int escapedUnitAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexDigitValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}
inline bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

inline Error internalError(const char* what) { return Error(std::string("json: ") + what, Code::unknown); }

}  // namespace vz::json::internal
