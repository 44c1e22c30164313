// What runs on a device and how much memory it has left, and the sorting of
// running model services into this package's own (stoppable after a plain
// confirmation) and protected ones (stopped only when named explicitly).
#pragma once

#include <string>
#include <vector>

#include "product/product.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "host/host_messages.h"

namespace vz {

inline constexpr std::int64_t kSafeReserveBytes = 4294967296;            // 4 GiB
inline constexpr std::int64_t kEstimatedMemoryBytes = 120259084288;      // 112 GiB
inline constexpr std::int64_t kMemoryRequirementBytes = 124554051584;    // 116 GiB

struct ConflictReport {
  std::vector<std::string> StopServiceIDs;
  std::vector<std::string> Reasons;
  std::vector<std::string> ProtectedIDs;
  std::vector<std::string> BlockReasons;
};

ConflictReport classifyConflicts(const std::vector<HostOllamaProcess>& processes,
                                 const std::map<std::string, HostServiceStatus>& services);

// True when any service in the set still holds memory, or any Ollama process
// belongs to a package in the set.
bool processStatusContainsAny(const std::vector<HostOllamaProcess>& processes,
                              const std::map<std::string, HostServiceStatus>& services,
                              const std::vector<std::string>& ids);

}  // namespace vz
