/*
 * Reads settings from the process environment, as a positive number with a fallback or as plain
 * text.
 */
#include "base/env.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vz {

std::int64_t envInt(const char* name, std::int64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  std::string_view s(raw);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  bool neg = false;
  // from_chars rejects a leading plus, so the sign is taken off first.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits sets ec and gives fallback too.
  if (ec != std::errc() || p == s.data()) return fallback;
  if (neg || v <= 0) return fallback;
  return v;
}

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace vz
