// The Host, one method per endpoint. Every exchange goes to backendURL +
// "/model-host/v1", carries the caller's user identity, encodes and decodes
// JSON, and turns a non-success answer into an error in the Host's own
// words. Each method is one entry of the endpoint table below: its method,
// its path template, its time limit and the statuses it accepts. One HTTP
// client, this class's own, carries every exchange with the limit of its
// entry, so that one pool of connections serves the Host.
//
// Identifiers from data (serial numbers, job IDs) are escaped as one path
// segment each and reach the Host as they were built, dot segments
// included.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/metrics.h"
#include "base/time.h"
#include "host/host_messages.h"

namespace vz {

inline constexpr std::size_t kHostErrorReadLimit = std::size_t{1} << 20;
// Success answers are read to this size at most; a longer one fails to decode.
inline constexpr std::size_t kHostAnswerReadLimit = std::size_t{16} << 20;
inline constexpr int kPollAttempts = 5;
// The limit of a job cancel sent after its caller has ended.
inline constexpr std::chrono::seconds kJobCancelTimeout{5};

// The error for a non-success answer: the body's "detail", else its
// "error", else the trimmed body, else the status line; internal names
// replaced by the display name.
Error hostResponseError(std::string_view statusLine, std::string_view body);

// The time limits of Host calls, their lengths in HostApi::Limits: ordinary
// calls; stopping processes; job polls and status re-checks; calls that last
// as long as their work (deploy, image load, cache restore and export, cache
// lookup).
enum class HostTimeLimit { ordinary, stop, status, deployment };

// The answers an endpoint takes for success; any other is the Host's error.
enum class HostAccepts { any2xx, only200, only200or202 };

// One Host endpoint. path is below "/model-host/v1"; its placeholders are
// filled per call, each escaped as one path segment: {sn} the serial
// number, {jobId} the job ID, {serviceId} the rank service's ID. The
// template itself is the endpoint label of the metrics, so that labels stay
// few and carry no identifier.
struct HostEndpoint {
  std::string_view method;
  std::string_view path;
  HostTimeLimit limit;
  HostAccepts accepts;
  // A poll: a failure to get any answer is tried again, up to kPollAttempts
  // attempts one second apart; "状态查询连续失败 5 次: <last error>" after
  // the fifth.
  bool retried = false;
  // Success answers are read to this size at most.
  std::size_t readLimit = kHostAnswerReadLimit;
};

namespace host_endpoints {
using enum HostTimeLimit;
using enum HostAccepts;
inline constexpr HostEndpoint kCapabilities{"GET", "/capabilities", ordinary, any2xx};
inline constexpr HostEndpoint kDevices{"GET", "/devices", ordinary, only200};
inline constexpr HostEndpoint kProcessStatus{"GET", "/devices/{sn}/process/status", ordinary, any2xx};
inline constexpr HostEndpoint kProcessStatusAfterStop{"GET", "/devices/{sn}/process/status", status, any2xx};
inline constexpr HostEndpoint kStopProcesses{"POST", "/devices/{sn}/process/stop", stop, any2xx};
inline constexpr HostEndpoint kDeviceResources{"GET", "/devices/{sn}/resources", ordinary, any2xx};
inline constexpr HostEndpoint kDeployService{"POST", "/devices/{sn}/services/deploy", deployment, any2xx};
// Asked with "?serviceId=" and the rank service's ID as a query value.
inline constexpr HostEndpoint kServiceProgress{"GET", "/devices/{sn}/services/progress", ordinary, any2xx};
inline constexpr HostEndpoint kServiceHealth{"POST", "/devices/{sn}/services/health", ordinary, any2xx};
inline constexpr HostEndpoint kServiceResources{"GET", "/devices/{sn}/services/{serviceId}/resources", ordinary,
                                                any2xx};
inline constexpr HostEndpoint kDeleteService{"DELETE", "/devices/{sn}/services/{serviceId}", ordinary, any2xx};
inline constexpr HostEndpoint kPrepareArtifacts{"POST", "/artifacts/prepare", ordinary, only200or202};
inline constexpr HostEndpoint kArtifactPreparation{"GET", "/artifacts/prepare/{jobId}", status, only200, true};
inline constexpr HostEndpoint kCancelArtifactPreparation{"POST", "/artifacts/prepare/{jobId}/cancel", ordinary,
                                                         only200};
inline constexpr HostEndpoint kImageStatus{"POST", "/devices/{sn}/images/status", ordinary, only200, false, 16384};
inline constexpr HostEndpoint kLoadImage{"POST", "/devices/{sn}/images/load", deployment, any2xx};
inline constexpr HostEndpoint kImageLoad{"GET", "/devices/{sn}/images/load/{jobId}", status, only200, true};
inline constexpr HostEndpoint kCancelImageLoad{"POST", "/devices/{sn}/images/load/{jobId}/cancel", ordinary,
                                               only200};
// 404 and 501 are answers too: no caches.
inline constexpr HostEndpoint kLookupRuntimeCaches{"POST", "/runtime-caches/lookup", deployment, only200, true,
                                                   std::size_t{1} << 20};
inline constexpr HostEndpoint kRestoreCache{"POST", "/devices/{sn}/cache/restore", deployment, any2xx};
inline constexpr HostEndpoint kExportCache{"POST", "/devices/{sn}/cache/export", deployment, any2xx};
}  // namespace host_endpoints

// A process-status read: what was decoded comes back even with an error.
struct ProcessStatusResult {
  HostProcessStatus status;
  std::optional<Error> error;
  explicit operator bool() const { return !error.has_value(); }
};

class HostApi {
 public:
  // backendURL: the Host base address with trailing "/" already removed.
  HostApi(std::string backendURL, Clock& clock);

  // Counts every exchange from now on in registry:
  // velkar_zax_host_requests_total{endpoint,outcome} and
  // velkar_zax_host_request_seconds{endpoint}.
  void setMetrics(metrics::Registry& registry);

  const std::string& backendURL() const { return backendURL_; }

  // The lengths of the four time limits; a test may shorten them. Calls
  // that start from then on use the new ones.
  struct Limits {
    std::chrono::milliseconds ordinary{std::chrono::seconds(20)};
    std::chrono::milliseconds stop{std::chrono::seconds(120)};
    std::chrono::milliseconds status{std::chrono::seconds(120)};
    std::chrono::milliseconds deployment{std::chrono::hours(48)};
  };
  Limits limits() const;
  void setLimits(const Limits& limits);

  // A call below sends the host_endpoints entry of its name (k and the name
  // capitalised), which gives its statuses and its time limit; the checks
  // send kCapabilities, and the detached cancels the cancel's entry.

  // Platform. Each capability check asks the Host afresh.
  Result<HostCapabilities> capabilities(const Context& ctx, std::string_view userID);
  Status requireAria2Downloader(const Context& ctx, std::string_view userID);
  Status requireRuntimeCacheRestore(const Context& ctx, std::string_view userID);
  Status requireRuntimeCacheExport(const Context& ctx, std::string_view userID);
  Status requireSelectiveStop(const Context& ctx, std::string_view userID);
  Result<std::vector<HostDevice>> devices(const Context& ctx, std::string_view userID);

  // A device's processes and resources.
  ProcessStatusResult processStatus(const Context& ctx, std::string_view serial, std::string_view userID);
  // The same read on the status limit, for the re-check after a stop.
  ProcessStatusResult processStatusAfterStop(const Context& ctx, std::string_view serial, std::string_view userID);
  Status stopProcesses(const Context& ctx, std::string_view serial, const ProcessStopRequest& req,
                       std::string_view userID);
  Result<HostDeviceResources> deviceResources(const Context& ctx, std::string_view serial, std::string_view userID);

  // The rank service on a device.
  Status deployService(const Context& ctx, std::string_view serial, const DeployServiceRequest& req,
                       std::string_view userID);
  Result<HostServiceDeployStatus> serviceProgress(const Context& ctx, std::string_view serial,
                                                  std::string_view userID);
  // The probe of the model API: rank service port, "/v1/models".
  Result<HealthResponse> serviceHealth(const Context& ctx, std::string_view serial, std::string_view userID);
  Result<HostServiceResourceUsage> serviceResources(const Context& ctx, std::string_view serial,
                                                    std::string_view userID);
  Status deleteService(const Context& ctx, std::string_view serial, std::string_view userID);

  // Downloads to the network drive: a job that the Host runs.
  Result<ArtifactPrepareResponse> prepareArtifacts(const Context& ctx, const ArtifactPrepareRequest& req,
                                                   std::string_view userID);
  Result<ArtifactPrepareResponse> artifactPreparation(const Context& ctx, std::string_view jobID,
                                                      std::string_view userID);
  Result<ArtifactPrepareResponse> cancelArtifactPreparation(const Context& ctx, std::string_view jobID,
                                                            std::string_view userID);
  // The cancel on a context of its own (kJobCancelTimeout), for a caller
  // whose context has ended.
  Result<ArtifactPrepareResponse> cancelArtifactPreparationDetached(std::string_view jobID, std::string_view userID);

  // Runtime images on a device.
  Result<ImageStatusResponse> imageStatus(const Context& ctx, std::string_view serial, const ImageStatusRequest& req,
                                          std::string_view userID);
  Result<ImageLoadResponse> loadImage(const Context& ctx, std::string_view serial, const ImageLoadRequest& req,
                                      std::string_view userID);
  Result<ImageLoadResponse> imageLoad(const Context& ctx, std::string_view serial, std::string_view jobID,
                                      std::string_view userID);
  Result<ImageLoadResponse> cancelImageLoad(const Context& ctx, std::string_view serial, std::string_view jobID,
                                            std::string_view userID);
  Result<ImageLoadResponse> cancelImageLoadDetached(std::string_view serial, std::string_view jobID,
                                                    std::string_view userID);

  // Warm kernel caches. In the lookup, 404 and 501 mean no caches
  // (nullopt); any other status but 200 is the Host's error; a transport
  // failure is wrapped in "查询网盘 CUDA 缓存失败" and an answer that does
  // not decode (or passes 1 MiB) in "解码网盘 CUDA 缓存结果失败".
  Result<std::optional<RuntimeCacheLookupResponse>> lookupRuntimeCaches(const Context& ctx,
                                                                        const RuntimeCacheLookupRequest& req,
                                                                        std::string_view userID);
  Result<CacheRestoreResponse> restoreCache(const Context& ctx, std::string_view serial,
                                            const CacheRestoreRequest& req, std::string_view userID);
  Result<CacheExportResponse> exportCache(const Context& ctx, std::string_view serial, const CacheExportRequest& req,
                                          std::string_view userID);

 private:
  // The placeholders of an endpoint's path that come from the caller.
  struct PathArgs {
    std::string_view sn;
    std::string_view jobId;
    std::string_view query;  // appended after "?" when not empty, as given
  };
  // One call of endpoint e, tried again as its entry says. body: JSON text
  // already encoded, or nullopt for none. An empty userID sends no user
  // header.
  Result<HttpResponse> call(const Context& ctx, const HostEndpoint& e, const PathArgs& args,
                            const std::optional<std::string>& body, std::string_view userID);
  // One exchange of a call: exactly one request on the wire.
  Result<HttpResponse> exchange(const Context& ctx, const HostEndpoint& e, const HttpRequest& req);
  // backendURL + "/model-host/v1" + the endpoint's path, filled from args.
  std::string hostURL(const HostEndpoint& e, const PathArgs& args) const;

  std::string backendURL_;
  HttpClient client_;
  // By HostTimeLimit, in milliseconds.
  std::array<std::atomic<std::chrono::milliseconds::rep>, 4> limitMs_;
  Clock& clock_;
  metrics::Family* requests_ = nullptr;
  metrics::Family* seconds_ = nullptr;
};

}  // namespace vz
