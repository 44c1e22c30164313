/*
 * Trims, converts, validates and scans text one byte or one UTF-8 sequence at a time.
 * utf8SequenceAt is the shared base: trimming uses it to recognise multi-byte spaces, validation
 * and sanitizing to tell good sequences from bad bytes. Long runs of ASCII and of plain JSON text
 * are skipped in blocks first, with a byte loop for the tail. The trimming functions return views
 * into their argument, so the caller must keep that text alive.
 */
#include "base/strings.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vz {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune that ends at s.size(), or 0.
std::size_t trailingSpace(std::string_view s) {
  // A sequence has at most four bytes, so four steps back are enough to find its lead byte.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    std::size_t start = s.size() - n;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if (c >= 0x80 && c < 0xC0) continue;  // continuation byte: look further back
    char32_t r;
    // The length must be exactly n: a sequence that ends earlier leaves stray bytes at the end,
    // and those are not white space.
    if (utf8SequenceAt(s, start, &r) == n && isUnicodeSpace(r)) return n;
    return 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    std::size_t n = utf8SequenceAt(s, 0, &r);
    // An invalid byte counts as text and stops the trimming; testing n first also keeps r from
    // being read unset.
    if (n == 0 || !isUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trimOptionalSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // find() would match an empty from at pos every time without moving on, and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    // Searching resumes after the match in s, so text that came from to is not replaced again.
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::optional<std::int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  // The sign is taken off here because from_chars accepts no '+', and no '-' for an unsigned type.
  // A second sign, as in "+-5", is therefore refused.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit without an error, so the end pointer must be checked
  // to refuse "12x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (v > maxPos) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // The negative range reaches one further than the positive one: 9223372036854775808 is allowed
  // only with a minus sign.
  if (v > maxPos + 1) return std::nullopt;
  // This magnitude does not fit in int64, so it cannot be converted and then negated like the
  // others.
  if (v == maxPos + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(v);
}

// The lead byte fixes the length and the bounds of the second byte; later bytes need only be
// continuation bytes. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC. On failure *out is left
// untouched.
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t left = s.size() - i;
  if (c < 0x80) {
    if (out) *out = c;
    return 1;
  }
  std::size_t n;
  // Bounds of the second byte, narrowed below for the leads where the full range would let in
  // overlong forms, surrogates or values that are too large.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    // Below A0 the value would be under U+0800, which fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    // ED A0 would begin the surrogates at U+D800.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    // Below 90 the value would be under U+10000, which fits in three bytes.
    if (c == 0xF0) lo = 0x90;
    // F4 90 would already be U+110000.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid; this check also keeps the reads below in
  // bounds.
  if (left < n) return 0;
  unsigned char c1 = b(i + 1);
  if (c1 < lo || c1 > hi) return 0;
  cp = (cp << 6) | (c1 & 0x3F);
  for (std::size_t k = 2; k < n; ++k) {
    unsigned char ck = b(i + k);
    if (ck < 0x80 || ck > 0xBF) return 0;
    cp = (cp << 6) | (ck & 0x3F);
  }
  if (out) *out = cp;
  return n;
}

namespace {

// The first byte at or after i that is not ASCII, or s.size(): 16 bytes at
// a time with SSE2, 8 (one 64-bit word) otherwise and for the rest.
std::size_t skipASCII(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // i never exceeds n, so the unsigned difference cannot wrap.
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));  // the high bit of each byte
    // Bit k of the mask stands for byte k, so the lowest set bit marks the first non-ASCII byte.
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The word only tells that such a byte is among the eight; the byte loop finds which, whatever
    // the byte order.
    if ((w & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    i = skipASCII(s, i);
    if (i == s.size()) return true;
    // Multi-byte sequences one after another, then back to the fast scan.
    do {
      std::size_t n = utf8SequenceAt(s, i, nullptr);
      if (n == 0) return false;
      i += n;
    } while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80);
  }
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceAt(s, i, nullptr);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Moving on by one byte lets the next one be judged afresh: E2 82 41 becomes two U+FFFD and
      // then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so bytes of multi-byte sequences must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 16 bytes at a time with SSE2 (on every x86-64), one at a time otherwise and
// for the rest.
std::size_t findQuoteOrBackslash(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Bytes equal to either character become FF and the rest 00, so the mask below has a bit for
    // each hit.
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i < n && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

}  // namespace vz
