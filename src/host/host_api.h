// The Host, one method per endpoint. Every exchange goes to backendURL +
// "/model-host/v1", carries the caller's user identity, encodes and decodes
// JSON, and turns a non-success answer into an error in the Host's own
// words. Each method owns its path, its time limit and the statuses it
// accepts; the HTTP clients behind them are this class's own.
//
// Time limits: 20 s for ordinary calls, 120 s for stopping processes and
// for job polls and status re-checks, 48 h for calls that last as long as
// their work (deploy, image load, cache restore and export, cache lookup).
//
// Identifiers from data (serial numbers, job IDs) are escaped as one path
// segment each and reach the Host as they were built, dot segments
// included.
#pragma once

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

// The route template of a Host path (below "/model-host/v1", query
// included or not): "/devices/{sn}/services/deploy". Identifiers become
// their placeholder; a path of no known form is "other", so that metrics
// labels stay few.
std::string hostEndpointTemplate(std::string_view path);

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
  // backendURL + "/model-host/v1" + path (path begins with "/").
  std::string hostURL(std::string_view path) const;

  // The time limits of the four kinds of call; a test may shorten them.
  struct Limits {
    std::chrono::milliseconds ordinary;
    std::chrono::milliseconds stop;
    std::chrono::milliseconds status;
    std::chrono::milliseconds deployment;
  };
  Limits limits() const;
  void setLimits(const Limits& limits);

  // Platform. Each capability check asks the Host afresh.
  Result<HostCapabilities> capabilities(const Context& ctx, std::string_view userID);  // 2xx
  Status requireAria2Downloader(const Context& ctx, std::string_view userID);
  Status requireRuntimeCacheRestore(const Context& ctx, std::string_view userID);
  Status requireRuntimeCacheExport(const Context& ctx, std::string_view userID);
  Status requireSelectiveStop(const Context& ctx, std::string_view userID);
  Result<std::vector<HostDevice>> devices(const Context& ctx, std::string_view userID);  // 200

  // A device's processes and resources (2xx).
  ProcessStatusResult processStatus(const Context& ctx, std::string_view serial, std::string_view userID);
  // The same read on the 120 s limit, for the re-check after a stop.
  ProcessStatusResult processStatusAfterStop(const Context& ctx, std::string_view serial, std::string_view userID);
  Status stopProcesses(const Context& ctx, std::string_view serial, const ProcessStopRequest& req,
                       std::string_view userID);
  Result<HostDeviceResources> deviceResources(const Context& ctx, std::string_view serial, std::string_view userID);

  // The rank service on a device (2xx).
  Status deployService(const Context& ctx, std::string_view serial, const DeployServiceRequest& req,
                       std::string_view userID);
  Result<HostServiceDeployStatus> serviceProgress(const Context& ctx, std::string_view serial,
                                                  std::string_view userID);
  // The probe of the model API: rank service port, "/v1/models".
  Result<HealthResponse> serviceHealth(const Context& ctx, std::string_view serial, std::string_view userID);
  Result<HostServiceResourceUsage> serviceResources(const Context& ctx, std::string_view serial,
                                                    std::string_view userID);
  Status deleteService(const Context& ctx, std::string_view serial, std::string_view userID);

  // Downloads to the network drive: a job that the Host runs. Starting
  // accepts 200 and 202; polls are retried (see below) and accept 200.
  Result<ArtifactPrepareResponse> prepareArtifacts(const Context& ctx, const ArtifactPrepareRequest& req,
                                                   std::string_view userID);
  Result<ArtifactPrepareResponse> artifactPreparation(const Context& ctx, std::string_view jobID,
                                                      std::string_view userID);
  Result<ArtifactPrepareResponse> cancelArtifactPreparation(const Context& ctx, std::string_view jobID,
                                                            std::string_view userID);
  // The cancel on a context of its own (kJobCancelTimeout), for a caller
  // whose context has ended.
  Result<ArtifactPrepareResponse> cancelArtifactPreparationDetached(std::string_view jobID, std::string_view userID);

  // Runtime images on a device. imageStatus fails on any answer but a 200
  // that decodes; its answer is read to 16 KiB.
  Result<ImageStatusResponse> imageStatus(const Context& ctx, std::string_view serial, const ImageStatusRequest& req,
                                          std::string_view userID);
  Result<ImageLoadResponse> loadImage(const Context& ctx, std::string_view serial, const ImageLoadRequest& req,
                                      std::string_view userID);  // 2xx
  Result<ImageLoadResponse> imageLoad(const Context& ctx, std::string_view serial, std::string_view jobID,
                                      std::string_view userID);  // retried, 200
  Result<ImageLoadResponse> cancelImageLoad(const Context& ctx, std::string_view serial, std::string_view jobID,
                                            std::string_view userID);  // 200
  Result<ImageLoadResponse> cancelImageLoadDetached(std::string_view serial, std::string_view jobID,
                                                    std::string_view userID);

  // Warm kernel caches. The lookup is retried; 404 and 501 mean no caches
  // (nullopt); any other status but 200 is the Host's error; a transport
  // failure is wrapped in "查询网盘 CUDA 缓存失败" and an answer that does
  // not decode (or passes 1 MiB) in "解码网盘 CUDA 缓存结果失败".
  Result<std::optional<RuntimeCacheLookupResponse>> lookupRuntimeCaches(const Context& ctx,
                                                                        const RuntimeCacheLookupRequest& req,
                                                                        std::string_view userID);
  Result<CacheRestoreResponse> restoreCache(const Context& ctx, std::string_view serial,
                                            const CacheRestoreRequest& req, std::string_view userID);  // 2xx
  Result<CacheExportResponse> exportCache(const Context& ctx, std::string_view serial, const CacheExportRequest& req,
                                          std::string_view userID);  // 2xx

 private:
  // One exchange. body: JSON text already encoded, or nullopt for none. An
  // empty userID sends no user header.
  Result<HttpResponse> exchange(const Context& ctx, HttpClient& client, std::string_view method,
                                std::string_view path, const std::optional<std::string>& body,
                                std::string_view userID, std::size_t maxBody = kHostAnswerReadLimit);
  // Up to 5 attempts one second apart; only a failure to get any answer is
  // retried. "状态查询连续失败 5 次: <last error>" after the fifth.
  Result<HttpResponse> exchangeWithRetry(const Context& ctx, HttpClient& client, std::string_view method,
                                         std::string_view path, const std::optional<std::string>& body,
                                         std::string_view userID, std::size_t maxBody = kHostAnswerReadLimit);
  Status requireCapability(const Context& ctx, std::string_view userID, std::string_view name,
                           std::string_view missingText, bool wrapFailure);

  std::string backendURL_;
  HttpClient client_;            // 20 s: ordinary calls
  HttpClient stopClient_;        // 120 s: stopping processes
  HttpClient statusClient_;      // 120 s: job polls, status re-checks
  HttpClient deploymentClient_;  // 48 h: calls as long as their work
  Clock& clock_;
  metrics::Family* requests_ = nullptr;
  metrics::Family* seconds_ = nullptr;
};

}  // namespace vz
