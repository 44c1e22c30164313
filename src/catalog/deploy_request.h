// The body of a create request on the deployments collection, also the
// optional body of the start action.
#pragma once

#include <tuple>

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


// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<deployRequest> {
  static constexpr std::string_view typeName = "deployRequest";
  static constexpr auto list = std::tuple{
      json::member("serialNumber", &deployRequest::SerialNumber),
      json::member("serialNumbers", &deployRequest::SerialNumbers),
      json::member("mode", &deployRequest::Mode),
      json::member("concurrency", &deployRequest::Concurrency),
      json::member("contextLength", &deployRequest::ContextLength),
      json::member("parameters", &deployRequest::Parameters),
      json::member("maxNumSeqs", &deployRequest::MaxNumSeqs),
      json::member("maxModelLen", &deployRequest::MaxModelLen),
      json::member("stopExisting", &deployRequest::StopExisting),
      json::member("stopProtected", &deployRequest::StopProtected),
      json::member("protectedProcessIds", &deployRequest::ProtectedProcessIDs)};
};

}  // namespace vz
