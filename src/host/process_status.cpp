/*
 * Sorts a device's running model services into stoppable and protected ones, and tells whether
 * given ids are still running. Both functions work only on the snapshots passed in. A service with
 * MemoryUsage 0 counts as not running, whereas a listed process counts by its PackageID alone.
 */
#include "host/process_status.h"

#include "product/product.h"
#include "base/lists.h"

namespace vz {

ConflictReport classifyConflicts(const std::vector<HostOllamaProcess>& processes,
                                 const std::map<std::string, HostServiceStatus>& services) {
  ConflictReport r;
  for (const auto& p : processes) {
    if (p.PackageID.empty()) continue;
    r.ProtectedIDs.push_back(p.PackageID);
    r.BlockReasons.push_back("检测到其他模型服务：" + p.PackageID);
  }
  for (const auto& [id, svc] : services) {
    if (svc.MemoryUsage == 0) continue;
    if (id == kRankServiceID || id == kDebugServiceID) {
      r.StopServiceIDs.push_back(id);
      r.Reasons.push_back("检测到本项目已有模型服务");
    } else {
      r.ProtectedIDs.push_back(id);
      r.BlockReasons.push_back("检测到受保护的模型服务：" + id);
    }
  }
  // With both own services loaded, the same reason is pushed twice and one copy remains, so
  // Reasons cannot be matched to StopServiceIDs by index.
  r.StopServiceIDs = unique(r.StopServiceIDs);
  r.Reasons = unique(r.Reasons);
  r.ProtectedIDs = unique(r.ProtectedIDs);
  r.BlockReasons = unique(r.BlockReasons);
  return r;
}

bool processStatusContainsAny(const std::vector<HostOllamaProcess>& processes,
                              const std::map<std::string, HostServiceStatus>& services,
                              const std::vector<std::string>& ids) {
  auto set = stringSet(ids);
  for (const auto& [id, svc] : services) {
    if (svc.MemoryUsage != 0 && set.contains(id)) return true;
  }
  for (const auto& p : processes) {
    if (set.contains(p.PackageID)) return true;
  }
  return false;
}

}  // namespace vz
