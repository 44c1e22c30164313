#include "catalog/deploy_request.h"

#include <tuple>

namespace vz {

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

Status fromJSON(const json::Value& v, deployRequest& r, json::Mode mode, const json::Path& path) {
  return json::readObject(v, r, mode, path);
}

}  // namespace vz
