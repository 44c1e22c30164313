/*
 * Resolves a concurrency and a context length from a create request, query text or a stored
 * record. In requests and records 0 means "not given" and moves on to the next source, ending at a
 * default. Request and query values are range-checked here; record values are not. Every error
 * made here carries Code::invalid.
 */
#include "catalog/settings.h"

#include <fmt/format.h>

#include <array>

#include "base/strings.h"

namespace vz {

namespace {

constexpr std::array<std::string_view, 6> kAcceptedModes = {
    "", "custom", "tp2-fixed-1m", "tp2-general-1m", "single-stream", "multi-concurrency",
};

Error invalid(std::string text) { return Error(std::move(text), Code::invalid); }

// The subject varies by caller: "context length" for settings, "contextLength" for the query
// parameter.
std::string contextRangeText(std::string_view subject) {
  return fmt::format("{} must be between {} and {} tokens", subject, kMinContextLength, kMaxContextLength);
}

}  // namespace

bool supportedDeploymentMode(std::string_view mode) {
  std::string_view name = trimSpace(mode);
  for (std::string_view accepted : kAcceptedModes) {
    if (name == accepted) return true;
  }
  return false;
}

Status validateSettings(std::int64_t concurrency, std::int64_t contextLength) {
  if (concurrency != kFixedConcurrency) {
    return std::unexpected(invalid(fmt::format("concurrency is fixed at {}", kFixedConcurrency)));
  }
  if (contextLength < kMinContextLength || contextLength > kMaxContextLength) {
    return std::unexpected(invalid(contextRangeText("context length")));
  }
  return {};
}

std::int64_t parameterInt(const std::map<std::string, json::Any>& parameters, std::string_view key) {
  auto it = parameters.find(std::string(key));
  if (it == parameters.end()) return 0;
  const json::Any& value = it->second;
  switch (value.kind()) {
    case json::Any::Kind::string:
      // Unreadable text becomes 0 rather than an error, so normalizeSettings goes on to its next
      // source.
      return parseInt64(trimSpace(value.asText())).value_or(0);
    case json::Any::Kind::integer:
      return value.asInt();
    // A literal with a fraction or exponent never reads as a whole decimal
    // integer, and one beyond the int64 range does not fit: both count as
    // not given. The decoder never yields floating-point values.
    case json::Any::Kind::number_text:
    case json::Any::Kind::unsigned_integer:
    default:
      return 0;
  }
}

Result<RunSettings> normalizeSettings(const deployRequest& request) {
  if (!supportedDeploymentMode(request.Mode)) return std::unexpected(invalid("unsupported deployment mode"));
  RunSettings s;
  // The first non-zero value wins, even an invalid one. With field 0, parameter "8" and MaxNumSeqs
  // 4, the result is 8 and the 4 is never looked at; without the parameter, 4 is chosen and
  // validation rejects it.
  s.Concurrency = request.Concurrency;
  if (s.Concurrency == 0) s.Concurrency = parameterInt(request.Parameters, "concurrency");
  if (s.Concurrency == 0) s.Concurrency = request.MaxNumSeqs;
  if (s.Concurrency == 0) s.Concurrency = kFixedConcurrency;
  s.ContextLength = request.ContextLength;
  if (s.ContextLength == 0) s.ContextLength = parameterInt(request.Parameters, "contextLength");
  if (s.ContextLength == 0) s.ContextLength = request.MaxModelLen;
  if (s.ContextLength == 0) s.ContextLength = kDefaultContextLength;
  // Runs after the defaults are filled in, so a request that gives neither setting passes.
  VZ_RETURN_IF_ERROR(validateSettings(s.Concurrency, s.ContextLength));
  return s;
}

Result<std::int64_t> requestedContextLength(std::string_view contextLength, std::string_view maxModelLen) {
  std::string_view text = trimSpace(contextLength);
  if (text.empty()) text = trimSpace(maxModelLen);
  if (text.empty()) return kDefaultContextLength;
  // Stricter than parameterInt: bad text is an error, and "0" counts as given, so it fails the
  // range check instead of selecting the default.
  std::optional<std::int64_t> n = parseInt64(text);
  if (!n) return std::unexpected(invalid("contextLength must be an integer"));
  if (*n < kMinContextLength || *n > kMaxContextLength) {
    return std::unexpected(invalid(contextRangeText("contextLength")));
  }
  return *n;
}

// Non-zero stored values pass through unchanged: (0, 4, 0) yields 4 and 1048576, which
// validateSettings would reject for its concurrency.
RunSettings settingsForRecord(std::int64_t concurrency, std::int64_t maxNumSeqs, std::int64_t contextLength) {
  RunSettings s;
  s.Concurrency = concurrency != 0 ? concurrency : (maxNumSeqs != 0 ? maxNumSeqs : kFixedConcurrency);
  s.ContextLength = contextLength != 0 ? contextLength : kDefaultContextLength;
  return s;
}

}  // namespace vz
