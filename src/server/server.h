// Server: the one process-wide object and the composition root. It holds the
// configuration, the Host clients, the tables and the locks, and builds the
// routed HTTP handler.
//
// Lock order: the start lock (the API's) before the record lock, which is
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

namespace vz {

class Server {
 public:
  // NewServer: chooses and creates the data directory, the Host base address
  // and the four Host clients, and loads the record file.
  // clock: the time and waits of every part (tests pass a faster one).
  static Result<std::unique_ptr<Server>> create(std::string_view backendURL, std::string_view dataDir,
                                                Clock& clock = systemClock());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handler(): the route table wrapped by the no-store and cross-origin
  // headers.
  Handler handler();
  // The listener's options for this handler: requests that never wait run
  // on its I/O thread.
  static HttpServer::Options httpOptions();
  static bool neverWaits(const Request& req);
  // Close(): stops the serving watchdog, cancels every running worker and
  // writes the records. Does not wait for the workers.
  void close();

  // Probes each succeeded deployment's model API every interval (0 or less:
  // never), replacing a watchdog started before. The interval of the
  // service comes from VELKAR_ZAX_SERVING_CHECK_SECONDS (servingInterval).
  void startServingWatchdog(std::chrono::nanoseconds interval);
  ServingWatchdog* servingWatchdog() { return watchdog_.get(); }

  // Turns the automatic recovery of deployments whose model stopped
  // answering on, once, before the watchdog starts (it reports the probes)
  // and before serving. Off unless called: then no member, log line, Host
  // call or metric of it exists.
  void enableAutoRecovery(Recovery::Options options = {});
  Recovery* recovery() { return recovery_.get(); }
  // VELKAR_ZAX_AUTO_RECOVER: "on" is true; unset, empty or "off" false;
  // anything else an error that names the setting.
  static Result<bool> autoRecoverSetting();
  // VELKAR_ZAX_SERVING_CHECK_SECONDS in whole seconds; 30 s when unset,
  // negative or not a whole number. 0 turns the watchdog off.
  static std::chrono::seconds servingInterval();

  const std::string& backendURL() const { return backendURL_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& dataPath() const { return dataPath_; }

  // The Host client with its four HTTP clients (20 s, 120 s, 120 s, 48 h).
  HostApi& host() { return host_; }
  DeviceInventory& devices() { return devices_; }

  // The route table. Routes may be added before serving starts (tests add
  // their own).
  Router& routes() { return routes_; }

  RecordStore& store() { return store_; }
  Mutex& startLock() RETURN_CAPABILITY(api_.startLock()) { return api_.startLock(); }
  TokenLock& artifactLock() { return artifactMu_; }
  RuntimeArtifacts& artifacts() { return artifacts_; }
  Pipeline& pipeline() { return pipeline_; }
  DeploymentAPI& api() { return api_; }
  EventHub& events() { return *events_; }
  // The workers started by the API. The destructor cancels them and waits.
  WorkerRegistry& workers() { return workers_; }
  // The operator's figures, served at /metrics.
  metrics::Registry& metrics() { return metrics_; }

 private:
  Server(std::string backendURL, std::string dataDir, Clock& clock);
  void registerRoutes();

  void health(Request& req, Response& res);
  void landing(Request& req, Response& res);
  void serveMetrics(Request& req, Response& res);

  Clock& clock_;
  const std::string backendURL_;
  const std::string dataDir_;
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
