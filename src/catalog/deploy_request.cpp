#include "catalog/deploy_request.h"

namespace vz {

Status fromJSON(const json::Value& v, deployRequest& r, json::Mode mode, const json::Path& path) {
  json::ObjectReader reader(v, mode, path, "deployRequest");
  reader.field("serialNumber", r.SerialNumber)
      .field("serialNumbers", r.SerialNumbers)
      .field("mode", r.Mode)
      .field("concurrency", r.Concurrency)
      .field("contextLength", r.ContextLength)
      .field("parameters", r.Parameters)
      .field("maxNumSeqs", r.MaxNumSeqs)
      .field("maxModelLen", r.MaxModelLen)
      .field("stopExisting", r.StopExisting)
      .field("stopProtected", r.StopProtected)
      .field("protectedProcessIds", r.ProtectedProcessIDs);
  return reader.finish();
}

}  // namespace vz
