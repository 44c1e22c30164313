// The JSON writer: the encoding of base/json.h, for values and for parsed documents.
// Nothing in here lets an exception out: a library or allocation failure
// leaves an incomplete text.
#include "base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
#include "base/time.h"

namespace vz::json {

using namespace internal;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Runs f, swallowing any exception: the writer promises never to throw.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// The layout of a float64: %f-style between 1e-6 and 1e21,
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
    // "1e-07" -> "1e-7": a negative exponent has no leading zero; positive
    // exponents keep two digits.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Positional form built from the shortest digits. std::to_chars in fixed
  // mode would print the exact binary value of large numbers
  // (18446744073709551616 where the shortest digits give
  // 18446744073709552000).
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

}  // namespace

namespace internal {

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

}  // namespace internal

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

Writer& Writer::open(char bracket) {
  guarded([&] {
    beforeValue();
    out_.push_back(bracket);
    counts_.push_back(0);
  });
  return *this;
}

Writer& Writer::close(char bracket) {
  guarded([&] {
    afterKey_ = false;
    if (!counts_.empty()) {
      std::size_t n = counts_.back();
      counts_.pop_back();
      if (n > 0) newline();
    }
    out_.push_back(bracket);
  });
  return *this;
}

Writer& Writer::beginObject() { return open('{'); }
Writer& Writer::endObject() { return close('}'); }
Writer& Writer::beginArray() { return open('['); }
Writer& Writer::endArray() { return close(']'); }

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

Writer& Writer::time(const Time& t) {
  guarded([&] {
    beforeValue();
    out_.push_back('"');
    appendRFC3339Nano(out_, t);
    out_.push_back('"');
  });
  return *this;
}

void Writer::reserve(std::size_t bytes) {
  guarded([&] { out_.reserve(bytes); });
}

namespace {

// The decimal digits of any 64-bit integer, with its sign.
template <class N>
void appendDecimal(std::string& out, N n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace

Writer& Writer::integer(std::int64_t n) {
  guarded([&] {
    beforeValue();
    appendDecimal(out_, n);
  });
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t n) {
  guarded([&] {
    beforeValue();
    appendDecimal(out_, n);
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

namespace {

// The scan of appendQuoted. Text goes out in runs copied unchanged; a run
// ends at a byte that must be escaped (a control character, '"', '\\', '<',
// '>', '&'), at an invalid UTF-8 byte, and at U+2028 or U+2029. Plain ASCII
// is skipped 16 bytes at a time (SSE2, on every x86-64) or 8 at a time (one
// 64-bit word, everywhere), then byte by byte; a multi-byte sequence is
// checked where it stands, without decoding its code point.

// Whether an ASCII byte goes out as it is.
constexpr bool isPlainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of w that is not plain ASCII, and only of
// those. Each step keeps every byte below 0x100, so no carry crosses bytes.
constexpr std::uint64_t notPlainBytes(std::uint64_t w) {
  const std::uint64_t low = w & ~kHighBits;  // the low seven bits of each byte
  auto equal = [low](unsigned char c) {
    const std::uint64_t x = low ^ (kOnes * c);  // 0 where the byte is c
    return ~(x + kOnes * 0x7F) & kHighBits;     // high bit set where x is 0
  };
  const std::uint64_t control = ~(low + kOnes * (0x80 - 0x20)) & kHighBits;  // below 0x20
  return (w & kHighBits) | control | equal('"') | equal('\\') | equal('<') | equal('>') | equal('&');
}

// The first byte at or after p that is not plain ASCII, or end.
const char* skipPlainASCII(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare: below 0x20, and every byte from 0x80 (negative).
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  // The rest (below 16 bytes with SSE2, all of it without).
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t flags = notPlainBytes(w);
    if (flags != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(flags) : std::countl_zero(flags);
      return p + bit / 8;
    }
    p += 8;
  }
  while (p != end && isPlainASCII(static_cast<unsigned char>(*p))) ++p;
  return p;
}

constexpr bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence that starts with the byte (0x80 or
// above) at p and goes out unchanged; 0 when it is invalid or is U+2028 or
// U+2029. The bounds are those of utf8SequenceAt (base/strings.h): no
// overlong form, no surrogate, nothing above U+10FFFF.
inline std::size_t plainSequence(const char* p, const char* end) {
  const auto b = [p](int k) { return static_cast<unsigned char>(p[k]); };
  const unsigned char c = b(0);
  const std::ptrdiff_t left = end - p;
  if (c >= 0xE0 && c <= 0xEF) {  // most of Chinese text
    if (left < 3) return 0;
    const unsigned char c1 = b(1);
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !isContinuation(b(2))) return 0;
    if (c == 0xE2 && c1 == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 0;  // U+2028, U+2029
    return 3;
  }
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && isContinuation(b(1)) ? 2 : 0;
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char c1 = b(1);
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && isContinuation(b(2)) && isContinuation(b(3)) ? 4 : 0;
  }
  return 0;  // a continuation byte, C0, C1, F5 to FF
}

// Appends the escape of the character at p, which the scan stopped at, and
// returns the bytes it stands for.
std::size_t appendEscape(std::string& out, const char* p, const char* end) {
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c >= 0x80) {
    // U+2028 and U+2029 (three bytes), or one invalid byte.
    if (end - p >= 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029");
      return 3;
    }
    out.append("\\ufffd");
    return 1;
  }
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
    default: {  // the other control characters, and '<', '>', '&'
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
  return 1;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  guarded([&] {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;  // start of the run not yet copied
    while (true) {
      p = skipPlainASCII(p, end);
      // Multi-byte sequences, one after another, stay in the run.
      while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
        const std::size_t n = plainSequence(p, end);
        if (n == 0) break;
        p += n;
      }
      if (p == end) break;
      if (isPlainASCII(static_cast<unsigned char>(*p))) continue;
      out.append(run, static_cast<std::size_t>(p - run));
      p += appendEscape(out, p, end);
      run = p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
  });
}

namespace {

// The length of the escape at p (its backslash) when appendEscape writes
// it for the character it stands for, or 0.
std::size_t writtenEscape(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  if (end - p < 6) return 0;
  const std::string_view unit(p + 2, 4);
  if (unit == "2028" || unit == "2029") return 6;
  if (unit[0] != '0' || unit[1] != '0') return 0;
  // The writer's digits are in lower case.
  const int hi = hexDigitValue(unit[2]);
  const int lo = hexDigitValue(unit[3]);
  if (hi < 0 || lo < 0 || (unit[2] >= 'A' && unit[2] <= 'F') || (unit[3] >= 'A' && unit[3] <= 'F')) return 0;
  const int c = hi * 16 + lo;
  const bool escaped = (c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == '<' || c == '>' || c == '&';
  return escaped ? 6 : 0;
}

}  // namespace

std::size_t writtenQuotedEnd(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::string_view::npos;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + at + 1;
  while (true) {
    p = skipPlainASCII(p, end);
    while (p != end && static_cast<unsigned char>(*p) >= 0x80) {
      const std::size_t n = plainSequence(p, end);
      if (n == 0) return std::string_view::npos;
      p += n;
    }
    if (p == end) return std::string_view::npos;
    if (isPlainASCII(static_cast<unsigned char>(*p))) continue;
    if (*p == '"') return static_cast<std::size_t>(p + 1 - begin);
    if (*p != '\\') return std::string_view::npos;  // as it is, appendQuoted escapes it
    const std::size_t n = writtenEscape(p, end);
    if (n == 0) return std::string_view::npos;
    p += n;
  }
}

}  // namespace vz::json

namespace vz::json {

namespace {

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string unquote(std::string_view literal) {
  if (literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') {
    literal = literal.substr(1, literal.size() - 2);
  }
  std::string out;
  out.reserve(literal.size());
  const char* p = literal.data();
  const char* const end = p + literal.size();
  while (p != end) {
    const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (backslash == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, backslash);
    p = backslash + 1;
    if (p == end) {
      appendUTF8(out, kReplacement);
      break;
    }
    const char c = *p++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        appendUTF8(out, kReplacement);
        continue;
    }
    const std::size_t at = static_cast<std::size_t>(backslash - literal.data());
    const int unit = escapedUnitAt(literal, at);
    if (unit < 0) {
      appendUTF8(out, kReplacement);
      continue;
    }
    p += 4;
    if (isHighSurrogate(unit)) {
      // A high surrogate counts only with its low half right after it.
      const int low = escapedUnitAt(literal, at + 6);
      if (isLowSurrogate(low)) {
        p += 6;
        appendUTF8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
      } else {
        appendUTF8(out, kReplacement);
      }
      continue;
    }
    if (isLowSurrogate(unit)) {
      appendUTF8(out, kReplacement);
      continue;
    }
    appendUTF8(out, static_cast<char32_t>(unit));
  }
  return out;
}

}  // namespace vz::json
