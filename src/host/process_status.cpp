#include "host/process_status.h"

#include "base/constants.h"
#include "base/http_client.h"
#include "base/lists.h"

namespace vz {

ProcessStatusResult fetchProcessStatusWithClient(const Context& ctx, HostClient& host, HttpClient& client,
                                                 std::string_view serial, std::string_view userID) {
  ProcessStatusResult out;
  std::string path = "/devices/" + pathEscape(serial) + "/process/status";
  auto res = host.doJSONWithClient(ctx, client, "GET", host.hostPath(path), std::nullopt, userID);
  if (!res) {
    out.error = res.error();
    return out;
  }
  if (auto st = HostClient::decodeAnswer(*res, [](long s) { return s >= 200 && s <= 299; }, &out.status); !st) {
    out.error = st.error();
  }
  return out;
}

Result<HostDeviceResources> fetchDeviceResources(const Context& ctx, HostClient& host, std::string_view serial,
                                                 std::string_view userID) {
  HostDeviceResources r;
  if (auto st = host.getHostJSON(ctx, "/devices/" + pathEscape(serial) + "/resources", userID, r); !st) {
    return std::unexpected(st.error());
  }
  return r;
}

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
