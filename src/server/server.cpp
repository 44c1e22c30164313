/*
 * Builds the service's parts, connects them and answers its HTTP requests. create settles the
 * configuration, constructs the Server and loads the records before anyone else can use it.
 * Requests then pass through handler, which dispatches by route and counts the answer, while store
 * changes flow through observers to the event hub. enableAutoRecovery has to come before
 * startServingWatchdog, since the watchdog is handed the recovery when it is made. On the way down
 * the watchdog goes first, then the workers.
 */
#include "server/server.h"

#include <algorithm>

#include "product/product.h"
#include "base/files.h"
#include "base/paths.h"
#include "agentconfig/pi_config.h"
#include "api/platform_endpoints.h"
#include "artifacts/package_descriptor.h"
#include "base/strings.h"
#include "http/conventions.h"

namespace vz {

namespace {

// The routes that answer from memory alone, registered and run inline by
// the same names.
constexpr std::string_view kHealthPaths[] = {"/api/v1/health", "/api/health"};
constexpr std::string_view kLandingPath = "/";

// A blank value counts as not given, so an empty flag or environment variable ends up at the
// default.
std::string chooseDataDir(std::string_view given) {
  return isBlank(given) ? std::string(kDefaultDataDir) : std::string(given);
}

std::string chooseBackendURL(std::string_view given) {
  std::string url = isBlank(given) ? std::string(kDefaultBackendURL) : std::string(given);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// The initializers read config_ because config has been moved from. Members are constructed in the
// order the class declares them, whatever the order here, so config_ and metrics_ must be declared
// ahead of the members that read them.
Server::Server(ServiceConfig config, Clock& clock)
    : clock_(clock),
      config_(std::move(config)),
      dataPath_(pathJoin(config_.dataDir, "deployments.json")),
      httpRequests_(metrics_.counter("velkar_zax_http_requests_total", "Requests answered, by route and status code.",
                                     {"route", "code"})),
      host_(config_.backendURL, clock),
      devices_(host_),
      store_(dataPath_, clock, RecordSettings{config_.apiKey, config_.runtime.image.Size}),
      artifacts_(host_, artifactMu_, clock_, config_.runtime),
      pipeline_(host_, store_, devices_, artifacts_, workers_, clock_),
      actions_(host_, devices_, store_, pipeline_, workers_, clock_, config_.dataDir),
      api_(host_, devices_, store_, actions_, config_.dataDir, config_.userID),
      landingPage_(landingPageHTML(config_.fallbackDomain)) {
  // The writer holds its own copy of the directory. The store runs it with no lock held, so it may
  // do file work.
  store_.setAgentConfigWriter(
      [dir = config_.dataDir](const DeploymentRecord& r) { return persistPiAgentConfig(dir, r); });
  host_.setMetrics(metrics_);
  store_.setMetrics(metrics_);
  // The hub must exist before the observers and the collector below, which capture its raw
  // pointer; replacing events_ later would leave them dangling.
  events_ = std::make_unique<EventHub>(
      store_, clock_,
      [this](const Context& ctx, std::vector<DeploymentRecord>& records, const std::string& user) {
        api_.enrichDeploymentRecords(ctx, records, user);
      },
      EventHub::Options{});
  // The store calls this under its record lock, so changed must neither block nor call back into
  // the store. It is set here because observers must be in place before the store is shared.
  store_.setChangeObserver([hub = events_.get()](const std::string& id, const std::string& user) { hub->changed(id, user); });
  // A probe that changes only the in-memory Serving is not told to the change observer, so without
  // this line the hub would not hear of it.
  store_.setServingObserver([hub = events_.get()](const std::string& id, const std::string& user) { hub->changed(id, user); });
  api_.setEventHub(events_.get());
  metrics_.addCollector([hub = events_.get()](metrics::Snapshot& out) {
    out.family("velkar_zax_event_streams", "Event streams open.", "gauge");
    out.sample("velkar_zax_event_streams", {}, hub->streams());
  });
  metrics_.addCollector([this](metrics::Snapshot& out) {
    auto counts = store_.countByStatus();
    out.family("velkar_zax_deployments", "Deployments by status.", "gauge");
    // countByStatus leaves out statuses no record has, so the loop goes over the words instead and
    // writes 0 for those; otherwise a series would vanish when its last record left the status.
    // The cast needs kStatusWords to be in the order of RecordStatus.
    for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
      auto it = counts.find(static_cast<RecordStatus>(i));
      out.sample("velkar_zax_deployments", {{"status", std::string(kStatusWords[i])}},
                 it == counts.end() ? 0 : static_cast<double>(it->second));
    }
  });
  metrics_.addCollector([this](metrics::Snapshot& out) {
    auto counts = store_.countServing();
    out.family("velkar_zax_serving", "Succeeded deployments by the outcome of their last serving probe.", "gauge");
    out.sample("velkar_zax_serving", {{"state", "ok"}}, static_cast<double>(counts.ok));
    out.sample("velkar_zax_serving", {{"state", "failing"}}, static_cast<double>(counts.failing));
  });
  registerRoutes();
}

// Ends a running watchdog before starting the new one, so calling it again changes the interval.
// Zero or a negative interval leaves the watchdog off.
void Server::startServingWatchdog(std::chrono::nanoseconds interval) {
  watchdog_.reset();
  if (interval <= std::chrono::nanoseconds::zero()) return;
  watchdog_ = std::make_unique<ServingWatchdog>(
      store_, clock_, interval, [this](const Context& ctx, const DeploymentRecord& r) -> Status {
        auto serials = recordSerialNumbers(r);
        // Only the record's first device is probed, so a record without one has to be answered
        // with an error before serials[0] is read.
        if (serials.empty()) return std::unexpected(Error("部署记录没有设备"));
        return pipeline_.probeServing(ctx, serials[0], r.UserID);
      },
      ServingWatchdog::kProbeTimeout, recovery_.get());
}

// A second call does nothing: the first Recovery and its options stay.
void Server::enableAutoRecovery(Recovery::Options options) {
  if (recovery_) return;
  recovery_ = std::make_unique<Recovery>(store_, pipeline_, actions_, workers_, clock_, &metrics_, options);
  actions_.setListener(recovery_.get());
}

Server::~Server() {
  // The watchdog first: its probes use the parts below.
  watchdog_.reset();
  // Every worker's context derives from the registry's root: cancelling it
  // ends the workers running and any about to begin, and every worker is
  // awaited before the parts it uses go away.
  workers_.shutdown();
  // recovery_ is destroyed after this body, so actions_ must not keep its pointer. With the
  // workers gone, none of them can still need the listener.
  actions_.setListener(nullptr);
}

// The directory is settled and created first, because the constructor derives the record file's
// path from it. When the records cannot be loaded, the new Server is destroyed again and the
// caller gets the error, not a service with an empty table.
Result<std::unique_ptr<Server>> Server::create(ServiceConfig config, Clock& clock) {
  config.dataDir = chooseDataDir(config.dataDir);
  if (auto st = mkdirAll(config.dataDir, 0755); !st) {
    return std::unexpected(Error::wrap("create ZAX data directory", st.error()));
  }
  config.backendURL = chooseBackendURL(config.backendURL);
  std::unique_ptr<Server> s(new Server(std::move(config), clock));
  if (auto st = s->store_.load(); !st) return std::unexpected(st.error());
  return s;
}

void Server::registerRoutes() {
  auto health = [this](Request& q, Response& r) { this->health(q, r); };
  for (std::string_view path : kHealthPaths) routes_.handle(std::string(path), health);
  auto descriptor = [this](Request& q, Response& r) { serveDescriptor(config_.runtime, q, r); };
  routes_.handle("/api/v1/descriptor", descriptor);
  routes_.handle("/api/catalog", descriptor);
  auto devices = [this](Request& q, Response& r) { serveDeviceList(devices_, config_.userID, q, r); };
  routes_.handle("/api/v1/devices", devices);
  routes_.handle("/api/devices", devices);
  api_.registerRoutes(routes_);
  routes_.handle("/metrics", [this](Request& q, Response& r) { serveMetrics(q, r); });
  routes_.handle(std::string(kLandingPath), [this](Request& q, Response& r) { landing(q, r); });
}

// Counts a request after serve returns, when the status is final, for example under
// "/api/v1/health" and "200". A request that matched no route counts as "other". The handler
// captures this, so it must not outlive the Server.
Handler Server::handler() {
  return withJSONHeaders([this](Request& q, Response& r) {
    std::string route;
    routes_.serve(q, r, &route);
    // Patterns only, never the path itself: the label values stay few.
    httpRequests_.add({route.empty() ? "other" : route, std::to_string(r.status)});
  });
}

// A path belongs here only if its handler takes no lock that may be held for long and makes no
// outside call, since it runs inline rather than on a handler thread. "/metrics" is not among
// them: its collectors take the store's lock.
bool Server::neverWaits(const Request& req) {
  // Preflights, health and the landing page answer from memory alone.
  if (req.method == "OPTIONS" || req.path == kLandingPath) return true;
  return std::find(std::begin(kHealthPaths), std::end(kHealthPaths), req.path) != std::end(kHealthPaths);
}

HttpServer::Options Server::httpOptions() {
  HttpServer::Options options;
  options.runsInline = &Server::neverWaits;
  // A request refused for want of a handler thread carries the headers of
  // every other answer (a browser reads a cross-origin 503 only with them).
  options.busy = withJSONHeaders([](Request&, Response& res) { writeError(res, 503, HttpServer::kBusyText); });
  return options;
}

// Rewriting the file gives changes that were kept in memory after a failed write, such as a rename
// or a cancel, another chance to reach the disk.
void Server::close() {
  watchdog_.reset();
  workers_.cancelAll();
  (void)store_.rewrite();
}

// Uses constants alone and ignores the request, which is what allows neverWaits to name its paths.
void Server::health(Request&, Response& res) {
  json::Writer w;
  w.beginObject()
      .member("ok", true)
      .member("package", kPackageID)
      .member("protocolVersion", kProtocolVersion)
      .member("version", kPackageVersion)
      .endObject();
  res.status = 200;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.body = w.take();
  res.body.push_back('\n');
}

void Server::serveMetrics(Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.headers.set("Allow", "GET, HEAD");
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "405 method not allowed\n";
    return;
  }
  res.status = 200;
  // This is the content type of the Prometheus text format, version included.
  res.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.body = metrics_.render();
}

// Checks the path itself, so whatever else is routed here gets a 404 instead of the page.
void Server::landing(Request& req, Response& res) {
  if (req.path != "/") {
    res.status = 404;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.body = "404 page not found\n";
    return;
  }
  res.status = 200;
  res.headers.set("Content-Type", "text/html; charset=utf-8");
  res.body = landingPage_;
}

}  // namespace vz
