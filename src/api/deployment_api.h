// The deployment API: the requirements check, the collection (list and
// create), one record and its actions (read, rename, cancel, stop, start,
// retry, the coding-agent configuration) and deletion. Workers are started
// here and run through the pipeline.
//
// Handlers check the request, call one of the record store's transitions
// and answer; they never see the store's lock or table.
//
// Lock order: the start lock before the record store's lock (taken inside
// the store's operations only) and the worker registry's. Read, rename,
// cancel and the agent-config action never take the start lock. No lock of
// the record store is held across a Host call: the store makes none.
//
// The start lock is held for a whole request, Host calls included, and the
// request's context ends when its client goes away. A caller who leaves
// therefore ends its Host calls at once and the lock is freed: a stop whose
// client left ends as a failed or cancelled stop does, with the record
// unchanged.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "http/http.h"
#include "api/events.h"
#include "http/router.h"
#include "host/devices.h"
#include "host/host_api.h"
#include "pipeline/pipeline.h"
#include "pipeline/recovery.h"
#include "pipeline/worker_registry.h"
#include "records/record_store.h"

namespace vz {

// Enrichment's answer from the Host for one device's model service.
struct ServiceResources {
  std::int64_t DiskUsageBytes = 0;
  std::int64_t ReclaimableBytes = 0;
  bool Estimated = false;
};

class DeploymentAPI {
 public:
  DeploymentAPI(HostApi& host, DeviceInventory& devices, RecordStore& store, Pipeline& pipeline,
                WorkerRegistry& workers, std::string dataDir, std::string userID)
      : host_(host),
        devices_(devices),
        store_(store),
        pipeline_(pipeline),
        workers_(workers),
        dataDir_(std::move(dataDir)),
        userID_(std::move(userID)) {}

  // Adds the requirements, collection and record routes (with their legacy
  // aliases) to the route table.
  void registerRoutes(Router& routes);

  // The event streams, once the hub exists (set before serving).
  void setEventHub(EventHub* hub) { events_ = hub; }
  // The automatic recovery, when the operator turned it on: a cancel or a
  // delete of a record ends its recovery at once.
  void setRecovery(Recovery* recovery) { recovery_.store(recovery, std::memory_order_release); }

  // The start lock: held by create, stop, start, retry and delete for the
  // whole request.
  Mutex& startLock() RETURN_CAPABILITY(startMu_) { return startMu_; }

  // --- Requirements ---------------------------------------------------------
  void requirements(Request& req, Response& res);

  // --- Collection -----------------------------------------------------------
  void collection(Request& req, Response& res);
  void listDeployments(Request& req, Response& res, const std::string& user);
  void createDeployment(Request& req, Response& res, const std::string& user) EXCLUDES(startMu_);

  // --- One record -----------------------------------------------------------
  // Every path below the collection: the record, or one of its actions.
  void item(Request& req, Response& res);
  void readDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void renameDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void cancelDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void stopDeployment(Request& req, Response& res, const std::string& user, const std::string& id) EXCLUDES(startMu_);
  void startDeployment(Request& req, Response& res, const std::string& user, const std::string& id) EXCLUDES(startMu_);
  void retryDeployment(Request& req, Response& res, const std::string& user, const std::string& id) EXCLUDES(startMu_);
  void piAgentConfig(Request& req, Response& res, const std::string& user, const std::string& id);
  void deleteDeployment(Request& req, Response& res, const std::string& user, const std::string& id) EXCLUDES(startMu_);

  // --- Event streams --------------------------------------------------------
  // GET .../deployments/{id}/events (id given) and .../deployments/events
  // (every record of the user): text/event-stream. An unknown id, or another
  // user's, gets the read's 404; 503 with Retry-After when the hub has no
  // room, in all or for this user.
  void eventStream(Request& req, Response& res, const std::string& user, const std::string& id);
  void allEvents(Request& req, Response& res);

  // --- Live figures ---------------------------------------------------------
  // Fills the clones' identity and live memory and disk figures from the
  // Host; never fails. At most one call per device and kind per call.
  void enrichDeploymentRecords(const Context& ctx, std::vector<DeploymentRecord>& records, std::string_view userID);
  Result<ServiceResources> fetchServiceResources(const Context& ctx, std::string_view serial,
                                                 std::string_view userID);

 private:
  void launchDeployment(const std::string& id, SignalPtr done);
  void launchRestart(const std::string& id, SignalPtr done);
  // Whether the record's previous worker is still ending; asked by the
  // store under its lock.
  WorkerCheck workerEnding() const;

  HostApi& host_;
  DeviceInventory& devices_;
  RecordStore& store_;
  Pipeline& pipeline_;
  WorkerRegistry& workers_;
  EventHub* events_ = nullptr;
  std::atomic<Recovery*> recovery_{nullptr};
  Mutex startMu_;
  const std::string dataDir_;
  // The caller when a request names none (requestUserID).
  const std::string userID_;
};

// Answers a refused transition: 404 for a missing record, 409 for a
// conflict, 500 for a failed write, with the refusal's text.
void writeRefusal(Response& res, const Refusal& refusal);
// Answers an action the pipeline refused: the preflight's answer as it is,
// else the standard error object.
void writeActionRefusal(Response& res, const ActionRefusal& refusal);

// The larger of the device's memory and VRAM in use, 0 at least.
std::int64_t hostDeviceMemoryUsed(const HostDeviceResources& r);
// Whether the device-wide figure stands for the model better than the
// service's own: positive, and the service reported nothing or less than
// half of it.
bool shouldUseUnifiedMemory(std::uint64_t serviceUsage, std::int64_t deviceUsed);

}  // namespace vz
