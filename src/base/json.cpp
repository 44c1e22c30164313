// The JSON layer: Go-style encoding, first-value parsing on top of
// nlohmann's SAX parser, and binding of parsed values to typed fields.
//
// This is the one translation unit that includes the full nlohmann library.
// Nothing in here lets an exception out: library and allocation failures
// become Error values (or, for the writer, an incomplete text).
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/strings.h"

namespace vz::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// Runs f, swallowing any exception: the writer promises never to throw.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// Go's encoding/json layout of a float64: %f-style between 1e-6 and 1e21,
// exponent form outside ("1e+21", "1e-7"), shortest digits that read back
// the same. Callers handle NaN and infinities.
std::string formatFloat(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (res.ec != std::errc()) return "0";  // cannot happen with 64 bytes
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s(sci);
    // "1e-07" -> "1e-7", as Go does; positive exponents keep two digits.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Positional form built from the shortest digits. std::to_chars in fixed
  // mode would print the exact binary value of large numbers
  // (18446744073709551616 where Go writes 18446744073709552000).
  std::string out;
  std::string digits;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = 0;
  std::string_view expText = sci.substr(i + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    out.append(digits, 0, static_cast<std::size_t>(std::min(dp, nd)));
    if (dp > nd) out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    for (int j = dp; j < nd; ++j) out.push_back(j < 0 ? '0' : digits[static_cast<std::size_t>(j)]);
  }
  return out;
}

// Text of a parsed number written with a fraction or an exponent (or too
// large for 64 bits). Only the double survives parsing, so this is its
// shortest text, with ".0" added when that text would otherwise read back
// as an integer: 8.0 stays "8.0", 1.50 becomes "1.5", 8e0 becomes "8.0".
std::string floatLiteralText(double d) {
  if (!std::isfinite(d)) return "null";
  std::string s = formatFloat(d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// nlohmann's get_ptr<number_integer_t*> also answers for unsigned values
// (reading the same bits as signed), so number access goes through these.
const std::int64_t* signedPtr(const Value& v) {
  return v.type() == Value::value_t::number_integer ? v.get_ptr<const Value::number_integer_t*>() : nullptr;
}
const std::uint64_t* unsignedPtr(const Value& v) {
  return v.type() == Value::value_t::number_unsigned ? v.get_ptr<const Value::number_unsigned_t*>() : nullptr;
}

// A number literal beyond a double's range, read leniently, is held as the
// text it was written in, in a binary value: JSON text never yields one
// otherwise.
constexpr std::uint8_t kHugeNumberSubtype = 'N';

std::string hugeNumberText(const Value& v) {
  const auto& bytes = *v.get_ptr<const Value::binary_t*>();
  return std::string(bytes.begin(), bytes.end());
}

std::string numberText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::binary:
      return hugeNumberText(v);
    case Value::value_t::number_integer:
      return std::to_string(*v.get_ptr<const Value::number_integer_t*>());
    case Value::value_t::number_unsigned:
      return std::to_string(*v.get_ptr<const Value::number_unsigned_t*>());
    case Value::value_t::number_float:
      return floatLiteralText(*v.get_ptr<const Value::number_float_t*>());
    default:
      return "";
  }
}

// How a value is named in type errors, as Go's decoder names it.
std::string kindText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
    case Value::value_t::binary:
      return "number " + numberText(v);
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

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

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) {
    if (const std::string* text = nextNumberIsHuge()) return hugeNumber(*text);
    return put(Value(n));
  }
  bool number_unsigned(number_unsigned_t n) {
    if (const std::string* text = nextNumberIsHuge()) return hugeNumber(*text);
    return put(Value(n));
  }
  bool number_float(number_float_t d, const string_t& /*text*/) {
    if (const std::string* huge = nextNumberIsHuge()) return hugeNumber(*huge);
    return put(Value(d));
  }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t& b) { return put(Value::binary(std::move(b))); }

  bool start_object(std::size_t /*len*/) {
    if (++depth_ > kMaxDepth) return tooDeep();
    open_.push_back(place(Value::object()));
    return true;
  }
  bool key(string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*len*/) {
    if (++depth_ > kMaxDepth) return tooDeep();
    open_.push_back(place(Value::array()));
    return true;
  }
  bool end_array() {
    --depth_;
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the escape "\uXXXX" at s[i], or -1 when no such
// escape starts there.
int escapedUnitAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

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
        ++i;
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
    if (!keepHuge || (c != '-' && (c < '0' || c > '9'))) {
      ++i;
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

// Parses text, already valid UTF-8. whole: nothing but white space may
// follow the value.
Result<std::shared_ptr<const Value>> parseValid(std::string_view text, Mode mode, bool whole) {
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

const std::shared_ptr<const Value>& nullValue() {
  static const std::shared_ptr<const Value> v = std::make_shared<const Value>();
  return v;
}

Error internalError(const char* what) {
  return Error(std::string("json: ") + what, Code::unknown);
}

}  // namespace

// ==== Writer ====

void Writer::newline() {
  if (!indented_) return;
  out_.push_back('\n');
  out_.append(2 * counts_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_.push_back(',');
  ++counts_.back();
  newline();
}

Writer& Writer::beginObject() {
  guarded([&] {
    beforeValue();
    out_.push_back('{');
    counts_.push_back(0);
  });
  return *this;
}

Writer& Writer::endObject() {
  guarded([&] {
    afterKey_ = false;
    if (!counts_.empty()) {
      std::size_t n = counts_.back();
      counts_.pop_back();
      if (n > 0) newline();
    }
    out_.push_back('}');
  });
  return *this;
}

Writer& Writer::beginArray() {
  guarded([&] {
    beforeValue();
    out_.push_back('[');
    counts_.push_back(0);
  });
  return *this;
}

Writer& Writer::endArray() {
  guarded([&] {
    afterKey_ = false;
    if (!counts_.empty()) {
      std::size_t n = counts_.back();
      counts_.pop_back();
      if (n > 0) newline();
    }
    out_.push_back(']');
  });
  return *this;
}

Writer& Writer::key(std::string_view name) {
  guarded([&] {
    // A key is laid out like an array element; its value follows directly.
    afterKey_ = false;
    beforeValue();
    appendQuoted(out_, name);
    out_.push_back(':');
    if (indented_) out_.push_back(' ');
    afterKey_ = true;
  });
  return *this;
}

Writer& Writer::string(std::string_view s) {
  guarded([&] {
    beforeValue();
    appendQuoted(out_, s);
  });
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  guarded([&] {
    beforeValue();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  });
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t n) {
  guarded([&] {
    beforeValue();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
  });
  return *this;
}

Writer& Writer::number(double d) {
  guarded([&] {
    beforeValue();
    if (!std::isfinite(d)) {
      out_.append("null");
    } else {
      out_.append(formatFloat(d));
    }
  });
  return *this;
}

Writer& Writer::boolean(bool b) {
  guarded([&] {
    beforeValue();
    out_.append(b ? "true" : "false");
  });
  return *this;
}

Writer& Writer::null() {
  guarded([&] {
    beforeValue();
    out_.append("null");
  });
  return *this;
}

Writer& Writer::value(const Value& v) {
  guarded([&] {
    // Iterative: a parsed value may nest 10000 levels deep, too deep for
    // one stack frame per level on small (or sanitizer-sized) stacks.
    struct Open {
      const Value* container;
      std::size_t next;  // index of the next element or member to write
    };
    std::vector<Open> open;
    auto put = [&](const Value& x) {
      switch (x.type()) {
        case Value::value_t::object:
          beginObject();
          open.push_back(Open{&x, 0});
          break;
        case Value::value_t::array:
          beginArray();
          open.push_back(Open{&x, 0});
          break;
        case Value::value_t::string:
          string(*x.get_ptr<const Value::string_t*>());
          break;
        case Value::value_t::boolean:
          boolean(*x.get_ptr<const Value::boolean_t*>());
          break;
        case Value::value_t::number_integer:
          integer(*x.get_ptr<const Value::number_integer_t*>());
          break;
        case Value::value_t::number_unsigned:
          unsignedInteger(*x.get_ptr<const Value::number_unsigned_t*>());
          break;
        case Value::value_t::number_float:
          beforeValue();
          out_.append(floatLiteralText(*x.get_ptr<const Value::number_float_t*>()));
          break;
        case Value::value_t::binary:  // a huge number, written as it was read
          beforeValue();
          out_.append(hugeNumberText(x));
          break;
        default:  // null; discarded never comes out of the parser
          null();
          break;
      }
    };
    put(v);
    while (!open.empty()) {
      // put() may grow `open`, so the top entry is copied, not referenced.
      Open top = open.back();
      if (const auto* members = top.container->get_ptr<const Value::object_t*>()) {
        if (top.next == members->size()) {
          open.pop_back();
          endObject();
          continue;
        }
        ++open.back().next;
        const auto& member = *(members->begin() + static_cast<std::ptrdiff_t>(top.next));
        key(member.first);
        put(member.second);
      } else {
        const auto& elements = *top.container->get_ptr<const Value::array_t*>();
        if (top.next == elements.size()) {
          open.pop_back();
          endArray();
          continue;
        }
        ++open.back().next;
        put(elements[top.next]);
      }
    }
  });
  return *this;
}

void appendQuoted(std::string& out, std::string_view s) {
  guarded([&] {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
      // The longest run that goes out unchanged is copied in one piece.
      std::size_t run = i;
      char32_t cp = 0;
      std::size_t n = 0;
      while (run < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[run]);
        if (c < 0x80) {
          if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
          ++run;
          continue;
        }
        n = utf8SequenceAt(s, run, &cp);
        if (n == 0 || cp == 0x2028 || cp == 0x2029) break;
        run += n;
      }
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"':
            out.append("\\\"");
            break;
          case '\\':
            out.append("\\\\");
            break;
          case '\n':
            out.append("\\n");
            break;
          case '\r':
            out.append("\\r");
            break;
          case '\t':
            out.append("\\t");
            break;
          default:  // the other control characters, and '<', '>', '&'
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        ++i;
      } else if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      }
    }
    out.push_back('"');
  });
}

// ==== Parsing ====

namespace {

Result<std::shared_ptr<const Value>> parse(std::string_view text, Mode mode, bool whole) {
  try {
    if (validUTF8(text)) return parseValid(text, mode, whole);
    std::string clean = sanitizeUTF8(text);
    return parseValid(clean, mode, whole);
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

// ==== Any ====

Any::Any() : v_(nullValue()) {}

Any::Any(const Value& v) : v_(nullValue()) {
  try {
    v_ = std::make_shared<const Value>(v);
  } catch (...) {
    // Left null: the only failure here is running out of memory.
  }
}

Any::Kind Any::kind() const {
  switch (v_->type()) {
    case Value::value_t::boolean:
      return Kind::boolean;
    case Value::value_t::number_integer:
      return Kind::integer;
    case Value::value_t::number_unsigned:
      if (*v_->get_ptr<const Value::number_unsigned_t*>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Kind::unsigned_integer;
      }
      return Kind::integer;
    case Value::value_t::number_float:
    case Value::value_t::binary:
      return Kind::number_text;
    case Value::value_t::string:
      return Kind::string;
    case Value::value_t::array:
      return Kind::array;
    case Value::value_t::object:
      return Kind::object;
    default:
      return Kind::null;
  }
}

bool Any::asBool() const {
  const auto* b = v_->get_ptr<const Value::boolean_t*>();
  return b != nullptr && *b;
}

std::int64_t Any::asInt() const {
  if (const auto* n = signedPtr(*v_)) return *n;
  if (const auto* u = unsignedPtr(*v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
  }
  return 0;
}

std::uint64_t Any::asUnsigned() const {
  if (const auto* u = unsignedPtr(*v_)) return *u;
  if (const auto* n = signedPtr(*v_)) {
    if (*n >= 0) return static_cast<std::uint64_t>(*n);
  }
  return 0;
}

std::string Any::asText() const {
  try {
    if (const auto* s = v_->get_ptr<const Value::string_t*>()) return *s;
    return numberText(*v_);
  } catch (...) {
    return "";
  }
}

void write(Writer& w, const Any& a) { w.value(a.value()); }

// ==== Binding ====

Error typeError(const Value& v, const Path& path, std::string_view type) {
  try {
    std::string msg = "json: cannot unmarshal " + kindText(v) + " into ";
    if (!path.text.empty()) msg.append("field ").append(path.text).append(" of type ");
    msg.append(type);
    return Error(std::move(msg), Code::invalid);
  } catch (...) {
    return internalError("type error");
  }
}

Error unknownFieldError(std::string_view name) {
  try {
    std::string msg = "json: unknown field ";
    appendQuoted(msg, name);
    return Error(std::move(msg), Code::invalid);
  } catch (...) {
    return internalError("unknown field");
  }
}

bool isNull(const Value& v) { return v.is_null(); }

bool isArray(const Value& v) { return v.is_array(); }

Status readValue(const Value& v, std::string& out, Mode, const Path& path) {
  if (v.is_null()) return {};
  const auto* s = v.get_ptr<const Value::string_t*>();
  if (s == nullptr) return std::unexpected(typeError(v, path, "string"));
  try {
    out = *s;
  } catch (...) {
    return std::unexpected(internalError("out of memory"));
  }
  return {};
}

Status readValue(const Value& v, bool& out, Mode, const Path& path) {
  if (v.is_null()) return {};
  const auto* b = v.get_ptr<const Value::boolean_t*>();
  if (b == nullptr) return std::unexpected(typeError(v, path, "bool"));
  out = *b;
  return {};
}

namespace {

// An integer literal within [lo, hi]; anything else is a type error.
template <class Int>
Status readInteger(const Value& v, Int& out, const Path& path, std::string_view type) {
  constexpr std::int64_t lo = std::numeric_limits<Int>::min();
  constexpr std::int64_t hi = std::numeric_limits<Int>::max();
  if (v.is_null()) return {};
  if (const auto* n = signedPtr(v)) {
    if (*n >= lo && *n <= hi) {
      out = static_cast<Int>(*n);
      return {};
    }
  } else if (const auto* u = unsignedPtr(v)) {
    if (*u <= static_cast<std::uint64_t>(hi)) {
      out = static_cast<Int>(*u);
      return {};
    }
  }
  return std::unexpected(typeError(v, path, type));
}

}  // namespace

Status readValue(const Value& v, std::int64_t& out, Mode, const Path& path) {
  return readInteger(v, out, path, "int64");
}

Status readValue(const Value& v, int& out, Mode, const Path& path) { return readInteger(v, out, path, "int"); }

Status readValue(const Value& v, std::uint64_t& out, Mode, const Path& path) {
  if (v.is_null()) return {};
  if (const auto* n = signedPtr(v)) {
    if (*n >= 0) {
      out = static_cast<std::uint64_t>(*n);
      return {};
    }
  } else if (const auto* u = unsignedPtr(v)) {
    out = *u;
    return {};
  }
  return std::unexpected(typeError(v, path, "uint64"));
}

Status readValue(const Value& v, double& out, Mode, const Path& path) {
  switch (v.type()) {
    case Value::value_t::null:
      return {};
    case Value::value_t::number_integer:
      out = static_cast<double>(*v.get_ptr<const Value::number_integer_t*>());
      return {};
    case Value::value_t::number_unsigned:
      out = static_cast<double>(*v.get_ptr<const Value::number_unsigned_t*>());
      return {};
    case Value::value_t::number_float:
      out = *v.get_ptr<const Value::number_float_t*>();
      // A zero reads as plain zero whatever its sign, as "-0" does (the
      // parser takes it for the integer 0): "-0.0" or "-1e-400" must not
      // write back as "-0" and then read as another value.
      if (out == 0) out = 0.0;
      return {};
    default:
      return std::unexpected(typeError(v, path, "float64"));
  }
}

Status readValue(const Value& v, Any& out, Mode, const Path&) {
  if (v.is_null()) return {};
  out = Any(v);
  return {};
}

Status forEachElement(const Value& v, const Path& path, std::string_view type,
                      const std::function<Status(const Value&, const Path&)>& fn) {
  if (v.is_null()) return {};
  const auto* items = v.get_ptr<const Value::array_t*>();
  if (items == nullptr) return std::unexpected(typeError(v, path, type));
  try {
    // Elements share their container's path, as in Go's messages.
    for (const auto& item : *items) VZ_RETURN_IF_ERROR(fn(item, path));
  } catch (const std::exception& e) {
    return std::unexpected(internalError(e.what()));
  }
  return {};
}

Status forEachMember(const Value& v, const Path& path, std::string_view type,
                     const std::function<Status(std::string_view, const Value&, const Path&)>& fn) {
  if (v.is_null()) return {};
  const auto* members = v.get_ptr<const Value::object_t*>();
  if (members == nullptr) return std::unexpected(typeError(v, path, type));
  try {
    // Map values share their container's path, as in Go's messages.
    for (const auto& [k, member] : *members) VZ_RETURN_IF_ERROR(fn(k, member, path));
  } catch (const std::exception& e) {
    return std::unexpected(internalError(e.what()));
  }
  return {};
}

ObjectReader::ObjectReader(const Value& v, Mode mode, Path path, std::string typeName)
    : v_(v), mode_(mode), path_(std::move(path)), typeName_(std::move(typeName)) {}

Status ObjectReader::finish() {
  if (v_.is_null()) return {};
  const auto* members = v_.get_ptr<const Value::object_t*>();
  if (members == nullptr) return std::unexpected(typeError(v_, path_, typeName_));
  try {
    Status first;
    // The parser keeps one entry per name (the last value, at the place the
    // name first appeared), so a repeated member is read once, last one wins.
    for (const auto& [name, member] : *members) {
      const Field* match = nullptr;
      for (const auto& f : fields_) {
        if (f.name == name) {
          match = &f;
          break;
        }
      }
      if (match == nullptr) {
        for (const auto& f : fields_) {
          if (equalFoldASCII(f.name, name)) {
            match = &f;
            break;
          }
        }
      }
      if (match == nullptr) {
        if (mode_ == Mode::lenient) continue;
        // Errors are reported in document order: a wrong type met earlier
        // still comes first.
        if (!first) return first;
        return std::unexpected(unknownFieldError(name));
      }
      auto st = match->read(member, mode_, path_.child(match->name));
      if (!st && first) first = std::move(st);
    }
    return first;
  } catch (const std::exception& e) {
    return std::unexpected(internalError(e.what()));
  } catch (...) {
    return std::unexpected(internalError("read failed"));
  }
}

}  // namespace vz::json
