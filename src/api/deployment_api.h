// The deployment API: the requirements check, the collection (list and
// create), one record and its actions (read, rename, cancel, stop, start,
// retry, the coding-agent configuration), deletion and the event streams.
//
// Each handler decodes the request, calls one action (actions.h) or one of
// the record store's queries, and answers. The refusal kinds of the actions
// become HTTP status codes here, in one place (writeActionRefusal). The
// handlers never see a lock: the start lock is the actions', and the
// record store's lock is its own.
//
// The request's context ends when its client goes away, so a caller who
// leaves ends its Host calls at once and the start lock is freed: a stop
// whose client left ends as a failed or cancelled stop does, with the
// record unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "http/http.h"
#include "api/events.h"
#include "http/router.h"
#include "host/devices.h"
#include "host/host_api.h"
#include "pipeline/actions.h"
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
  DeploymentAPI(HostApi& host, DeviceInventory& devices, RecordStore& store, Actions& actions,
                std::string dataDir, std::string userID)
      : host_(host),
        devices_(devices),
        store_(store),
        actions_(actions),
        dataDir_(std::move(dataDir)),
        userID_(std::move(userID)) {}

  // Adds the requirements, collection and record routes (with their legacy
  // aliases) to the route table.
  void registerRoutes(Router& routes);

  // The event streams, once the hub exists (set before serving).
  void setEventHub(EventHub* hub) { events_ = hub; }

  // --- Requirements ---------------------------------------------------------
  void requirements(Request& req, Response& res);

  // --- Collection -----------------------------------------------------------
  void collection(Request& req, Response& res);
  void listDeployments(Request& req, Response& res, const std::string& user);
  void createDeployment(Request& req, Response& res, const std::string& user);

  // --- One record -----------------------------------------------------------
  // Every path below the collection: the record, or one of its actions.
  void item(Request& req, Response& res);
  void readDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void renameDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void cancelDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void stopDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void startDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void retryDeployment(Request& req, Response& res, const std::string& user, const std::string& id);
  void piAgentConfig(Request& req, Response& res, const std::string& user, const std::string& id);
  void deleteDeployment(Request& req, Response& res, const std::string& user, const std::string& id);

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
  HostApi& host_;
  DeviceInventory& devices_;
  RecordStore& store_;
  Actions& actions_;
  EventHub* events_ = nullptr;
  const std::string dataDir_;
  // The caller when a request names none (requestUserID).
  const std::string userID_;
};

// Answers a refused action, the one place where a refusal's kind becomes
// an HTTP status: 400 bad request; 404 a missing record ("deployment not
// found") or an unknown device; 409 a conflict, a confirmation needed (the
// admission's answer as it is) or a job running on the pair ("该双机部署任务正在进行"
// with its deploymentId); 502 the Host failed; 500 a failed write. Every
// other answer is the standard error object with the refusal's text.
void writeActionRefusal(Response& res, const ActionRefusal& refusal);

// The larger of the device's memory and VRAM in use, 0 at least.
std::int64_t hostDeviceMemoryUsed(const HostDeviceResources& r);
// Whether the device-wide figure stands for the model better than the
// service's own: positive, and the service reported nothing or less than
// half of it.
bool shouldUseUnifiedMemory(std::uint64_t serviceUsage, std::int64_t deviceUsed);

}  // namespace vz
