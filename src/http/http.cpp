/*
 * Implements the header list and the decoding of request targets. Header lookups scan the fields
 * in order and return copies. Query lookups all go through queryValues(), which decodes each pair
 * as it walks the raw text, so nothing is cached between calls. Paths and queries have separate
 * decoders because they treat "+" and malformed escapes differently.
 */
#include "http/http.h"

#include "base/strings.h"

namespace vz {

void Headers::set(std::string_view name, std::string value) {
  // The replacement goes to the end of the list, not to the old field's position.
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFoldASCII(f.first, name)) return true;
  }
  return false;
}

namespace {

// Decodes one query component; false when a %-escape is malformed (the
// caller then skips the pair).
bool unescapeQuery(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes and
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return false;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string decodeRequestPath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hexDigitValue(raw[i + 1]), lo = hexDigitValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skipping the digits keeps this to one pass: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::vector<std::string> queryValues(std::string_view rawQuery, std::string_view name) {
  std::vector<std::string> values;
  std::string key, value;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the last pair would repeat forever.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding precedes the comparison, so "%61=1" matches the name "a".
    if (!unescapeQuery(k, key) || !unescapeQuery(v, value)) continue;
    if (key == name) values.push_back(value);
  }
  return values;
}

std::string queryValue(std::string_view rawQuery, std::string_view name) {
  auto values = queryValues(rawQuery, name);
  return values.empty() ? std::string() : values.front();
}

std::string Request::query(std::string_view name) const { return queryValue(rawQuery, name); }

}  // namespace vz
