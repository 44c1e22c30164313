// Run settings: the concurrency (the model server's maximum number of
// sequences) and the context length in tokens. Concurrency is fixed; the
// context length may range between the two limits and defaults to the most.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "product/product.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/deploy_request.h"

namespace vz {

inline constexpr std::int64_t kMinContextLength = 128000;
inline constexpr std::int64_t kMaxContextLength = 1048576;
inline constexpr std::int64_t kDefaultContextLength = kMaxContextLength;

// The mode every record runs in, whatever accepted name the request gave.
inline constexpr std::string_view kDeploymentMode = "custom";

struct RunSettings {
  std::int64_t Concurrency = kFixedConcurrency;
  std::int64_t ContextLength = kDefaultContextLength;
};

// True for the run-mode names a create request may carry, compared after
// trimming white space and with exact letter case: "" (none given),
// "custom", "tp2-fixed-1m", "tp2-general-1m", "single-stream",
// "multi-concurrency".
bool supportedDeploymentMode(std::string_view mode);

// Checks, in order: concurrency is 8 ("concurrency is fixed at 8"), then the
// context length lies within the limits, both included ("context length must
// be between 128000 and 1048576 tokens").
Status validateSettings(std::int64_t concurrency, std::int64_t contextLength);

// One integer from a request's free-form parameters; 0 when the key is
// absent, null or its value unusable:
//   a string        trimmed, then a whole decimal integer (0 when it is not);
//   an integer      its value;
//   a number with a fraction or exponent, or beyond the int64 range: 0, so
//                   8.0 and 8e0 count as not given;
//   anything else   (boolean, list, object) 0.
std::int64_t parameterInt(const std::map<std::string, json::Any>& parameters, std::string_view key);

// The settings of a create request. Each setting takes the first non-zero of
// its field, its entry in parameters and its alternative field (maxNumSeqs,
// maxModelLen), else its default; the result is validated. A mode that is
// not accepted fails first with "unsupported deployment mode".
Result<RunSettings> normalizeSettings(const deployRequest& request);

// The context length a requirements check asks about, from the first values
// of its query parameters contextLength and maxModelLen: the first, else the
// second, each trimmed; the default when both are empty. Errors: "contextLength must be an integer",
// "contextLength must be between 128000 and 1048576 tokens".
Result<std::int64_t> requestedContextLength(std::string_view contextLength, std::string_view maxModelLen);

// The settings stored in a record: concurrency is Concurrency, else
// MaxNumSeqs, else 8; the context length is ContextLength, else the default.
// Not validated: callers pass the result to validateSettings before use.
RunSettings settingsForRecord(std::int64_t concurrency, std::int64_t maxNumSeqs, std::int64_t contextLength);

}  // namespace vz
