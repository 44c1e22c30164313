// Live figures for the records a read returns: memory the model holds on
// the pair and the disk space its files take, from the Host, on the clones
// only. Every Host failure falls back; nothing here fails a request.
#include <map>
#include <optional>
#include <set>

#include "api/deployment_api.h"
#include "artifacts/runtime_image.h"
#include "product/product.h"
#include "base/http_client.h"
#include "host/process_status.h"

namespace vz {

namespace {

// One kind of per-call cache: an answer, or the mark that asking failed.
template <class T>
class CallCache {
 public:
  // A failure is remembered like an answer, so fetch runs at most once per serial while the cache
  // lives, and records that share a serial share one request. Null means that asking failed. The
  // pointer stays valid through later calls, because a std::map does not move its elements on
  // insert.
  template <class Fetch>
  const T* get(const std::string& serial, Fetch fetch) {
    if (failed_.contains(serial)) return nullptr;
    if (auto it = values_.find(serial); it != values_.end()) return &it->second;
    std::optional<T> v = fetch();
    if (!v) {
      failed_.insert(serial);
      return nullptr;
    }
    return &values_.emplace(serial, std::move(*v)).first->second;
  }

 private:
  std::map<std::string, T> values_;
  std::set<std::string> failed_;
};

}  // namespace

// Takes the larger of the two counters, not their sum. A negative result becomes 0, which the
// caller treats as no figure.
std::int64_t hostDeviceMemoryUsed(const HostDeviceResources& r) {
  std::int64_t used = std::max(r.MemoryUsedBytes, r.VRAMUsedBytes);
  return used > 0 ? used : 0;
}

// The device figure wins when the service reports 0, or when it is strictly more than twice the
// service's: with a service figure of 40, 80 keeps 40 and 81 switches. The 128-bit operands keep
// the doubling from overflowing.
bool shouldUseUnifiedMemory(std::uint64_t serviceUsage, std::int64_t deviceUsed) {
  if (deviceUsed <= 0) return false;
  return serviceUsage == 0 ||
         static_cast<unsigned __int128>(deviceUsed) > 2 * static_cast<unsigned __int128>(serviceUsage);
}

Result<ServiceResources> DeploymentAPI::fetchServiceResources(const Context& ctx, std::string_view serial,
                                                              std::string_view userID) {
  auto usage = host_.serviceResources(ctx, serial, userID);
  if (!usage) return std::unexpected(usage.error());
  return ServiceResources{usage->DiskUsageBytes, usage->ReclaimableBytes, usage->Estimated};
}

// Each figure of a record is the maximum over its serials, not the sum. The caches are local, so
// the next call asks the Host again.
void DeploymentAPI::enrichDeploymentRecords(const Context& ctx, std::vector<DeploymentRecord>& records,
                                            std::string_view userID) {
  CallCache<ServiceResources> serviceCache;
  CallCache<HostDeviceResources> resourceCache;
  CallCache<HostProcessStatus> statusCache;
  for (DeploymentRecord& r : records) {
    populateRecordIdentity(r, store_.settings().apiKey);
    const std::vector<std::string> serials = recordSerialNumbers(r);
    const std::int64_t fallback = deploymentImageSize(r, store_.settings().imageSize);
    const bool stopped = r.Status == RecordStatus::stopped;
    std::int64_t disk = 0, reclaimable = 0;
    bool estimated = false;
    std::uint64_t memory = 0;
    bool memoryKnown = false;
    for (const auto& serial : serials) {
      const ServiceResources* usage = serviceCache.get(serial, [&]() -> std::optional<ServiceResources> {
        auto got = fetchServiceResources(ctx, serial, userID);
        if (!got) return std::nullopt;
        return *got;
      });
      if (usage == nullptr) estimated = true;
      // Both figures start from the image size and stay there when the fetch failed or reported no
      // positive disk usage; the record is then marked as estimated.
      std::int64_t deviceDisk = fallback, deviceReclaimable = fallback;
      bool deviceEstimated = true;
      if (usage != nullptr && usage->DiskUsageBytes > 0) {
        deviceDisk = usage->DiskUsageBytes;
        deviceReclaimable = usage->ReclaimableBytes;
        deviceEstimated = usage->Estimated;
      }
      if (!stopped) {
        const HostDeviceResources* resources =
            resourceCache.get(serial, [&]() -> std::optional<HostDeviceResources> {
              auto got = host_.deviceResources(ctx, serial, userID);
              if (!got) return std::nullopt;
              return *got;
            });
        const HostProcessStatus* status = statusCache.get(serial, [&]() -> std::optional<HostProcessStatus> {
          auto got = host_.processStatus(ctx, serial, userID);
          if (!got) return std::nullopt;
          return std::move(got.status);
        });
        std::uint64_t serviceUsage = 0;
        if (status != nullptr) {
          if (auto it = status->Services.find(std::string(kRankServiceID)); it != status->Services.end()) {
            serviceUsage = it->second.MemoryUsage;
            // A service that is present and reports 0 still counts as known, so 0 can be written
            // to the record.
            memoryKnown = true;
          }
        }
        if (resources != nullptr) {
          std::int64_t used = hostDeviceMemoryUsed(*resources);
          if (used > 0) {
            memoryKnown = true;
            if (shouldUseUnifiedMemory(serviceUsage, used)) serviceUsage = static_cast<std::uint64_t>(used);
          }
        }
        // With service 10 and device 30 the first serial gives 30; with 12 and 20 the second keeps
        // 12, and the record gets 30.
        memory = std::max(memory, serviceUsage);
      }
      disk = std::max(disk, deviceDisk);
      reclaimable = std::max(reclaimable, deviceReclaimable);
      // One estimated serial marks the whole record, even when the maximum came from a measured
      // one.
      estimated = estimated || deviceEstimated;
    }
    r.DiskUsageBytes = disk;
    r.ReclaimableBytes = reclaimable;
    r.DiskUsageEstimated = estimated;
    if (stopped) {
      // When no serial gave a memory figure, the record keeps the value it arrived with.
      r.MemoryUsageBytes = 0;
    } else if (memoryKnown) {
      r.MemoryUsageBytes = memory;
    }
  }
}

}  // namespace vz
