// The body of a create request on the deployments collection, also the
// optional body of the start action.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vz {

// An integer field holding 0 was not given. The confirmation fields
// (StopExisting, StopProtected, ProtectedProcessIDs) travel with the record
// to the pipeline and are never written back to JSON, so the request has no
// encoder.
struct deployRequest {
  std::string SerialNumber;                // single-device form, used when SerialNumbers is empty
  std::vector<std::string> SerialNumbers;  // the ordered pair: rank 0, then rank 1
  std::string Mode;
  std::int64_t Concurrency = 0;
  std::int64_t ContextLength = 0;
  // Free-form; numbers keep the form they were written in (see json::Any).
  std::map<std::string, json::Any> Parameters;
  std::int64_t MaxNumSeqs = 0;   // another name for Concurrency
  std::int64_t MaxModelLen = 0;  // another name for ContextLength
  bool StopExisting = false;     // stop this package's own services found on the pair
  bool StopProtected = false;    // stop the protected services listed below
  std::vector<std::string> ProtectedProcessIDs;
};

// Strict decoding refuses a member that matches no field; an integer field
// takes only a number written as an integer within range.
Status fromJSON(const json::Value& v, deployRequest& r, json::Mode mode, const json::Path& path);

}  // namespace vz
