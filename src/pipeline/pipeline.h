// The deployment pipeline's device work: bringing the two rank services up on
// their devices and waiting until the pair serves, stopping them again, and
// removing a deleted deployment's files from them. The workers that carry a
// deployment through its stages build on these.
//
// Every operation runs in its caller's thread. No lock of the system is held
// across a Host call; record changes go through the record store.
// The record lock is the store's own: no code here can hold it, so no Host
// call runs under it.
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
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "catalog/deploy_request.h"
#include "catalog/settings.h"
#include "host/devices.h"
#include "host/host_api.h"
#include "host/host_messages.h"
#include "pipeline/admission.h"
#include "pipeline/worker_registry.h"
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
    {1, 1, "rank1/headless", kRankStartProgress, 13},
    {0, 0, "rank0/API", 77, 13},
};

using DeployProgressCallback = std::function<void(const HostServiceDeployStatus&)>;

// "http://<rank 0's management address>:19038/v1".
std::string modelAPIURL(const Device& rank0);

// How a staging report moves the record: the image fills 10 to 60 overall
// (download 10 to 30, verification 30 to 35, import 35 to 60), a cache
// restore 60 to 64. Both carry the byte, rate, time and file figures.
ProgressReport imageProgressReport(const ArtifactProgress& p);
ProgressReport cacheProgressReport(const ArtifactProgress& p);

// The device work is this folder's own: the actions (actions.h) and the
// automatic recovery (recovery.h) call it, and tests reach it through
// PipelineTestPeer (tests/support). Outside the folder only the serving
// probe is called, by the serving watchdog's owner.
class Pipeline {
 public:
  // Workers derive their contexts from the registry's root and register
  // their cancel functions and completion in it. clock: their waits, limits
  // and stamps.
  Pipeline(HostApi& host, RecordStore& store, DeviceInventory& devices, RuntimeArtifacts& artifacts,
           WorkerRegistry& workers, Clock& clock)
      : host_(host), store_(store), devices_(devices), artifacts_(artifacts), workers_(workers), clock_(clock) {}

  // One probe of the kind the health wait makes: success when the served
  // model is listed, else an error whose text says why in public words: the
  // Host's own words when it answered, else the kind of failure (timed out,
  // no answer), never the Host's address.
  Status probeServing(const Context& ctx, std::string_view serial, std::string_view userID);

 private:
  friend class Actions;
  friend class Recovery;
  friend class PipelineTestPeer;

  // The time a worker gets in all: 48 hours. Tests shorten it.
  void setWorkerTimeout(std::chrono::nanoseconds d) { workerTimeout_ = d; }

  // --- Workers ----------------------------------------------------------------

  // The deployment worker: runs the record's whole pipeline in the calling
  // thread. The outcome is in the record; done (may be null) is closed as
  // the very last act.
  void runDeploymentWithDone(const std::string& id, SignalPtr done);
  // The restart worker for a record the start action set to "starting".
  void runStartDeploymentWithDone(const std::string& id, SignalPtr done);
  // The same worker with its context derived from parent and limited to
  // limit in all (the worker timeout above is runStartDeploymentWithDone's).
  void runStartDeployment(const Context& parent, std::chrono::nanoseconds limit, const std::string& id,
                          SignalPtr done);

  // Ends a failed restart: the record goes back to "stopped" (a cancelled
  // one stays as it is).
  void finishStartDeployment(const std::string& recordID, std::string_view detail);

  // --- Admission (the policy is admission.h's) ------------------------------

  // Each device's conflicts in rank order, read from the Host under ctx.
  // The first status that cannot be read ends the reading with its error,
  // wrapped as the rules say.
  Result<std::vector<DeviceConflicts>> readConflicts(const Context& ctx, std::string_view userID,
                                                     const std::vector<Device>& devices, const AdmissionRules& rules);
  // Each device's total memory must reach 116 GiB (unreadable or unreported
  // figures pass); the first failing device ends the check.
  Status ensurePairPhysicalCapacity(const Context& ctx, std::string_view userID, const std::vector<Device>& devices);
  // Likewise for the memory available now, on devices that report a total.
  Status ensurePairAvailableMemory(const Context& ctx, std::string_view userID, const std::vector<Device>& devices);

  // Whether a stopped deployment may start as the request confirms: an
  // answer to return instead, nothing to proceed, or an error.
  Result<std::optional<AdmissionAnswer>> startPreflight(const Context& ctx, std::string_view userID,
                                                        const std::vector<Device>& devices, const deployRequest& req);
  // A worker's conflict re-check, device by device in the given order:
  // stops exactly what the snapshot confirmed, updating the record before
  // each stop. The rules say which text a new protected service fails with
  // and whether the Host is asked for its selective stop before each stop.
  Status stopRequestedConflicts(const Context& ctx, const std::string& recordID,
                                const std::vector<std::string>& serials, const DeploymentRecord& snap,
                                const RecheckRules& rules);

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

  // --- Stopping and deletion ------------------------------------------------

  // Stops the services with these ids on one device. A failed stop is
  // forgiven when the device's status shows none of them running any more.
  Status stopServices(const Context& ctx, std::string_view serial, std::string_view userID,
                      const std::vector<std::string>& ids);
  // Stops the model service on each device in turn (blank serials skipped);
  // every failure is reported, joined by "; ".
  Status stopPair(const Context& ctx, std::string_view userID, const std::vector<std::string>& serials);
  // DELETE of the model service and its files on one device; a missing
  // service directory counts as done.
  Status deleteService(const Context& ctx, std::string_view serial, std::string_view userID);

  // Reads a device's memory figures from the Host under ctx.
  MemoryReader memoryReader(const Context& ctx, std::string_view userID);
  // One health probe of rank 0's model API: the Host's answer, whatever it
  // says of the model, or the exchange's error.
  Result<HealthResponse> askHealth(const Context& ctx, std::string_view serial, std::string_view userID);

  // Unregisters the worker (cancel, then detach its cancel function) and
  // completes its signal, in that order, on every way out.
  struct WorkerExit {
    WorkerRegistry& workers;
    std::string id;
    SignalPtr done;
    CancelFunc cancel;
    std::optional<std::uint64_t> ticket;
    ~WorkerExit();
  };
  // The record's snapshot, with the worker's cancel attached, when the
  // record exists and is not "canceled" (no required status) or has
  // exactly the required status. The cancel is attached before the record is
  // read, so a cancel action that marks the record after the read finds
  // it; when the record does not qualify, it is detached again.
  std::optional<DeploymentRecord> registerWorker(const std::string& id, const CancelFunc& cancel,
                                                 std::optional<RecordStatus> required, WorkerExit& exit);
  // Stops the model service on the pair under a 60-second context of its
  // own; returns detail with the stop's failure appended.
  std::string compensate(std::string_view userID, const std::vector<std::string>& serials, std::string detail);

  // The checks both workers run before they touch the devices: the run
  // settings, the pair resolved with management addresses that parse, and
  // each device's total memory. The failure's text on error.
  struct CheckedPair {
    RunSettings settings;
    std::vector<Device> devices;
  };
  std::expected<CheckedPair, std::string> checkPair(const Context& ctx, const DeploymentRecord& snap,
                                                    const std::vector<std::string>& serials);

  struct WarmCacheChoice {
    std::string directory;
    bool cold = true;
  };
  WarmCacheChoice chooseWarmCache(const Context& ctx, const std::string& id, const std::vector<std::string>& serials,
                                  std::string_view user, const RuntimeImageDescriptor& image,
                                  const RunSettings& settings, const std::string& coldDir,
                                  const Result<RuntimeCacheSettingsMatch>& releases);

  std::chrono::nanoseconds workerTimeout_ = std::chrono::hours(48);
  HostApi& host_;
  RecordStore& store_;
  DeviceInventory& devices_;
  RuntimeArtifacts& artifacts_;
  WorkerRegistry& workers_;
  Clock& clock_;
};

// True when the lower-cased text says the service directory does not exist
// (in either spelling the Host uses).
bool isMissingServiceDirectoryError(std::string_view text);
// The devices a deletion must clean, for the status and stage the record had
// when the deletion began.
std::vector<std::string> cleanupTargetsForRecord(const StatusWord& status, const StageWord& stage,
                                                 const DeploymentRecord& r);
// Stages after which the devices may hold files of the deployment.
bool stageMayContainDeviceResources(std::string_view stage);

}  // namespace vz
