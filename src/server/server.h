// Server: the one process-wide object and the composition root. It owns the
// parts (the Host client, the device inventory, the record store, the
// workers, the artifact lock, the pipeline, the actions with their start
// lock, the API),
// wires them together, and builds the routed HTTP handler.
//
// Lock order: the start lock (the actions') before the record lock, which is
// the record store's own and is never held across a Host call or a wait;
// the worker registry's lock after both; artifactMu_ is never taken while
// any of them is held.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_client.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "api/deployment_api.h"
#include "artifacts/runtime_artifacts.h"
#include "host/devices.h"
#include "pipeline/actions.h"
#include "pipeline/pipeline.h"
#include "pipeline/recovery.h"
#include "pipeline/serving_watchdog.h"
#include "pipeline/worker_registry.h"
#include "host/host_api.h"
#include "records/record_store.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/token_lock.h"
#include "http/http.h"
#include "http/http_server.h"
#include "http/router.h"
#include "server/service_config.h"

namespace vz {

class Server {
 public:
  // Chooses and creates the data directory, chooses the Host base address,
  // builds the parts and loads the record file.
  // clock: the time and waits of every part (tests pass a faster one).
  static Result<std::unique_ptr<Server>> create(ServiceConfig config, Clock& clock = systemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table wrapped by the no-store and cross-origin headers.
  Handler handler();
  // The listener's options for this handler: requests that never wait run
  // on its I/O thread.
  static HttpServer::Options httpOptions();
  static bool neverWaits(const Request& req);
  // Stops the serving watchdog, cancels every running worker and writes the
  // record file. Does not wait for the workers.
  void close();

  // Probes each succeeded deployment's model API every interval (0 or less:
  // never), replacing a watchdog started before. The interval of the
  // service is the config's servingInterval.
  void startServingWatchdog(std::chrono::nanoseconds interval);
  ServingWatchdog* servingWatchdog() { return watchdog_.get(); }

  // Turns the automatic recovery of deployments whose model stopped
  // answering on, once, before the watchdog starts (it reports the probes)
  // and before serving. Off unless called: then no member, log line, Host
  // call or metric of it exists.
  void enableAutoRecovery(Recovery::Options options = {});
  Recovery* recovery() { return recovery_.get(); }

  // The configuration, with the Host base address and the data directory
  // chosen.
  const ServiceConfig& config() const { return config_; }
  const std::string& backendURL() const { return config_.backendURL; }
  const std::string& dataDir() const { return config_.dataDir; }
  const std::string& dataPath() const { return dataPath_; }

  // The Host client: every call to the Host goes through it.
  HostApi& host() { return host_; }
  DeviceInventory& devices() { return devices_; }

  // The route table. Routes may be added before serving starts (tests add
  // their own).
  Router& routes() { return routes_; }

  RecordStore& store() { return store_; }
  Pipeline& pipeline() { return pipeline_; }
  Actions& actions() { return actions_; }
  DeploymentAPI& api() { return api_; }
  EventHub& events() { return *events_; }
  // The workers started by the API. The destructor cancels them and waits.
  WorkerRegistry& workers() { return workers_; }

 private:
  Server(ServiceConfig config, Clock& clock);
  void registerRoutes();

  void health(Request& req, Response& res);
  void landing(Request& req, Response& res);
  void serveMetrics(Request& req, Response& res);

  Clock& clock_;
  const ServiceConfig config_;
  const std::string dataPath_;
  // Before the parts that count into it, so that it outlives them.
  metrics::Registry metrics_;
  metrics::Family& httpRequests_;
  HostApi host_;
  DeviceInventory devices_;

  RecordStore store_;
  // The workers started by the API, under one root context.
  WorkerRegistry workers_;

  TokenLock artifactMu_;
  RuntimeArtifacts artifacts_;
  Pipeline pipeline_;
  // Every user action, with the start lock.
  Actions actions_;
  DeploymentAPI api_;
  // After the store, whose observer it is, and the API, whose enrichment it
  // uses: it goes first.
  std::unique_ptr<EventHub> events_;
  // Set once before serving; its recoveries run on the workers' threads.
  std::unique_ptr<Recovery> recovery_;
  // Last: it probes through the pipeline and reports to the store and the
  // recovery.
  std::unique_ptr<ServingWatchdog> watchdog_;
  Router routes_;
  const std::string landingPage_;
};

// The landing page, with the fallback domain its script uses when the
// page's host name gives none.
std::string landingPageHTML(std::string_view fallbackDomain);

}  // namespace vz
