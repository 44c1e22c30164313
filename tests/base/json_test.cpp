/*
 * Exercises vz::json in both directions: text goes through parseFirst, parseWhole and decode into
 * values and records, and records go through Writer, encode and encodeIndented back into text.
 * Limits and Request bind through hand-written fromJSON and toJSON overloads, Span and Job through
 * Fields tables. The escaping tests hold appendQuoted against a slow reference, then check
 * unquote, writtenQuotedEnd and the parser against what it wrote. Tests share no mutable state and
 * need no order, and the random ones use fixed seeds, so a reported failure repeats on the next
 * run.
 */
#include "base/json.h"

#include "base/strings.h"
#include "base/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace jsontest {

using vz::Status;
using vz::json::Any;
using vz::json::Mode;
using vz::json::ObjectReader;
using vz::json::Path;
using vz::json::Value;
using vz::json::Writer;

// Nested record of the binding tests. Both fields start at 0, so a value that was never read can
// be told from one that was. Its fromJSON and toJSON stand in the same namespace, where
// argument-dependent lookup can find them.
struct Limits {
  int contextLength = 0;
  std::int64_t maxBytes = 0;
  bool operator==(const Limits&) const = default;
};

// The literal "limits" is the type name used in mismatch messages, as in "cannot unmarshal array
// into field limits of type limits". The outcome comes from finish, so it has to be called after
// the last field and its status passed on; otherwise an unknown member or a wrong type inside the
// nested object would go unnoticed by the outer reader.
Status fromJSON(const Value& v, Limits& out, Mode mode, const Path& path) {
  ObjectReader r(v, mode, path, "limits");
  r.field("contextLength", out.contextLength).field("maxBytes", out.maxBytes);
  return r.finish();
}

// Members are written in the order of these calls. The exact-text comparisons rely on that order,
// so swapping two calls changes the expected JSON.
void toJSON(Writer& w, const Limits& l) {
  w.beginObject();
  w.member("contextLength", l.contextLength).member("maxBytes", l.maxBytes);
  w.endObject();
}

// Holds one field for each kind of value the binding tests need: strings, both integer widths, a
// bool, a double, a list, a map, a nested record and a free-form value. The string field mode is
// ordinary data and has nothing to do with the Mode argument that chooses strict or lenient
// reading.
struct Request {
  std::string name;
  std::string mode;
  int contextLength = 0;
  std::int64_t maxBytes = 0;
  bool enabled = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  Limits limits;
  Any params;
};

// The name "request" shows up only when the top-level value itself has the wrong type, as in
// "cannot unmarshal array into request". For members the path takes over: a bad number inside
// limits is reported as field limits.contextLength.
Status fromJSON(const Value& v, Request& out, Mode mode, const Path& path) {
  ObjectReader r(v, mode, path, "request");
  r.field("name", out.name)
      .field("mode", out.mode)
      .field("contextLength", out.contextLength)
      .field("maxBytes", out.maxBytes)
      .field("enabled", out.enabled)
      .field("ratio", out.ratio)
      .field("tags", out.tags)
      .field("counts", out.counts)
      .field("limits", out.limits)
      .field("params", out.params);
  return r.finish();
}

// Only mode is left out when empty; the other members are written even when zero, empty or null. A
// record with its defaults therefore still encodes nine members, and a test that wants to see mode
// in the text must set it.
void toJSON(Writer& w, const Request& r) {
  w.beginObject();
  w.member("name", r.name)
      .memberOmitEmpty("mode", r.mode)
      .member("contextLength", r.contextLength)
      .member("maxBytes", r.maxBytes)
      .member("enabled", r.enabled)
      .member("ratio", r.ratio)
      .member("tags", r.tags)
      .member("counts", r.counts)
      .member("limits", r.limits)
      .member("params", r.params);
  w.endObject();
}

// Parses text that must be valid, failing the test otherwise.
Value parseOK(const std::string& text) {
  // EXPECT records the failure without stopping the caller, so a null Value is returned to let the
  // test go on. The first star opens the expected result and the second reaches the Value it
  // holds, which is copied out before the local result goes away.
  auto v = vz::json::parseFirst(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? **v : Value();
}

// A depth of 2 gives "[[]]": the innermost empty array counts as a level, so the depth-limit test
// can name the exact limit. A depth of 0 gives an empty string, which is no JSON value.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// ==== Encoding ====

TEST(JsonQuote, EscapingTable) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL is raw", "\x7f", "\"\x7f\""},
      {"U+2028 U+2029", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"chinese raw", "\xE4\xBD\xA0\xE5\xA5\xBD", "\"\xE4\xBD\xA0\xE5\xA5\xBD\""},
      {"emoji raw", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFF" "b", R"("a\ufffdb")"},
      {"each invalid byte", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"truncated at end", "x\xE2\x82", R"("x\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"runs around every kind of escape",
       "\xE5\xA5\xBD" "ab<\xE4\xBD\xA0\xE2\x80\xA8\xFF\xE5\xA5\xBD\n\"\xF0\x9F\x98\x80&",
       "\"\xE5\xA5\xBD" "ab\\u003c\xE4\xBD\xA0\\u2028\\ufffd\xE5\xA5\xBD\\n\\\"\xF0\x9F\x98\x80\\u0026\""},
  };
  for (const auto& c : cases) {
    // Starting from text that is already there shows that appendQuoted adds to its output and
    // leaves the earlier bytes alone.
    std::string out = "prefix:";
    vz::json::appendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want) << c.name;
  }
}

TEST(JsonQuote, ControlCharactersRoundTrip) {
  // Every control character must come back unchanged through the parser.
  std::string all;
  // The range 0 to 0x1F includes NUL. push_back keeps it as an ordinary character, since
  // std::string carries its length, so the text under test is 32 bytes long.
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  std::string quoted;
  vz::json::appendQuoted(quoted, all);
  for (char c : quoted) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control character in output";
  EXPECT_EQ(parseOK(quoted).get<std::string>(), all);
}

// appendQuoted's escaping written the slow way, one character at a time,
// with its own decoder of the well-formed UTF-8 sequences (Unicode's table
// 3-7), to check the run-copying writer against.
std::string quotedOneByOne(std::string_view s) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound is tested before the byte is read. A sequence cut off by the end of the text thus
  // counts as malformed and never reads past s: for E2 82 at the end, the third position fails
  // here.
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return k < s.size() && byte(k) >= lo && byte(k) <= hi; };
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = byte(i);
    // Zero means malformed. It stays 0 when a branch finds a bad following byte, and also for the
    // leads that have no branch at all: 80 to C1 (lone continuations and overlong two-byte leads)
    // and F5 to FF.
    std::size_t n = 0;  // length of a well-formed sequence at i
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = in(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      // After E0 the second byte starts at A0, because anything lower would spell a character that
      // fits in two bytes. E0 80 AF is such an overlong form.
      n = in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      // After ED the second byte stops at 9F. ED A0 80 would be U+D800, the first surrogate, and
      // surrogates are not characters in UTF-8.
      n = in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      n = in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      // After F4 the second byte stops at 8F, since F4 90 80 80 would be U+110000, one past the
      // last code point. The F0 branch has the opposite limit, 90 and up, to refuse overlong
      // four-byte forms.
      n = in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view ch = s.substr(i, n);
    i += n;
    if (ch == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (ch == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else if (ch == "\"") {
      out += "\\\"";
    } else if (ch == "\\") {
      out += "\\\\";
    } else if (ch == "\n") {
      out += "\\n";
    } else if (ch == "\r") {
      out += "\\r";
    } else if (ch == "\t") {
      out += "\\t";
    } else if (n == 1 && (c < 0x20 || c == '<' || c == '>' || c == '&')) {
      static constexpr char kHexDigits[] = "0123456789abcdef";
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Each tricky piece at every place of ASCII and of Chinese text whose length
// crosses the 8- and 16-byte steps of the scan (7, 8, 9, 15, 16, 17 bytes
// and twice those), so that it falls at the start, the end and across the
// edge of a word or a vector, and last of all, where a truncated sequence
// meets the end of the text.
TEST(JsonQuote, AgreesWithOneCharacterAtATimeAcrossScanSteps) {
  // Besides the characters that need an escape, the table holds near misses on both sides: U+2027
  // and U+202A next to the two separators, the scalars on either side of the surrogate range, and
  // sequences cut one byte short. A scan that tests only the lead byte or a prefix would pass the
  // plain rows and fail these.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"quote", "\""},
      {"backslash", "\\"},
      {"less than", "<"},
      {"greater than", ">"},
      {"ampersand", "&"},
      {"NUL", std::string(1, '\0')},
      {"unit separator", "\x1f"},
      {"line feed", "\n"},
      {"tab", "\t"},
      {"space and DEL stay raw", " \x7f"},
      {"U+2028", "\xE2\x80\xA8"},
      {"U+2029", "\xE2\x80\xA9"},
      {"U+2027 and U+202A stay raw", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"U+2028 then ASCII escape", "\xE2\x80\xA8<"},
      {"two-byte", "\xC3\xA9"},
      {"three-byte", "\xE5\xA5\xBD"},
      {"four-byte", "\xF0\x9F\x98\x80"},
      {"highest scalars", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"continuation alone", "\x80"},
      {"invalid lead", "\xFF"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"overlong two-byte", "\xC0\xAF"},
      {"overlong C1", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"high surrogate in UTF-8", "\xED\xA0\x80"},
      {"low surrogate in UTF-8", "\xED\xBF\xBF"},
      {"surrogate pair in UTF-8", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"two-byte missing its end", "\xC3"},
      {"three-byte missing its end", "\xE5\xA5"},
      {"four-byte missing its end", "\xF0\x9F\x98"},
      {"U+2028 missing its end", "\xE2\x80"},
      {"lead then ASCII", "\xE5" "a\xE5\xA5" "b"},
      {"lead then escape", "\xE5<\xF0\x9F\""},
  };
  const std::vector<std::pair<std::string, std::string>> fillers = {{"ascii", "a"}, {"chinese", "\xE5\xA5\xBD"}};
  int checked = 0;
  for (std::size_t len : {7, 8, 9, 15, 16, 17, 31, 32, 33}) {
    for (const auto& [fillName, fill] : fillers) {
      std::string base;
      while (base.size() < len) base += fill;
      // With length 7 the loop above stops at three characters, nine bytes, and the cut leaves two
      // whole characters and a lone E5 at the end. A piece placed last then follows a broken
      // sequence.
      base.resize(len);  // Chinese filler may end in a cut sequence: part of the case
      for (const auto& [name, piece] : pieces) {
        // The bound is inclusive so that the piece also comes last, with nothing after it. In the
        // Chinese filler two of three places fall inside a character: at 1, E5 stands before the
        // piece and A5 BD after it, and all three bytes become invalid unless the piece happens to
        // complete them.
        for (std::size_t at = 0; at <= len; ++at) {
          const std::string in = base.substr(0, at) + piece + base.substr(at);
          std::string out = "prefix:";
          vz::json::appendQuoted(out, in);
          // ASSERT stops at the first mismatch. With EXPECT one wrong rule in the writer could
          // print thousands of near-identical failures.
          ASSERT_EQ(out, "prefix:" + quotedOneByOne(in))
              << name << " at " << at << " of " << len << " bytes of " << fillName;
          ++checked;
        }
      }
    }
  }
  // Guards against loops that quietly run too little. The lengths give 8+9+10+16+17+18+32+33+34 =
  // 177 places; times 2 fillers and 35 pieces that is 12390 comparisons, so the bound leaves room
  // to drop a few rows.
  EXPECT_GT(checked, 10000);
}

// Text of random pieces: escapes and invalid bytes packed close together.
TEST(JsonQuote, AgreesWithOneCharacterAtATimeOnRandomText) {
  // E2, 80 and A8 are listed singly as well as joined. Random order can therefore build U+2028 out
  // of separate pieces, or break it off halfway, right beside other escapes.
  const std::vector<std::string> alphabet = {
      "a", "Z", " ", "\"", "\\", "<", ">", "&", "\n", std::string(1, '\0'), "\x7f", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2", "\x80", "\xA8", "\xE5\xA5\xBD", "\xF0\x9F\x98\x80", "\xF0", "\xED\xA0\x80", "\xC3\xA9", "\xFF", "\xC0"};
  // The seed is fixed and the values of std::mt19937 are set by the standard, so the round number
  // in a failure message leads back to the same text.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // Gives 0 to 39 pieces, so the empty text is among the inputs and must come out as a bare pair
    // of quotes.
    const int pieces = static_cast<int>(rng() % 40);
    for (int k = 0; k < pieces; ++k) in += alphabet[rng() % alphabet.size()];
    std::string out;
    vz::json::appendQuoted(out, in);
    ASSERT_EQ(out, quotedOneByOne(in)) << "round " << round;
  }
}

// unquote gives back what appendQuoted was given, each invalid byte as
// U+FFFD: random text over every kind of character the writer escapes.
TEST(JsonQuote, UnquoteReadsBackWhatWasQuoted) {
  const std::vector<std::string> alphabet = {
      "a", "Z", " ", "\"", "\\", "/", "<", ">", "&", "\n", "\r", "\t", "\b", "\f", std::string(1, '\0'), "\x7f",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2", "\x80", "\xE5\xA5\xBD", "\xF0\x9F\x98\x80", "\xED\xA0\x80",
      "\xC3\xA9", "\xFF", "u", "\\u"};
  std::mt19937 rng(20261219);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int pieces = static_cast<int>(rng() % 40);
    for (int k = 0; k < pieces; ++k) in += alphabet[rng() % alphabet.size()];
    std::string quoted;
    vz::json::appendQuoted(quoted, in);
    ASSERT_EQ(vz::json::unquote(quoted), vz::sanitizeUTF8(in)) << "round " << round << ": " << quoted;
  }
}

// Escapes the writer never writes still decode as JSON reads them; what is
// no escape becomes U+FFFD.
TEST(JsonQuote, UnquoteDecodesEveryEscape) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string literal, text;
  } cases[] = {
      {R"("a\/b")", "a/b"},
      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},  // a pair, upper-case hex
      {R"("\ud83dx")", fffd + "x"},                   // a lone high surrogate
      {R"("\ude00")", fffd},                          // a lone low surrogate
      {R"("\ud83d\u0041")", fffd + "A"},             // a high one followed by no low one
      {R"("\q")", fffd},
      {R"("\u12")", fffd + "12"},
      {R"("\u12G4")", fffd + "12G4"},
      {R"("tail\")", "tail" + fffd},
      {"plain", "plain"},  // no quotes: taken as it is
      {R"("")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vz::json::unquote(c.literal), c.text) << c.literal;
}

// Returns the literal as a value, so that a test can compare it inside an expression without a
// buffer of its own.
std::string quotedText(std::string_view s) {
  std::string out;
  vz::json::appendQuoted(out, s);
  return out;
}

// writtenQuotedEnd takes a literal exactly when it is what appendQuoted
// writes for the text the reader reads from it, and says where it ends.
TEST(JsonQuote, WrittenQuotedEndTakesWhatTheWriterWrites) {
  const struct {
    std::string literal;
    bool written;
  } cases[] = {
      {R"("")", true},
      {"\"plain ASCII, with / and ' and DEL \x7f\"", true},
      {"\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xC3\xA9 \xEF\xBF\xBD\"", true},  // U+FFFD raw
      {R"("\" \\ \n \r \t")", true},
      {R"("\u0000\u0001\u001f\u0008\u000c\u003c\u003e\u0026\u2028\u2029")", true},
      {R"("\/")", false},
      {R"("\b")", false},
      {R"("\f")", false},
      {R"("\u000a")", false},  // written "\n"
      {R"("\u0009")", false},
      {R"("\u000d")", false},
      {R"("\u003C")", false},  // upper case
      {R"("\u001F")", false},
      {R"("\u0041")", false},  // written raw
      {R"("\u007f")", false},
      {R"("\u00e9")", false},
      {R"("\ufffd")", false},  // reads as U+FFFD, which is written raw
      {R"("\ud83d\ude00")", false},
      {R"("\ud83d")", false},
      {R"("\q")", false},
      {R"("\u12")", false},
      {"\"<\"", false},
      {"\"a > b\"", false},
      {"\"&\"", false},
      {"\"\xE2\x80\xA8\"", false},  // U+2028 raw
      {"\"tab\there\"", false},
      {std::string("\"nul\0\"", 6), false},
      {"\"\xFF\"", false},
      {"\"\xE4\xB8\"", false},  // cut short
      {"\"\xED\xA0\x80\"", false},  // a surrogate in UTF-8
      {"\"\xC0\xAF\"", false},
      {R"("no end)", false},
      {R"("ends in an escape\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // After other text, and followed by more: the end is the literal's.
    const std::string text = "xy" + c.literal + ", 1]";
    // The result is an index into the whole text, one past the closing quote, and not a length.
    // For the literal "" placed at 2 it is 4. The trailing ", 1]" makes sure that the search stops
    // at the quote and not at the end of the text.
    const std::size_t end = vz::json::writtenQuotedEnd(text, 2);
    if (c.written) {
      EXPECT_EQ(end, 2 + c.literal.size());
      // Ties the table to the other two functions: a row marked as written must also survive
      // reading and quoting again without a changed byte.
      EXPECT_EQ(quotedText(vz::json::unquote(c.literal)), c.literal);
    } else {
      EXPECT_EQ(end, std::string_view::npos);
    }
  }
  EXPECT_EQ(vz::json::writtenQuotedEnd("abc", 1), std::string_view::npos);  // no literal there
  // Index 3 is the size of this three-byte text. A start at the very end is a permitted argument
  // and answers npos like any other place without a literal.
  EXPECT_EQ(vz::json::writtenQuotedEnd("\"a\"", 3), std::string_view::npos);
}

// Over random text: what appendQuoted writes for valid UTF-8 is taken
// whole, and a literal taken is one that reads and writes back to itself,
// as the parser reads it.
TEST(JsonQuote, WrittenQuotedEndAgreesWithReadingAndWritingAgain) {
  const std::vector<std::string> alphabet = {
      "a", " ", "\"", "\\", "/", "<", ">", "&", "\n", "\r", "\t", "\b", "\f", std::string(1, '\0'), "\x7f",
      "\xE2\x80\xA8", "\xE5\xA5\xBD", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xFF", "\\u", "\\u00", "\\u2028",
      "\\ufffd", "\\n", "\\/", "3c", "0a", "A"};
  std::mt19937 rng(20261220);
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    const int pieces = static_cast<int>(rng() % 30);
    for (int k = 0; k < pieces; ++k) in += alphabet[rng() % alphabet.size()];
    // The text itself quoted, and its pieces between quotes as they stand.
    for (const std::string& literal : {quotedText(in), "\"" + in + "\""}) {
      const std::size_t end = vz::json::writtenQuotedEnd(literal, 0);
      if (literal == quotedText(in) && vz::validUTF8(in)) {
        ASSERT_EQ(end, literal.size()) << literal;
      }
      // A bare quote inside the text ends the literal early. "a"A" is five bytes but its literal
      // ends at 3, so the rest would make parseWhole fail for a reason this test is not about.
      if (end == std::string_view::npos || end != literal.size()) continue;
      auto parsed = vz::json::parseWhole(literal, Mode::lenient);
      ASSERT_TRUE(parsed) << literal;
      const std::string text = (*parsed)->get<std::string>();
      ASSERT_EQ(text, vz::json::unquote(literal)) << literal;
      ASSERT_EQ(quotedText(text), literal);
    }
  }
}

// Writer::time writes what string(formatRFC3339Nano(t)) writes, in both
// layouts and in every place a value goes.
TEST(JsonWriter, TimeWritesTheTextOfTheInstant) {
  // The instants vary the sign of the seconds and the length of the fraction: none, nine digits,
  // one with trailing zeros, and a very small one. The default-constructed Time is included as
  // well.
  const vz::Time times[] = {vz::Time(), vz::Time::fromUnix(0, 0), vz::Time::fromUnix(1797249350, 123456789),
                            vz::Time::fromUnix(1797249350, 120000000), vz::Time::fromUnix(-1, 500000000),
                            vz::Time::fromUnix(253402300800, 5)};
  for (bool indented : {false, true}) {
    for (const auto& t : times) {
      Writer got(indented);
      Writer want(indented);
      // Both writers make the same calls except that one passes the instant and the other its
      // text. The three places are after a key, first in an array and after another element, where
      // the separators and the indentation differ.
      got.beginObject().key("at").time(t).key("list").beginArray().time(t).time(t).endArray().endObject();
      const std::string text = vz::formatRFC3339Nano(t);
      want.beginObject().key("at").string(text).key("list").beginArray().string(text).string(text).endArray();
      want.endObject();
      EXPECT_EQ(got.text(), want.text()) << text;
    }
  }
}

// reserve only makes room: the text written is the same, before or after.
TEST(JsonWriter, ReserveChangesNoText) {
  Writer w;
  w.beginArray().string("a");
  // Called in the middle of an open array, where a reserve that disturbed the writer's nesting or
  // separator state would show up as a missing comma before "b".
  w.reserve(1 << 20);
  w.string("b").endArray();
  // A smaller request must not give room back. The capacity is checked after this call, and it
  // still has to be at least 1048576 bytes.
  w.reserve(0);
  EXPECT_EQ(w.text(), R"(["a","b"])");
  EXPECT_GE(w.text().capacity(), std::size_t{1} << 20);
}

// A value given as its text takes the place, separators and indentation
// of the value it stands for.
TEST(JsonWriter, EncodedTextStandsInForTheValue) {
  for (bool indented : {false, true}) {
    Writer direct(indented), given(indented);
    direct.beginObject().key("a").string("x<y").key("b").beginArray().string("1").string("2").endArray().endObject();
    auto text = [](std::string_view t) { return [t](std::string& out) { out.append(t); }; };
    given.beginObject().key("a").encoded(text(R"("x\u003cy")")).key("b").beginArray();
    given.encoded(text(R"("1")")).encoded(text(R"("2")")).endArray().endObject();
    EXPECT_EQ(given.text(), direct.text()) << (indented ? "indented" : "compact");
  }
}

// Writes the same document with every writer call, for both layouts.
std::string sampleDocument(bool indented) {
  // The shared input for the two layout tests. It puts empty containers both as a member and as
  // the last member of a nested object, and an object before a scalar inside an array, since these
  // are the places where commas and line breaks go wrong most easily. take ends the use of the
  // writer.
  Writer w(indented);
  w.beginObject();
  w.key("a").integer(1);
  w.key("b").beginArray().integer(1).integer(2).endArray();
  w.key("c").beginObject().key("d").string("x").key("e").beginArray().endArray().endObject();
  w.key("f").beginObject().endObject();
  w.key("g").beginArray().beginObject().key("h").null().endObject().boolean(false).endArray();
  w.key("i").unsignedInteger(18446744073709551615ULL);
  w.key("j").number(2.5);
  w.key("k").boolean(true);
  w.endObject();
  return w.take();
}

TEST(JsonWriter, CompactLayout) {
  EXPECT_EQ(sampleDocument(false),
            R"({"a":1,"b":[1,2],"c":{"d":"x","e":[]},"f":{},"g":[{"h":null},false],)"
            R"("i":18446744073709551615,"j":2.5,"k":true})");
}

TEST(JsonWriter, IndentedLayout) {
  // Each level adds two spaces, empty containers stay on one line as [] and {}, and the text ends
  // at the last brace without a line break.
  const std::string want =
      "{\n"
      "  \"a\": 1,\n"
      "  \"b\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"c\": {\n"
      "    \"d\": \"x\",\n"
      "    \"e\": []\n"
      "  },\n"
      "  \"f\": {},\n"
      "  \"g\": [\n"
      "    {\n"
      "      \"h\": null\n"
      "    },\n"
      "    false\n"
      "  ],\n"
      "  \"i\": 18446744073709551615,\n"
      "  \"j\": 2.5,\n"
      "  \"k\": true\n"
      "}";
  EXPECT_EQ(sampleDocument(true), want);
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The encodings run while the table is built, so a row can use any C++ type. The last row
  // matters for overload choice: a char pointer converts to bool by itself, and without a string
  // overload "x&y" would be written as true.
  const std::vector<Case> cases = {
      {"empty object indented", vz::json::encodeIndented(std::map<std::string, int>{}), "{}"},
      {"empty array indented", vz::json::encodeIndented(std::vector<int>{}), "[]"},
      {"array of empty arrays indented", vz::json::encodeIndented(std::vector<std::vector<int>>{{}, {}}),
       "[\n  [],\n  []\n]"},
      {"string", vz::json::encodeIndented(std::string("a<b")), R"("a\u003cb")"},
      {"int", vz::json::encode(-42), "-42"},
      {"int64 min", vz::json::encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", vz::json::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"bool", vz::json::encode(false), "false"},
      {"c string", vz::json::encode("x&y"), R"("x\u0026y")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(JsonWriter, NumberTable) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows mark where the notation changes. From 0.000001 up to just below 1e21 numbers are
  // written in plain decimals, outside that range with an exponent. Digits are the shortest that
  // identify the double, padded with zeros, so 18446744073709551616 becomes 18446744073709552000.
  // NaN and the infinities have no JSON form and become null.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {-3.0, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {18446744073709551616.0, "18446744073709552000"},
      {123456789012345678901.0, "123456789012345680000"},
      {9.5e20, "950000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.number(c.in);
    EXPECT_EQ(w.text(), c.want) << "value " << c.in;
    // Values written as null have no number to read back. For -0.0 the comparison would hold with
    // either sign, because the two zeros compare equal, so its sign is covered only by the text
    // check above.
    if (std::isfinite(c.in)) {
      // Shortest text must still read back as the same double.
      EXPECT_EQ(std::strtod(w.text().c_str(), nullptr), c.in) << w.text();
    }
  }
}

TEST(JsonWriter, MemberOrder) {
  // std::map sorts by byte value, so "B" (0x42) comes before "a" (0x61), and "a" before the longer
  // "ab". The writer adds no sorting of its own: further down z is written before a, as called.
  std::map<std::string, int> m = {{"b", 1}, {"a", 2}, {"B", 3}, {"ab", 4}};
  EXPECT_EQ(vz::json::encode(m), R"({"B":3,"a":2,"ab":4,"b":1})");

  Writer w;
  w.beginObject().member("z", 1).member("a", std::string("x")).member("m", m).endObject();
  EXPECT_EQ(w.text(), R"({"z":1,"a":"x","m":{"B":3,"a":2,"ab":4,"b":1}})");
}

TEST(JsonWriter, MemberOmitEmpty) {
  Writer w;
  // Six members vanish before the first one that is written, so a comma put down for an omitted
  // member would show up in front of "kept". The list {0} is written because it has an element,
  // even though that element is itself zero.
  w.beginObject()
      .memberOmitEmpty("s", std::string())
      .memberOmitEmpty("i", 0)
      .memberOmitEmpty("b", false)
      .memberOmitEmpty("d", 0.0)
      .memberOmitEmpty("v", std::vector<int>{})
      .memberOmitEmpty("m", std::map<std::string, int>{})
      .memberOmitEmpty("kept", 7)
      .memberOmitEmpty("list", std::vector<int>{0})
      .endObject();
  EXPECT_EQ(w.text(), R"({"kept":7,"list":[0]})");
}

TEST(JsonWriter, ParsedValueKeepsOrderAndEscaping) {
  const std::string text = R"({"z":1,"a":[true,null,"x<\u2028",-7,18446744073709551615,2.5,8.0],"m":{},"e":[]})";
  Value v = parseOK(text);
  EXPECT_EQ(vz::json::encode(v),
            R"({"z":1,"a":[true,null,"x\u003c\u2028",-7,18446744073709551615,2.5,8.0],"m":{},"e":[]})");
  EXPECT_EQ(vz::json::encodeIndented(v),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\\u003c\\u2028\",\n"
            "    -7,\n"
            "    18446744073709551615,\n"
            "    2.5,\n"
            "    8.0\n"
            "  ],\n"
            "  \"m\": {},\n"
            "  \"e\": []\n"
            "}");
}

TEST(JsonWriter, ValueInsideOuterLayout) {
  Value v = parseOK(R"({"k":[1]})");
  Writer w(true);
  // The value takes up the writer's current depth. Its object opens at two spaces, so its member
  // sits at four and the inner element at six; starting again from zero would break the outer
  // layout.
  w.beginArray().value(v).integer(2).endArray();
  EXPECT_EQ(w.text(), "[\n  {\n    \"k\": [\n      1\n    ]\n  },\n  2\n]");
}

// ==== Parsing ====

TEST(JsonParse, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string want;  // compact encoding of the first value
  };
  // What follows the first value is not examined, so it may be broken JSON or even bytes that are
  // not UTF-8, as FF FE in the last row. A number has no closing mark of its own; in "1 2" the
  // space ends it.
  const std::vector<Case> cases = {
      {R"({"a":1} garbage)", R"({"a":1})"},
      {R"({"a":1}{)", R"({"a":1})"},
      {"[1,2]]]]", "[1,2]"},
      {R"("x"y)", R"("x")"},
      {"true false", "true"},
      {"1 2", "1"},
      {"null,", "null"},
      {"  \n\t[]\n", "[]"},
      {"{\"b\":1} \xFF\xFE", R"({"b":1})"},
  };
  for (const auto& c : cases) {
    auto v = vz::json::parseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text();
    EXPECT_EQ(vz::json::encode(**v), c.want) << c.in;
  }
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string in;
    vz::Code code;
    std::string textPart;
  };
  // Text with no value in it gives not_found, while a value that was begun and cut off gives
  // invalid. Rows with an empty textPart leave the wording open, because searching for an empty
  // string succeeds at position 0.
  const std::vector<Case> cases = {
      {"", vz::Code::not_found, "unexpected end of JSON input"},
      {" \n\t\r ", vz::Code::not_found, "unexpected end of JSON input"},
      {R"({"a":)", vz::Code::invalid, "unexpected end of input"},
      {"[1,", vz::Code::invalid, "unexpected end of input"},
      {R"("abc)", vz::Code::invalid, ""},
      {R"({"a" 1})", vz::Code::invalid, ""},
      {R"({"a":1,})", vz::Code::invalid, ""},
      {"[1 2]", vz::Code::invalid, ""},
      {"nul", vz::Code::invalid, ""},
      {"x", vz::Code::invalid, ""},
      {"\"a\nb\"", vz::Code::invalid, ""},
      {"1e400", vz::Code::invalid, "number overflow"},
  };
  for (const auto& c : cases) {
    auto v = vz::json::parseFirst(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().code(), c.code) << c.in << ": " << v.error().text();
    EXPECT_NE(v.error().text().find(c.textPart), std::string::npos) << c.in << ": " << v.error().text();
    EXPECT_FALSE(v.error().text().empty()) << c.in;
    // The prefix is the one nlohmann puts on its exception messages. Callers must see only the
    // plain reason, without it.
    EXPECT_EQ(v.error().text().find("[json.exception"), std::string::npos) << v.error().text();
    if (c.code == vz::Code::invalid) {
      // The message for empty input is kept for that case alone, so a truncated body cannot be
      // taken for a missing one by its text.
      EXPECT_NE(v.error().text(), "unexpected end of JSON input") << c.in;
    }
  }
}

TEST(JsonParse, InvalidUTF8IsReplaced) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Member names are repaired like values. FF gives one U+FFFD, C0 80 two, and the three bytes ED
  // A0 80 in the key three, so the member has to be looked up under its repaired name.
  Value v = parseOK("{\"s\":\"a\xFF" "b\xC0\x80\",\"k\xED\xA0\x80\":1}");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["s"].get<std::string>(), "a" + kFFFD + "b" + kFFFD + kFFFD);
  EXPECT_TRUE(v.contains("k" + kFFFD + kFFFD + kFFFD));
}

TEST(JsonParse, LoneSurrogateEscapesAreReplaced) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"
  struct Case {
    std::string in;
    std::string want;  // compact encoding of the value read
  };
  const std::vector<Case> cases = {
      {R"("\ud83d")", "\"" + kFFFD + "\""},
      {R"("\udcff")", "\"" + kFFFD + "\""},
      {R"("\uD83D")", "\"" + kFFFD + "\""},
      {R"("a\ud83db")", "\"a" + kFFFD + "b\""},
      {R"("\ud83d\ude00")", "\"" + kGrin + "\""},
      {R"("\ud83d\ud83d\ude00")", "\"" + kFFFD + kGrin + "\""},
      {R"("\ude00\ud83d")", "\"" + kFFFD + kFFFD + "\""},
      {R"("\ud83d\u0041")", "\"" + kFFFD + "A\""},
      {R"("\ud83d\n")", "\"" + kFFFD + "\\n\""},
      // An escaped backslash followed by letters is no escape.
      {R"("\\ud83d")", R"("\\ud83d")"},
      {R"("\\\ud83d")", "\"\\\\" + kFFFD + "\""},
      {R"({"\udcff":"\ud800","k":1})", "{\"" + kFFFD + "\":\"" + kFFFD + "\",\"k\":1}"},
      {R"(["x\"\ud83d"])", "[\"x\\\"" + kFFFD + "\"]"},
  };
  for (const auto& c : cases) {
    // The replacement belongs to both modes. Strict reading refuses unknown members and huge
    // numbers but not lone halves.
    for (Mode mode : {Mode::strict, Mode::lenient}) {
      auto v = vz::json::parseFirst(c.in, mode);
      ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text();
      EXPECT_EQ(vz::json::encode(**v), c.want) << c.in;
    }
  }
}

// The walk before parsing jumps over string text and over what lies between
// values 16 bytes at a time: lone surrogate escapes and huge numbers are
// found wherever they fall against those steps, and an escaped quote does
// not end a string.
TEST(JsonParse, SurrogatesAndHugeNumbersFoundAtEveryOffset) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // Values from 0 to 34 pass two full steps of 16, so each token starts at every offset within a
  // step. pad moves what lies inside the strings, gap what lies between values; together they make
  // 35 times 35 = 1225 texts.
  for (std::size_t pad = 0; pad <= 34; ++pad) {
    for (std::size_t gap = 0; gap <= 34; gap += 1) {
      const std::string sp(gap, ' ');
      const std::string x(pad, 'x');
      // A third length, 0 to 6, shifts the second lone surrogate relative to the escaped quote
      // before it, so the two do not always share a step in the same way.
      const std::string z(gap % 7, 'z');
      const std::string text = "{\"a\":\"" + x + "\"," + sp + "\"n\":" + sp + "-1e400," + "\"s\":\"" + x +
                               "\\ud83d\\\"" + z + "\\ude00\\ud83d\\ude00\"," + sp + "\"m\":[" + sp + "7," + sp +
                               "-8,\n" + sp + "2e999" + sp + "]" + sp + "}";
      auto v = vz::json::parseWhole(text, Mode::lenient);
      ASSERT_TRUE(v) << text << ": " << v.error().text();
      // The string holds a lone high half, then a lone low half, then a real pair, which gives two
      // U+FFFD and one character. The huge numbers keep their own spelling and the white space
      // between tokens is gone.
      const std::string want = "{\"a\":\"" + x + "\",\"n\":-1e400,\"s\":\"" + x + kFFFD + "\\\"" + z + kFFFD +
                               "\xF0\x9F\x98\x80\",\"m\":[7,-8,2e999]}";
      ASSERT_EQ(vz::json::encode(**v), want) << "pad " << pad << ", gap " << gap;
    }
  }
}

TEST(JsonParse, WholeTextIsOneValueWithWhiteSpaceAround) {
  struct Case {
    std::string in;
    bool ok;
    std::string textPart;  // of the error
  };
  const std::vector<Case> cases = {
      {"[]", true, ""},
      {" \n\t\r[1, 2] \r\n\t ", true, ""},
      {"[]x", false, "expected end of input"},
      {"[1]\n[2]", false, "expected end of input"},
      {"[] []", false, "expected end of input"},
      {"[]{}", false, "expected end of input"},
      {"[],", false, "expected end of input"},
      {std::string("[]\0[]", 5), false, "NUL"},
      {"\xEF\xBB\xBF[]", false, "byte order mark"},
      {"", false, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Lenient mode is used to show that it gives no leeway for text after the value: a second
    // value, a comma, a NUL and a leading byte order mark are refused all the same.
    auto v = vz::json::parseWhole(c.in, Mode::lenient);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (!v) {
      EXPECT_NE(v.error().text().find(c.textPart), std::string::npos) << c.in << ": " << v.error().text();
    }
  }
}

TEST(JsonParse, KeepsMemberOrderAndNumberForms) {
  Value v = parseOK(R"({"b":1,"a":-2,"c":18446744073709551615,"d":1.5,"e":"s"})");
  ASSERT_TRUE(v.is_object());
  // The keys are deliberately not in alphabetical order. A value type that sorted its members
  // would give a before b here, and re-encoded documents would change their order.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d", "e"}));
  // nlohmann answers true to is_number_integer for unsigned numbers too, so the row above the
  // int64 range needs is_number_unsigned to pin down its form.
  EXPECT_TRUE(v["b"].is_number_integer());
  EXPECT_TRUE(v["c"].is_number_unsigned());
  EXPECT_TRUE(v["d"].is_number_float());
}

TEST(JsonParse, DepthLimit) {
  // Exactly 10000 levels are accepted, and the result also has to be written again, so encode must
  // cope with the same depth that the parser lets in.
  auto ok = vz::json::parseFirst(nested(10000));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(vz::json::encode(**ok), nested(10000));

  struct Case {
    std::string name;
    std::string in;
  };
  std::string deepObjects;
  for (int i = 0; i < 10001; ++i) deepObjects += R"({"a":)";
  // Each text goes past 10000 levels. The unterminated ones show that the limit is reported as
  // soon as it is crossed; a parser that read on would complain about the missing end instead.
  const std::vector<Case> cases = {
      {"arrays", nested(10001)},
      {"objects, unterminated", deepObjects},
      {"arrays, unterminated", std::string(20000, '[')},
      {"mixed", "[" + deepObjects},
  };
  for (const auto& c : cases) {
    auto v = vz::json::parseFirst(c.in);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().code(), vz::Code::invalid) << c.name;
    EXPECT_EQ(v.error().text(), "exceeded max depth") << c.name;
  }
}

// ==== Any ====

TEST(JsonAny, Kinds) {
  using K = Any::Kind;
  struct Case {
    std::string in;
    K kind;
    std::string text;  // asText()
    std::string encoded;
  };
  // The kind follows from range and spelling. 9223372036854775807 still fits int64 and is an
  // integer, one more is unsigned_integer, and a number beyond uint64 is number_text. 8.0 and 8e0
  // are number_text as well: they are whole but written as floats, and both read as "8.0". Text
  // comes back only for numbers and strings.
  const std::vector<Case> cases = {
      {"null", K::null, "", "null"},
      {"true", K::boolean, "", "true"},
      {"8", K::integer, "8", "8"},
      {"-3", K::integer, "-3", "-3"},
      {"9223372036854775807", K::integer, "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", K::integer, "-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", K::unsigned_integer, "9223372036854775808", "9223372036854775808"},
      {"18446744073709551615", K::unsigned_integer, "18446744073709551615", "18446744073709551615"},
      {"99999999999999999999999", K::number_text, "1e+23", "1e+23"},
      {"8.0", K::number_text, "8.0", "8.0"},
      {"8e0", K::number_text, "8.0", "8.0"},
      {"1.50", K::number_text, "1.5", "1.5"},
      {"-2.5e-8", K::number_text, "-2.5e-8", "-2.5e-8"},
      {R"("x")", K::string, "x", R"("x")"},
      {"[]", K::array, "", "[]"},
      {"{}", K::object, "", "{}"},
      {R"({"a":[1,"<"]})", K::object, "", R"({"a":[1,"\u003c"]})"},
  };
  for (const auto& c : cases) {
    Any a(parseOK(c.in));
    EXPECT_EQ(a.kind(), c.kind) << c.in;
    EXPECT_EQ(a.asText(), c.text) << c.in;
    EXPECT_EQ(vz::json::encode(a), c.encoded) << c.in;
    // What was written reads back as the same kind.
    EXPECT_EQ(Any(parseOK(c.encoded)).kind(), c.kind) << c.in;
  }
}

TEST(JsonAny, Accessors) {
  EXPECT_EQ(Any().kind(), Any::Kind::null);
  EXPECT_TRUE(Any().value().is_null());
  EXPECT_EQ(vz::json::encode(Any()), "null");
  EXPECT_TRUE(Any(parseOK("true")).asBool());
  EXPECT_FALSE(Any(parseOK("false")).asBool());
  EXPECT_EQ(Any(parseOK("-3")).asInt(), -3);
  EXPECT_EQ(Any(parseOK("9223372036854775807")).asInt(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Any(parseOK("18446744073709551615")).asUnsigned(), std::numeric_limits<std::uint64_t>::max());
  // A number outside the asked range gives 0 and does not wrap: a plain cast of -1 would have
  // given 18446744073709551615. Since 0 is also a real value, a caller who must tell them apart
  // has to look at kind first.
  EXPECT_EQ(Any(parseOK("18446744073709551615")).asInt(), 0) << "above int64: no integer value";
  EXPECT_EQ(Any(parseOK("-1")).asUnsigned(), 0u);
  EXPECT_EQ(Any(parseOK("7")).asUnsigned(), 7u);
}

TEST(JsonAny, ReadValue) {
  Any a(parseOK("5"));
  ASSERT_TRUE(vz::json::readValue(parseOK("null"), a, Mode::strict, Path{}));
  EXPECT_EQ(a.kind(), Any::Kind::integer) << "null must leave the target unchanged";
  // Unlike null, any real value replaces the old one whole, even when its kind differs.
  ASSERT_TRUE(vz::json::readValue(parseOK(R"({"k":"v"})"), a, Mode::strict, Path{}));
  EXPECT_EQ(a.kind(), Any::Kind::object);
  EXPECT_EQ(vz::json::encode(a), R"({"k":"v"})");
}

// ==== Binding ====

TEST(JsonBind, UnknownMemberStrictAndLenient) {
  // The unknown member stands between two known ones. name is read before it in either mode, and
  // mode after it shows whether the reading went on.
  const std::string text = R"({"name":"n","extra":{"deep":[1]},"mode":"m"})";
  Request strict;
  auto st = vz::json::decode(text, strict, Mode::strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(json: unknown field "extra")");
  EXPECT_EQ(st.error().code(), vz::Code::invalid);
  EXPECT_EQ(strict.mode, "") << "reading stops at the unknown member";

  Request lenient;
  ASSERT_TRUE(vz::json::decode(text, lenient, Mode::lenient));
  EXPECT_EQ(lenient.name, "n");
  EXPECT_EQ(lenient.mode, "m");

  Request nested;
  // The mode carries over into nested records. The message gives the bare name, "other" and not
  // "limits.other", whereas type errors carry the full path.
  st = vz::json::decode(R"({"limits":{"contextLength":3,"other":1}})", nested, Mode::strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(json: unknown field "other")");
  EXPECT_TRUE(vz::json::decode(R"({"limits":{"contextLength":3,"other":1}})", nested, Mode::lenient));
  EXPECT_EQ(nested.limits.contextLength, 3);
}

TEST(JsonBind, UnknownFieldErrorQuotesName) {
  // The name comes from the input, so a quote in it is escaped; left as it is, it would seem to
  // end the quoted name early.
  EXPECT_EQ(vz::json::unknownFieldError("a\"b").text(), R"(json: unknown field "a\"b")");
}

TEST(JsonBind, CaseInsensitiveMatch) {
  Request r;
  // Strict mode makes this the harder check: a name that differs only in case must count as known,
  // in the nested record as well.
  ASSERT_TRUE(vz::json::decode(R"({"NAME":"n","ContextLENGTH":5,"limits":{"MAXBYTES":7}})", r, Mode::strict));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.contextLength, 5);
  EXPECT_EQ(r.limits.maxBytes, 7);
}

TEST(JsonBind, ExactNameBeatsCaseInsensitive) {
  struct Case {
    std::string in;
    int lower, upper;
  };
  const std::vector<Case> cases = {
      {R"({"ID":1,"id":2})", 2, 1},
      {R"({"id":2,"ID":1})", 2, 1},
      {R"({"Id":3})", 3, 0},  // no exact match: the first registered folding match
  };
  for (const auto& c : cases) {
    Value v = parseOK(c.in);
    int lower = 0, upper = 0;
    ObjectReader r(v, Mode::strict, Path{}, "pair");
    // The two targets differ only in case, so each name would match both by folding. An exact
    // match is looked for first, which keeps the result independent of member order in the
    // document. "Id" matches neither exactly and goes to id, registered first, leaving upper at 0.
    r.field("id", lower).field("ID", upper);
    ASSERT_TRUE(r.finish()) << c.in;
    EXPECT_EQ(lower, c.lower) << c.in;
    EXPECT_EQ(upper, c.upper) << c.in;
  }
}

TEST(JsonBind, DuplicateMemberLastWins) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Position in the document decides, not closeness of the name: a later NAME overwrites an exact
  // name read before it. The preference for exact names only chooses between registered targets.
  const std::vector<Case> cases = {
      {R"({"name":"a","name":"b"})", "b"},
      {R"({"name":"a","NAME":"b"})", "b"},
      {R"({"NAME":"a","name":"b"})", "b"},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_TRUE(vz::json::decode(c.in, r, Mode::strict)) << c.in;
    EXPECT_EQ(r.name, c.want) << c.in;
  }
}

TEST(JsonBind, IntegerFields) {
  struct Case {
    std::string in;
    bool ok;
    int contextLength;      // when ok
    std::int64_t maxBytes;  // when ok
    std::string error;      // when not ok
  };
  // The spelling of a number counts, not only its value: 8.0, 8e0 and 1e3 are whole but refused.
  // Messages show the number as it was parsed, so 1e3 appears as 1000.0 and 18446744073709551616,
  // beyond uint64, as 18446744073709552000.0. The smallest int is written as -2147483647 - 1
  // because 2147483648 is no int literal.
  const std::vector<Case> cases = {
      {R"({"contextLength":8,"maxBytes":-8})", true, 8, -8, ""},
      {R"({"contextLength":2147483647,"maxBytes":9223372036854775807})", true, 2147483647,
       std::numeric_limits<std::int64_t>::max(), ""},
      {R"({"contextLength":-2147483648,"maxBytes":-9223372036854775808})", true, -2147483647 - 1,
       std::numeric_limits<std::int64_t>::min(), ""},
      {R"({"contextLength":-0})", true, 0, 0, ""},
      {R"({"contextLength":1.5})", false, 0, 0,
       "json: cannot unmarshal number 1.5 into field contextLength of type int"},
      {R"({"contextLength":8.0})", false, 0, 0,
       "json: cannot unmarshal number 8.0 into field contextLength of type int"},
      {R"({"contextLength":8e0})", false, 0, 0,
       "json: cannot unmarshal number 8.0 into field contextLength of type int"},
      {R"({"contextLength":2147483648})", false, 0, 0,
       "json: cannot unmarshal number 2147483648 into field contextLength of type int"},
      {R"({"contextLength":-2147483649})", false, 0, 0,
       "json: cannot unmarshal number -2147483649 into field contextLength of type int"},
      {R"({"maxBytes":9223372036854775808})", false, 0, 0,
       "json: cannot unmarshal number 9223372036854775808 into field maxBytes of type int64"},
      {R"({"maxBytes":18446744073709551616})", false, 0, 0,
       "json: cannot unmarshal number 18446744073709552000.0 into field maxBytes of type int64"},
      {R"({"maxBytes":1e3})", false, 0, 0,
       "json: cannot unmarshal number 1000.0 into field maxBytes of type int64"},
      {R"({"limits":{"contextLength":0.5}})", false, 0, 0,
       "json: cannot unmarshal number 0.5 into field limits.contextLength of type int"},
  };
  for (const auto& c : cases) {
    Request r;
    auto st = vz::json::decode(c.in, r, Mode::strict);
    if (c.ok) {
      ASSERT_TRUE(st) << c.in << ": " << st.error().text();
      EXPECT_EQ(r.contextLength, c.contextLength) << c.in;
      EXPECT_EQ(r.maxBytes, c.maxBytes) << c.in;
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().text(), c.error) << c.in;
      EXPECT_EQ(st.error().code(), vz::Code::invalid) << c.in;
      // A refused number must not leave a truncated or clamped value behind, so the target still
      // has its initial 0.
      EXPECT_EQ(r.contextLength, 0) << c.in;
      EXPECT_EQ(r.maxBytes, 0) << c.in;
    }
  }
}

TEST(JsonBind, WrongTypeMessages) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Numbers are quoted in the message, other values are named by kind only. A bad element of tags
  // or a bad entry of counts is reported under the container's name, without index or key, but
  // with the element's type. At the top level there is no field to name, so the text ends with the
  // record's type name.
  const std::vector<Case> cases = {
      {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type string"},
      {R"({"name":true})", "json: cannot unmarshal bool into field name of type string"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"ratio":[]})", "json: cannot unmarshal array into field ratio of type float64"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type list"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number 1 into field tags of type string"},
      {R"({"counts":[]})", "json: cannot unmarshal array into field counts of type map"},
      {R"({"counts":{"a":"x"}})", "json: cannot unmarshal string into field counts of type int"},
      {R"({"limits":[1]})", "json: cannot unmarshal array into field limits of type limits"},
      {R"({"limits":{"maxBytes":"1"}})",
       "json: cannot unmarshal string into field limits.maxBytes of type int64"},
      {R"("text")", "json: cannot unmarshal string into request"},
      {"[]", "json: cannot unmarshal array into request"},
      {"-1.25", "json: cannot unmarshal number -1.25 into request"},
  };
  for (const auto& c : cases) {
    Request r;
    auto st = vz::json::decode(c.in, r, Mode::lenient);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.error) << c.in;
  }
}

TEST(JsonBind, FirstTypeErrorReportedAfterWholeObject) {
  Request r;
  auto st = vz::json::decode(
      R"({"contextLength":"a","name":"n","enabled":"b","mode":"m","limits":{"contextLength":4}})", r,
      Mode::strict);
  ASSERT_FALSE(st);
  // enabled also has the wrong type, but the first error is the one that is kept. A wrong type
  // does not stop the reading, in contrast to an unknown member in strict mode.
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into field contextLength of type int");
  // Members after the failing ones were still read.
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.mode, "m");
  EXPECT_EQ(r.limits.contextLength, 4);
  EXPECT_FALSE(r.enabled);
}

TEST(JsonBind, StrictErrorsInDocumentOrder) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The second row has both kinds of error. The unknown member ends the reading, yet the type
  // error recorded before it is still the one reported. In the third row the unknown name lies
  // inside limits and comes first, so it wins over the later type error.
  const std::vector<Case> cases = {
      {R"({"extra":1,"name":2})", R"(json: unknown field "extra")"},
      {R"({"name":2,"extra":1})", "json: cannot unmarshal number 2 into field name of type string"},
      {R"({"limits":{"x":1},"name":2})", R"(json: unknown field "x")"},
  };
  for (const auto& c : cases) {
    Request r;
    auto st = vz::json::decode(c.in, r, Mode::strict);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().text(), c.error) << c.in;
  }
}

TEST(JsonBind, NullLeavesTargetUnchanged) {
  // Each field except mode gets a value other than its default, so that a null which reset or
  // cleared one would change the encoding. Request has no equality operator, and comparing the
  // encoded texts takes its place.
  Request preset;
  preset.name = "n";
  preset.contextLength = 3;
  preset.maxBytes = 4;
  preset.enabled = true;
  preset.ratio = 0.5;
  preset.tags = {"t"};
  preset.counts = {{"c", 1}};
  preset.limits.contextLength = 9;
  preset.params = Any(parseOK("[1]"));

  const std::vector<std::string> texts = {
      "null",
      R"({"name":null,"contextLength":null,"maxBytes":null,"enabled":null,"ratio":null,)"
      R"("tags":null,"counts":null,"limits":null,"params":null})",
      R"({"limits":{"contextLength":null}})",
      "{}",
  };
  for (const auto& text : texts) {
    Request r = preset;
    ASSERT_TRUE(vz::json::decode(text, r, Mode::strict)) << text;
    EXPECT_EQ(vz::json::encode(r), vz::json::encode(preset)) << text;
  }
}

TEST(JsonBind, ContainersAndNumbers) {
  Request r;
  // Filled beforehand to show that a list is replaced by the one in the document and not added to.
  r.tags = {"old"};
  ASSERT_TRUE(vz::json::decode(
      R"({"tags":["a","b"],"counts":{"z":1,"a":2},"ratio":2,"params":{"k":[1,2.5,"s"]},"enabled":true})", r,
      Mode::strict));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"a", 2}, {"z", 1}}));
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.params.kind(), Any::Kind::object);
  EXPECT_EQ(vz::json::encode(r.params), R"({"k":[1,2.5,"s"]})");

  double d = 0;
  ASSERT_TRUE(vz::json::decode("18446744073709551615", d, Mode::strict));
  // 2^64-1 has no exact double and rounds to 2^64. The literal on the right rounds the same way,
  // so the comparison is exact.
  EXPECT_EQ(d, 18446744073709551615.0);
  ASSERT_TRUE(vz::json::decode("-1e-3", d, Mode::strict));
  EXPECT_EQ(d, -0.001);
}

// Every zero reads as plain zero, so that a float read and written back
// reads as the same value: "-0.0" must not become "-0" and then 0.
TEST(JsonBind, ZeroOfEitherSignReadsAsPlainZero) {
  for (const char* text : {"0", "-0", "0.0", "-0.0", "-0e5", "-1e-400", "-1531E-751615", "1e-400"}) {
    for (Mode mode : {Mode::strict, Mode::lenient}) {
      // Starts at 1 so that a decode which left the target untouched would be noticed.
      double d = 1;
      ASSERT_TRUE(vz::json::decode(text, d, mode)) << text;
      EXPECT_EQ(d, 0.0) << text;
      // The comparison with 0.0 also holds for negative zero, so the sign needs a test of its own.
      // -1e-400 is the subtle case: it is no zero in the text but underflows to one, with the
      // minus sign still attached.
      EXPECT_FALSE(std::signbit(d)) << text;
      EXPECT_EQ(vz::json::encode(d), "0") << text;
    }
  }
}

TEST(JsonBind, NumbersBeyondADoubleOnlyFailTheFieldsThatReadThem) {
  // The same size as 1e400 but spelled in 401 digits without an exponent, so that detecting huge
  // numbers cannot rest on finding an "e".
  const std::string digits400 = "1" + std::string(400, '0');
  struct Case {
    std::string in;
    Mode mode;
    std::string error;           // "" when it decodes
    std::int64_t maxBytes = 0;   // when it decodes
    std::string params = "null";  // encoded, when it decodes
  };
  // Rows may stop early; the fields left out take the initial values given in Case. The row with
  // "1e400" in quotes makes sure that string text is not taken for a number, and the failing rows
  // show that a huge number is still called a number in messages, spelled as in the document.
  const std::vector<Case> cases = {
      {R"({"other":1e400,"maxBytes":7})", Mode::lenient, "", 7},
      {R"({"other":[-1E+999,{"x":)" + digits400 + R"(}],"maxBytes":-7})", Mode::lenient, "", -7},
      {R"({"other":"1e400","maxBytes":1})", Mode::lenient, "", 1},
      // Numbers after a huge one keep their own values.
      {R"({"other":[1e400,5],"params":[2,1e-400,3.5,-1e400],"maxBytes":9})", Mode::lenient, "", 9,
       "[2,0.0,3.5,-1e400]"},
      {R"({"params":1e400})", Mode::lenient, "", 0, "1e400"},
      {R"({"maxBytes":1e400})", Mode::lenient,
       "json: cannot unmarshal number 1e400 into field maxBytes of type int64"},
      {R"({"ratio":-1e400})", Mode::lenient,
       "json: cannot unmarshal number -1e400 into field ratio of type float64"},
      {R"({"name":1e400})", Mode::lenient, "json: cannot unmarshal number 1e400 into field name of type string"},
      {R"({"tags":1e400})", Mode::lenient, "json: cannot unmarshal number 1e400 into field tags of type list"},
      // Request bodies refuse them as they are parsed.
      {R"({"params":1e400})", Mode::strict, "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    Request r;
    auto st = vz::json::decode(c.in, r, c.mode);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.in << ": " << st.error().text();
      EXPECT_EQ(r.maxBytes, c.maxBytes) << c.in;
      EXPECT_EQ(vz::json::encode(r.params), c.params) << c.in;
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().text(), c.error) << c.in;
      EXPECT_EQ(st.error().code(), vz::Code::invalid) << c.in;
    }
  }
  // A free-form value keeps the text it was written in.
  auto v = vz::json::parseFirst("-12.5e999", Mode::lenient);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(Any(**v).kind(), Any::Kind::number_text);
  EXPECT_EQ(Any(**v).asText(), "-12.5e999");
}

TEST(JsonBind, DecodeReportsParseErrors) {
  Request r;
  // decode hands on the parser's codes, so its caller can tell a missing body (not_found) from a
  // damaged one (invalid).
  auto st = vz::json::decode("  ", r, Mode::strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), vz::Code::not_found);
  st = vz::json::decode(R"({"name":)", r, Mode::strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), vz::Code::invalid);
}

TEST(JsonBind, ForEachElementAndMember) {
  std::vector<std::string> seen;
  // Records the path next to each member. It is the path of the object being walked, x for both
  // members, and not one extended by the member's key.
  auto collectMember = [&](std::string_view k, const Value& v, const Path& p) -> Status {
    seen.push_back(std::string(k) + "=" + vz::json::encode(v) + "@" + p.text);
    return {};
  };
  ASSERT_TRUE(vz::json::forEachMember(parseOK(R"({"b":1,"a":[2]})"), Path{"x"}, "thing", collectMember));
  EXPECT_EQ(seen, (std::vector<std::string>{"b=1@x", "a=[2]@x"}));

  seen.clear();
  // null is walked like an empty object: success without a call. An array is refused before the
  // callback runs, so seen is still empty after both.
  ASSERT_TRUE(vz::json::forEachMember(parseOK("null"), Path{"x"}, "thing", collectMember));
  auto st = vz::json::forEachMember(parseOK("[1]"), Path{"x"}, "thing", collectMember);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal array into field x of type thing");
  EXPECT_TRUE(seen.empty());

  int calls = 0;
  // Fails on the second of three elements, which separates a walk that stops at once from one that
  // finishes and only then returns the error.
  auto countElement = [&](const Value&, const Path&) -> Status {
    if (++calls == 2) return std::unexpected(vz::Error("stop", vz::Code::invalid));
    return {};
  };
  ASSERT_TRUE(vz::json::forEachElement(parseOK("null"), Path{}, "list", countElement));
  EXPECT_EQ(calls, 0);
  st = vz::json::forEachElement(parseOK(R"({"a":1})"), Path{}, "things", countElement);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal object into things");
  EXPECT_EQ(calls, 0);
  st = vz::json::forEachElement(parseOK("[1,2,3]"), Path{}, "list", countElement);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stop");
  EXPECT_EQ(calls, 2) << "the first error stops the walk";
}

// ==== Round trip ====

TEST(JsonRoundTrip, RecordEncodesBackToTheSameText) {
  const std::string compact =
      R"({"name":"n\u003c\u2028\u4e2d","mode":"fast","contextLength":4096,"maxBytes":-9223372036854775808,)"
      R"("enabled":true,"ratio":0.1,"tags":["a","\u0026"],"counts":{"a":1,"b":2},)"
      R"("limits":{"contextLength":1,"maxBytes":2},)"
      R"("params":{"z":[1,2.5,8.0,18446744073709551615,"s",null,{}],"a":false}})";
  Request r;
  ASSERT_TRUE(vz::json::decode(compact, r, Mode::strict));
  EXPECT_EQ(r.name, "n<\xE2\x80\xA8\xE4\xB8\xAD");

  // \u4e2d comes back as the raw character; everything else as it was.
  const std::string want = vz::replaceAll(compact, "\\u4e2d", "\xE4\xB8\xAD");
  EXPECT_EQ(vz::json::encode(r), want);

  Request again;
  // A second pass through the indented layout shows that line breaks and spaces carry no meaning
  // and that nothing is lost on a repeated trip.
  ASSERT_TRUE(vz::json::decode(vz::json::encodeIndented(r), again, Mode::strict));
  EXPECT_EQ(vz::json::encode(again), want);
}

}  // namespace jsontest

// ==== Field tables ====

namespace jsontest {

// Embedded in Job, so its two members appear directly in Job's object and not under a key of their
// own. The equality operator is needed by the one Job defaults.
struct Span {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const Span&) const = default;
};

// One member of each kind a table holds.
struct Job {
  std::string name;
  std::string note;                    // omitted when empty
  Span span;                           // embedded
  std::optional<std::int64_t> limit;   // null when absent
  std::optional<std::string> owner;    // omitted when absent
  std::vector<std::string> tags;       // a form of its own: one comma-separated string, omitted when empty
  // std::optional compares presence as well as value, so a limit of 0 that came back as no limit
  // at all would count as a difference.
  bool operator==(const Job&) const = default;
};

void writeTags(Writer& w, std::string_view name, const Job& j) {
  // A custom entry decides by itself whether it appears: returning before w.member leaves out the
  // name as well, and no separator is written.
  if (j.tags.empty()) return;
  std::string joined;
  // The comma goes before each tag once joined has text, so {"a","b"} gives "a,b". For the tags to
  // come back unchanged they must be non-empty and hold no comma.
  for (const auto& t : j.tags) joined += (joined.empty() ? "" : ",") + t;
  w.member(name, joined);
}
Status readTags(const Value& v, Job& j, Mode mode, const Path& path) {
  std::string joined;
  // The string is read into a local before the old tags are cleared, so a value of the wrong type
  // leaves the record as it was.
  if (auto st = vz::json::readValue(v, joined, mode, path); !st) return st;
  j.tags.clear();
  for (std::size_t pos = 0; pos < joined.size();) {
    // When no comma is left, find gives npos and min turns that into the size, so the last tag
    // runs to the end. For "a,b" the first round takes 0 to 1, the second 2 to 3, and pos becomes
    // 4, which ends the loop.
    std::size_t comma = std::min(joined.find(',', pos), joined.size());
    j.tags.push_back(joined.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return {};
}

}  // namespace jsontest

// The specializations belong to vz::json and so stand outside namespace jsontest. They must come
// before the first use that needs them, because a template already instantiated for a type cannot
// be specialized for it afterwards.
template <>
struct vz::json::Fields<jsontest::Span> {
  static constexpr std::string_view typeName = "Span";
  static constexpr auto list = std::tuple{member("from", &jsontest::Span::from), member("to", &jsontest::Span::to)};
};

// The order of the list is the order of the output. embed puts from and to in its own place,
// between note and limit. The same list also serves reading, so a member missing from it would be
// neither written nor known to a strict decode.
template <>
struct vz::json::Fields<jsontest::Job> {
  static constexpr std::string_view typeName = "Job";
  static constexpr auto list = std::tuple{
      member("name", &jsontest::Job::name),
      memberOmitEmpty("note", &jsontest::Job::note),
      embed(&jsontest::Job::span),
      nullable("limit", &jsontest::Job::limit),
      nullableOmitted("owner", &jsontest::Job::owner),
      custom<jsontest::Job>("tags", jsontest::writeTags, jsontest::readTags)};
};

namespace jsontest {

TEST(JsonFieldTables, EachKindWritesItsFormAndReadsItBack) {
  struct Case {
    std::string name;
    Job job;
    std::string text;
  };
  // The rows set near neighbours apart: an absent limit is null but a limit of 0 is written as 0,
  // and an empty note is left out while an empty owner is written, because owner is left out only
  // when it has no value.
  const std::vector<Case> cases = {
      {"empty", Job{}, R"({"name":"","from":0,"to":0,"limit":null})"},
      {"every member set", Job{"n", "x", {1, 2}, 0, "me", {"a", "b"}},
       R"({"name":"n","note":"x","from":1,"to":2,"limit":0,"owner":"me","tags":"a,b"})"},
      {"an empty owner is still written", Job{"n", "", {}, 7, "", {"t"}},
       R"({"name":"n","from":0,"to":0,"limit":7,"owner":"","tags":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vz::json::encode(c.job), c.text);
    Job back;
    // Strict mode makes the table prove that it knows each name it has just written, including the
    // embedded ones and the custom tags.
    ASSERT_TRUE(vz::json::decode(c.text, back, Mode::strict));
    EXPECT_EQ(back, c.job);
  }
}

TEST(JsonFieldTables, NullLeavesANullableAsItIsAndUnknownMembersAreRefused) {
  Job j;
  j.limit = 5;
  j.owner = "me";
  // Table-driven records follow the same rules as the hand-written ones: names match in any case,
  // and null is accepted without clearing an optional that already has a value.
  ASSERT_TRUE(vz::json::decode(R"({"LIMIT":null,"owner":null,"From":3})", j, Mode::strict));
  EXPECT_EQ(j.limit, 5);
  EXPECT_EQ(j.owner, "me");
  EXPECT_EQ(j.span.from, 3) << "an embedded member matches by name like any other";

  auto st = vz::json::decode(R"({"limit":"x"})", j, Mode::strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal string into field limit of type int64");
  EXPECT_EQ(j.limit, 5) << "a value of the wrong type leaves the member as it was";

  st = vz::json::decode(R"({"tags":"a","extra":1})", j, Mode::strict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: unknown field \"extra\"");
}

TEST(JsonFieldTables, ATableOfTheCallersOwnWritesOnlyItsMembers) {
  // Lists limit before name, the reverse of Job's own table, to show that the order comes from the
  // table passed in and not from the type.
  constexpr auto kNameAndLimit = std::tuple{vz::json::nullable("limit", &Job::limit), vz::json::member("name", &Job::name)};
  Job j{"n", "x", {1, 2}, std::nullopt, "me", {"a"}};
  Writer w;
  w.beginObject();
  // Writes members only, without braces, so the object has to be open before the call and closed
  // after it. The note, span, owner and tags of j are set but stay out, while the absent limit
  // still appears as null.
  vz::json::writeMembers(w, j, kNameAndLimit);
  w.endObject();
  EXPECT_EQ(w.text(), R"({"limit":null,"name":"n"})");
}

}  // namespace jsontest
