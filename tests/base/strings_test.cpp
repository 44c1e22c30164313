#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vz {
namespace {

TEST(StringsTrimSpace, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"  a b  c  ", "a b  c"},
      {" \t \r\n ", ""},
      {"\xC2\xA0" "abc" "\xC2\xA0", "abc"},              // U+00A0 on both sides
      {"\xE3\x80\x80" "abc" "\xE3\x80\x80", "abc"},      // U+3000 on both sides
      {"abc\xE3\x80\x80", "abc"},                        // trailing U+3000 only
      {"\xC2\x85x\xE2\x80\x82", "x"},                    // U+0085, U+2002
      {"\xC2\xA0 \xE3\x80\x80\t", ""},                   // all blank, mixed
      {"a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b"},        // inner U+3000 kept
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                  // non-space rune kept
      {" \xA0 ", "\xA0"},                                // lone continuation byte is not a space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(StringsTrimSpace, IsBlank) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\xE3\x80\x80"));
  EXPECT_FALSE(isBlank(" x "));
}

TEST(StringsTrimOptionalSpace, SpacesAndTabsOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"gzip", "gzip"},
      {" \t chunked\t ", "chunked"},
      {"a \t b", "a \t b"},                         // inner blanks kept
      {"\r\nx\v\f", "\r\nx\v\f"},                 // only spaces and tabs are optional white space
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // U+00A0 kept
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimOptionalSpace(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(StringsParseInt64, Table) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"12a", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInt64(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

TEST(StringsUTF8, SanitizeAndValidate) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string in;
    bool valid;
    std::string sanitized;
  };
  const std::vector<Case> cases = {
      {"empty", "", true, ""},
      {"ascii", "hello", true, "hello"},
      {"2-byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"3-byte", "\xE4\xB8\xAD\xE6\x96\x87", true, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"4-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"max code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"overlong 2-byte NUL", "a\xC0\x80" "b", false, "a" + kFFFD + kFFFD + "b"},
      {"overlong 3-byte", "\xE0\x80\xAF", false, kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", false, kFFFD + kFFFD + kFFFD},
      {"truncated 3-byte at end", "x\xE2\x82", false, "x" + kFFFD + kFFFD},
      {"truncated 3-byte before ascii", "\xE2\x82" "A", false, kFFFD + kFFFD + "A"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead byte", "\xF5\x80\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},
      {"FF byte", "a\xFF" "b", false, "a" + kFFFD + "b"},
      {"lone continuation", "\x80", false, kFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.in), c.valid) << c.name;
    EXPECT_EQ(sanitizeUTF8(c.in), c.sanitized) << c.name;
    EXPECT_TRUE(validUTF8(sanitizeUTF8(c.in))) << c.name;
  }
}

// validUTF8 skips ASCII 16 and 8 bytes at a time: each case at every place
// of ASCII text whose length crosses those steps, so that the sequence
// starts, ends or is cut at the edge of a step, and is truncated by the end
// of the text. A valid case stays valid anywhere, an invalid one stays
// invalid anywhere.
TEST(StringsUTF8, ValidateAcrossScanSteps) {
  const std::vector<std::pair<std::string, bool>> pieces = {
      {"\xC3\xA9", true},          {"\xE5\xA5\xBD", true},     {"\xF0\x9F\x98\x80", true},
      {"\xE2\x80\xA8", true},      {"\xED\x9F\xBF", true},     {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},             {"\xFF", false},            {"\xC0\x80", false},
      {"\xE0\x80\xAF", false},     {"\xED\xA0\x80", false},    {"\xF4\x90\x80\x80", false},
      {"\xE5\xA5", false},         {"\xF0\x9F\x98", false},    {"\xC3", false},
  };
  int checked = 0;
  for (std::size_t len : {7, 8, 9, 15, 16, 17, 31, 32, 33}) {
    const std::string base(len, 'a');
    for (const auto& [piece, valid] : pieces) {
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string in = base.substr(0, at) + piece + base.substr(at);
        ASSERT_EQ(validUTF8(in), valid) << "piece of " << piece.size() << " bytes at " << at << " of " << len;
        // Twice in a row, and with valid Chinese text in front.
        ASSERT_EQ(validUTF8(in + in), valid) << "doubled, at " << at << " of " << len;
        ASSERT_EQ(validUTF8("\xE5\xA5\xBD" + in), valid) << "after Chinese, at " << at << " of " << len;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 2000);
}

TEST(StringsReplaceAll, Table) {
  struct Case {
    std::string s, from, to, want;
  };
  const std::vector<Case> cases = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaaa", "aa", "a", "aa"},  // non-overlapping, left to right
      {"abc", "x", "y", "abc"},
      {"", "x", "y", ""},
      {"xx", "x", "", ""},
      {"abab", "ab", "abab", "abababab"},  // replacement is not rescanned
      {"abc", "", "z", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaceAll(c.s, c.from, c.to), c.want) << c.s << " / " << c.from << " -> " << c.to;
  }
}

TEST(StringsFold, LowerAndEqualFold) {
  EXPECT_EQ(toLowerASCII("HeLLo-\xC3\x89"), "hello-\xC3\x89");  // non-ASCII untouched
  EXPECT_TRUE(equalFoldASCII("ContextLength", "contextlength"));
  EXPECT_TRUE(equalFoldASCII("", ""));
  EXPECT_FALSE(equalFoldASCII("abc", "abd"));
  EXPECT_FALSE(equalFoldASCII("abc", "abcd"));
  EXPECT_FALSE(equalFoldASCII("\xC3\xA9", "\xC3\x89"));  // é vs É: ASCII only
}

}  // namespace
}  // namespace vz
