// The deployment pipeline's device work: bringing the two rank services up on
// their devices and waiting until the pair serves, and stopping them again.
// The workers that carry a deployment through its stages build on these.
//
// Every operation runs in its caller's thread. No lock of the system is held
// across a Host call; record changes go through the record store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/runtime_artifacts.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "host/devices.h"
#include "host/host_client.h"
#include "host/records.h"
#include "records/record_store.h"

namespace vz {

// One rank of the start plan: rank 1 (headless) first, then rank 0 (API).
struct RankStartPlan {
  std::int64_t rank;
  std::size_t deviceIndex;  // position in the record's device pair
  std::string_view label;
  std::int64_t bandStart;  // overall progress when its deploy begins
  std::int64_t bandWidth;
};
inline constexpr RankStartPlan kStartPlan[2] = {
    {1, 1, "rank1/headless", 64, 13},
    {0, 0, "rank0/API", 77, 13},
};

using DeployProgressCallback = std::function<void(const HostServiceDeployStatus&)>;

class Pipeline {
 public:
  Pipeline(HostClient& host, RecordStore& store, DeviceInventory& devices, RuntimeArtifacts& artifacts)
      : host_(host), store_(store), devices_(devices), artifacts_(artifacts) {}

  HostClient& host() { return host_; }
  RecordStore& store() { return store_; }
  DeviceInventory& devices() { return devices_; }
  RuntimeArtifacts& artifacts() { return artifacts_; }

  // --- Pair start and health ------------------------------------------------

  // Deploys rank 1 on devices[1], then rank 0 on devices[0], each with its
  // compose document, following the Host's progress into the record (64 to
  // 77, then 77 to 90). A failed deploy is "<label> 启动失败: <detail>", and
  // rank 0 is not deployed after rank 1 failed.
  Status startPairServices(const Context& ctx, const std::string& recordID, std::string_view userID,
                           std::int64_t maxNumSeqs, std::int64_t contextLength, const std::vector<Device>& devices,
                           std::string_view cacheDirectory);
  // Sends the deploy (which answers only once the service runs) from a
  // thread of its own and reads the Host's progress every second meanwhile.
  // When ctx ends the call returns the context's error at once; the deploy
  // exchange, bound to the same context, is aborted and its thread joined.
  Status deployServiceWithProgress(const Context& ctx, std::string_view serial, std::string_view userID,
                                   const DeployProgressCallback& callback, const DeployServiceRequest& request);
  Result<HostServiceDeployStatus> fetchServiceProgress(const Context& ctx, std::string_view serial,
                                                       std::string_view userID);
  // Adds serial to the record's ServiceSerialNumbers and writes the file
  // before a deploy is sent there. Refused with the cancellation error for
  // a missing or ended record; a failed write restores the record.
  Status markServiceDeployment(const std::string& recordID, std::string_view serial);
  // The reason a deploy failed, in public words: the Host's own error for
  // this attempt when it recorded one, else the deploy call's error.
  std::string serviceFailureDetail(std::string_view serial, std::string_view userID, const Time& deployStartedAt,
                                   const std::optional<Error>& deployError);
  // Probes rank 0's model list every 2 seconds until the served model is
  // listed or ctx ends.
  Status waitHealthy(const Context& ctx, std::string_view serial, std::string_view userID);

  // --- Stopping -------------------------------------------------------------

  // Stops the services with these ids on one device. A failed stop is
  // forgiven when the device's status shows none of them running any more.
  Status stopServices(const Context& ctx, std::string_view serial, std::string_view userID,
                      const std::vector<std::string>& ids);
  // Stops the model service on each device in turn (blank serials skipped);
  // every failure is reported, joined by "; ".
  Status stopPair(const Context& ctx, std::string_view userID, const std::vector<std::string>& serials);

 private:
  HostClient& host_;
  RecordStore& store_;
  DeviceInventory& devices_;
  RuntimeArtifacts& artifacts_;
};

}  // namespace vz
