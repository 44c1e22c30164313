// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vz {

// Trims Unicode white space from both ends: ASCII blanks (space, \t, \n,
// \v, \f, \r), U+0085, U+00A0 and the other Unicode spaces.
std::string_view trimSpace(std::string_view s);
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }
// Trims HTTP optional white space (spaces and tabs) from both ends.
std::string_view trimOptionalSpace(std::string_view s);

// Replaces every occurrence of from by to (from must not be empty).
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// A whole decimal integer: an optional sign and digits only, in int64 range.
std::optional<std::int64_t> parseInt64(std::string_view s);

// Replaces each byte that does not belong to a valid UTF-8 sequence by
// U+FFFD, one U+FFFD per byte.
std::string sanitizeUTF8(std::string_view s);
bool validUTF8(std::string_view s);
// The length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0 when
// the byte at i does not start one: no overlong forms, no surrogates
// (ED A0..BF), nothing above U+10FFFF. *cp,
// when given, receives the code point. The one UTF-8 decoder of the code
// base; the JSON writer checks sequences in place to the same bounds
// without decoding them (its tests hold it to them).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp);

// The value of a hex digit (0-9, a-f, A-F), or -1.
int hexDigitValue(char c);

// The first '"' or '\\' in s at or after i, or s.size(): how a JSON
// string's text is skipped to its end or its next escape.
std::size_t findQuoteOrBackslash(std::string_view s, std::size_t i);

std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace vz
