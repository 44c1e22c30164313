// The JSON parser: the first value of a text (or the whole text), on top of
// nlohmann's SAX parser, with the rules of base/json.h for invalid UTF-8,
// huge numbers and nesting depth. Failures come back as Error values, never as exceptions.
#include "base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_internal.h"
#include "base/strings.h"

namespace vz::json {

using namespace internal;

namespace {

constexpr std::size_t kMaxDepth = 10000;

// A number literal of the input that a double cannot hold: its place among
// all number literals of the text (0 for the first), and its text.
struct HugeNumber {
  std::size_t ordinal;
  std::string text;
};

// Builds the DOM from the parser's events, as nlohmann's own DOM parser
// would (a repeated key keeps its last value), refusing deep nesting and
// keeping the error text instead of throwing. The huge numbers, which the
// input hands over as a plain 0 in their place, become values that hold their
// text. It speaks the library's public SAX interface only.
class DomBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  DomBuilder(Value& root, const std::vector<HugeNumber>& huge) : root_(root), huge_(huge) {}
  // The value of each member named key of the top-level object goes to
  // events instead of the tree.
  void divert(std::string_view key, ValueEvents& events) {
    divertKey_ = key;
    events_ = &events;
  }

  bool null() {
    if (diverting_) return divertedScalar(events_->null());
    return put(Value(nullptr));
  }
  bool boolean(bool b) {
    if (diverting_) return divertedScalar(events_->other());
    return put(Value(b));
  }
  bool number_integer(number_integer_t n) {
    const std::string* text = nextNumberIsHuge();
    if (diverting_) return divertedScalar(events_->other());
    if (text != nullptr) return hugeNumber(*text);
    return put(Value(n));
  }
  bool number_unsigned(number_unsigned_t n) {
    const std::string* text = nextNumberIsHuge();
    if (diverting_) return divertedScalar(events_->other());
    if (text != nullptr) return hugeNumber(*text);
    return put(Value(n));
  }
  bool number_float(number_float_t d, const string_t& /*text*/) {
    const std::string* huge = nextNumberIsHuge();
    if (diverting_) return divertedScalar(events_->other());
    if (huge != nullptr) return hugeNumber(*huge);
    return put(Value(d));
  }
  // Strings and keys are copied, not moved: the lexer's buffer keeps its
  // capacity for the next one instead of growing again from nothing.
  bool string(string_t& s) {
    if (diverting_) return divertedScalar(events_->string(s));
    return put(Value(s));
  }
  bool binary(binary_t& b) {
    if (diverting_) return divertedScalar(events_->other());
    return put(Value::binary(std::move(b)));
  }

  bool start_object(std::size_t /*len*/) {
    if (++depth_ > kMaxDepth) return tooDeep();
    if (diverting_) return divertedOpen(events_->startObject());
    open_.push_back(place(Value::object()));
    return true;
  }
  bool key(string_t& k) {
    if (diverting_) return refusedUnless(events_->key(k));
    if (events_ != nullptr && depth_ == 1 && k == divertKey_) {
      diverting_ = true;
      divertedOpen_ = 0;
      return true;
    }
    member_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() {
    --depth_;
    if (diverting_) return divertedClose(events_->endObject());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*len*/) {
    if (++depth_ > kMaxDepth) return tooDeep();
    if (diverting_) return divertedOpen(events_->startArray());
    open_.push_back(place(Value::array()));
    return true;
  }
  bool end_array() {
    --depth_;
    if (diverting_) return divertedClose(events_->endArray());
    open_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    failed_ = true;
    message_ = ex.what();
    return false;
  }

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  // Puts v where the next value goes: the root, the end of the open array,
  // or the member whose key came last. Returns where it went.
  Value* place(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool tooDeep() {
    failed_ = true;
    message_ = "exceeded max depth";
    return false;
  }

  // The number literals come in document order, one call each.
  const std::string* nextNumberIsHuge() {
    const std::size_t ordinal = numbers_++;
    if (nextHuge_ < huge_.size() && huge_[nextHuge_].ordinal == ordinal) return &huge_[nextHuge_++].text;
    return nullptr;
  }
  bool hugeNumber(const std::string& text) {
    return put(Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kHugeNumberSubtype));
  }

  // The diverted value's events: it ends with the scalar or the close that
  // leaves no container of it open.
  bool refusedUnless(bool taken) {
    if (!taken) {
      failed_ = true;
      message_ = "a diverted value was refused";
    }
    return taken;
  }
  bool divertedScalar(bool taken) {
    if (divertedOpen_ == 0) diverting_ = false;
    return refusedUnless(taken);
  }
  bool divertedOpen(bool taken) {
    ++divertedOpen_;
    return refusedUnless(taken);
  }
  bool divertedClose(bool taken) {
    if (--divertedOpen_ == 0) diverting_ = false;
    return refusedUnless(taken);
  }

  std::string_view divertKey_;
  ValueEvents* events_ = nullptr;
  bool diverting_ = false;
  std::size_t divertedOpen_ = 0;  // containers of the diverted value still open

  Value& root_;
  std::vector<Value*> open_;  // the objects and arrays being filled, innermost last
  Value* member_ = nullptr;   // the member of the innermost object that the next value fills
  const std::vector<HugeNumber>& huge_;  // ascending ordinals
  std::size_t numbers_ = 0;
  std::size_t nextHuge_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::string message_;
};

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string withoutLibraryPrefix(std::string msg) {
  if (msg.starts_with("[json.exception.")) {
    std::size_t end = msg.find("] ");
    if (end != std::string::npos) msg.erase(0, end + 2);
  }
  return msg;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


// Length of the number literal at s[i], read by JSON's grammar as greedily
// as the parser's lexer reads it, or 0 when what starts there is not a
// well-formed literal (the parser refuses it).
std::size_t numberLiteralAt(std::string_view s, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (!digit(j)) return 0;
  if (s[j] == '0') {
    ++j;
  } else {
    while (digit(j)) ++j;
  }
  if (j < s.size() && s[j] == '.') {
    ++j;
    if (!digit(j)) return 0;
    while (digit(j)) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (!digit(j)) return 0;
    while (digit(j)) ++j;
  }
  return j - i;
}

// Whether a well-formed literal is beyond a double's range, the way the
// parser judges it (strtod gives an infinity).
bool beyondDoubleRange(std::string_view literal) {
  // Without an exponent, it takes 309 digits to get there.
  if (literal.find_first_of("eE") == std::string_view::npos && literal.size() < 309) return false;
  const std::string copy(literal);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The first '"', '-' or digit at or after i, or s.size(): 16 bytes at a
// time with SSE2, one at a time otherwise and for the rest.
std::size_t findQuoteOrNumber(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i fromZero = _mm_sub_epi8(v, _mm_set1_epi8('0'));  // 0 to 9 for a digit
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(fromZero, _mm_set1_epi8(9)), fromZero);
    const __m128i hit = _mm_or_si128(
        digit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-'))));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '-' && (s[i] < '0' || s[i] > '9')) ++i;
  return i;
}

// The input as the parser gets it. Every change keeps the length, so the
// positions in error messages stay those of the original text.
struct PreparedInput {
  std::string changed;  // the changed text, when `edited`
  bool edited = false;
  std::vector<HugeNumber> huge;
};

// Walks the JSON text once, telling strings from the rest:
//  - in a string, an escape of a lone surrogate (a high one not followed by
//    the escape of a low one, or a low one on its own) becomes "\ufffd";
//  - outside strings, with keepHuge, a number literal beyond a double's
//    range is noted with its text and becomes "0" followed by blanks.
// Text after the first value, or after an error, may be changed too: the
// parser never reads it, or fails before it.
PreparedInput prepare(std::string_view text, bool keepHuge) {
  PreparedInput in;
  auto edit = [&](std::size_t at, std::string_view with) {
    if (!in.edited) {
      in.changed.assign(text);
      in.edited = true;
    }
    in.changed.replace(at, with.size(), with);
  };
  bool inString = false;
  std::size_t numbers = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else if (c != '\\') {
        i = findQuoteOrBackslash(text, i + 1);
      } else if (int unit = escapedUnitAt(text, i); unit < 0) {
        i += 2;  // any other escape, its character included
      } else if (isHighSurrogate(unit) && isLowSurrogate(escapedUnitAt(text, i + 6))) {
        i += 12;  // a proper pair
      } else {
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) edit(i, "\\ufffd");
        i += 6;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (!keepHuge) {
      i = std::min(text.find('"', i), text.size());  // only strings matter here
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      i = findQuoteOrNumber(text, i + 1);  // white space and punctuation between
      continue;
    }
    const std::size_t n = numberLiteralAt(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (beyondDoubleRange(text.substr(i, n))) {
      in.huge.push_back(HugeNumber{numbers, std::string(text.substr(i, n))});
      edit(i, "0" + std::string(n - 1, ' '));
    }
    ++numbers;
    i += n;
  }
  return in;
}

// A member whose value goes elsewhere (parseWholeDiverting).
struct Diversion {
  std::string_view key;
  ValueEvents* events = nullptr;
};

// Parses text, already valid UTF-8. whole: nothing but white space may
// follow the value.
Result<std::shared_ptr<const Value>> parseValid(std::string_view text, Mode mode, bool whole,
                                                const Diversion& diversion) {
  std::size_t start = 0;
  while (start < text.size() && isJSONSpace(text[start])) ++start;
  if (start == text.size()) return std::unexpected(Error("unexpected end of JSON input", Code::not_found));
  if (whole) {
    // The parser would skip a leading byte order mark, and take a NUL byte
    // for the end of the input.
    if (text.starts_with("\xEF\xBB\xBF")) {
      return std::unexpected(Error("invalid byte order mark before the JSON value", Code::invalid));
    }
    if (text.find('\0') != std::string_view::npos) {
      return std::unexpected(Error("invalid NUL byte in the JSON text", Code::invalid));
    }
  }

  PreparedInput prepared = prepare(text, mode == Mode::lenient);
  if (prepared.edited) text = prepared.changed;
  auto root = std::make_shared<Value>();
  DomBuilder builder(*root, prepared.huge);
  if (diversion.events != nullptr) builder.divert(diversion.key, *diversion.events);
  // Not strict: parsing stops after the first value and never reads further.
  // Strict: the end of the input must follow, white space aside.
  bool ok = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                             /*strict=*/whole);
  if (!ok || builder.failed()) {
    std::string msg = builder.message().empty() ? std::string("invalid JSON") : withoutLibraryPrefix(builder.message());
    return std::unexpected(Error(std::move(msg), Code::invalid));
  }
  return std::shared_ptr<const Value>(std::move(root));
}

}  // namespace

// ==== Parsing ====

namespace {

Result<std::shared_ptr<const Value>> parse(std::string_view text, Mode mode, bool whole,
                                           const Diversion& diversion = {}) {
  try {
    if (validUTF8(text)) return parseValid(text, mode, whole, diversion);
    std::string clean = sanitizeUTF8(text);
    return parseValid(clean, mode, whole, diversion);
  } catch (const std::exception& e) {
    return std::unexpected(Error(withoutLibraryPrefix(e.what()), Code::invalid));
  } catch (...) {
    return std::unexpected(internalError("parse failed"));
  }
}

}  // namespace

Result<std::shared_ptr<const Value>> parseFirst(std::string_view text, Mode mode) {
  return parse(text, mode, /*whole=*/false);
}

Result<std::shared_ptr<const Value>> parseWhole(std::string_view text, Mode mode) {
  return parse(text, mode, /*whole=*/true);
}

Result<std::shared_ptr<const Value>> parseWholeDiverting(std::string_view text, Mode mode, std::string_view key,
                                                        ValueEvents& events) {
  return parse(text, mode, /*whole=*/true, Diversion{key, &events});
}

}  // namespace vz::json
