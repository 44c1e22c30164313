#include "host/host_api.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "product/product.h"
#include "base/strings.h"

namespace vz {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr std::size_t kImageStatusReadLimit = 16384;
constexpr std::size_t kLookupReadLimit = std::size_t{1} << 20;

bool is2xx(long s) { return s >= 200 && s <= 299; }
bool is200(long s) { return s == 200; }
bool is200or202(long s) { return s == 200 || s == 202; }

// The outcome label of an exchange that got an answer: 2xx, 4xx (the Host
// refused the request) or 5xx. The client follows no redirect and the Host
// API has none, so a 3xx (or any other status) is the Host's error answer,
// as decodeAnswer treats it: a fault on the Host's side, counted with 5xx.
std::string_view answeredOutcome(long status) {
  if (is2xx(status)) return "2xx";
  if (status >= 400 && status <= 499) return "4xx";
  return "5xx";
}

Error errorOf(const HttpResponse& res) { return hostResponseError(res.statusLine, res.body); }

// Decodes a finished exchange: a status that `success` accepts decodes the
// body into target (when given); any other is the Host's error.
template <class T, class Pred>
Status decodeAnswer(const HttpResponse& res, Pred success, T* target) {
  if (!success(res.status)) return std::unexpected(errorOf(res));
  if (target == nullptr) return {};
  if (res.truncated) return std::unexpected(Error("host answer is larger than the service reads", Code::invalid));
  return json::decode(res.body, *target, json::Mode::lenient);
}

template <class T, class Pred>
Result<T> answerOf(Result<HttpResponse> res, Pred success) {
  if (!res) return std::unexpected(res.error());
  T out;
  VZ_RETURN_IF_ERROR(decodeAnswer(*res, success, &out));
  return out;
}

Status statusOf(const Result<HttpResponse>& res) {
  if (!res) return std::unexpected(res.error());
  if (!is2xx(res->status)) return std::unexpected(errorOf(*res));
  return {};
}

std::string devicePath(std::string_view serial, std::string_view rest) {
  std::string p = "/devices/" + pathEscape(serial);
  p += rest;
  return p;
}

std::string servicePath(std::string_view serial) {
  return devicePath(serial, "/services/" + pathEscape(kRankServiceID));
}

}  // namespace

Error hostResponseError(std::string_view statusLine, std::string_view body) {
  if (body.size() > kHostErrorReadLimit) body = body.substr(0, kHostErrorReadLimit);
  std::string trimmed(trimSpace(body));
  std::string text;
  HostErrorBody parsed;
  auto v = json::parseFirst(trimmed, json::Mode::lenient);
  if (v && json::readValue(**v, parsed, json::Mode::lenient, json::Path{})) {
    text = !parsed.Detail.empty() ? parsed.Detail : !parsed.Error.empty() ? parsed.Error : trimmed;
  } else {
    text = trimmed;
  }
  if (text.empty()) text = std::string(statusLine);
  return Error(publicServiceText(sanitizeUTF8(text)));
}

HostApi::HostApi(std::string backendURL, Clock& clock)
    : backendURL_(std::move(backendURL)),
      client_(milliseconds(seconds(20))),
      stopClient_(milliseconds(seconds(120))),
      statusClient_(milliseconds(seconds(120))),
      deploymentClient_(milliseconds(hours(48))),
      clock_(clock) {}

std::string hostEndpointTemplate(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::vector<std::string_view> segs;
  for (std::size_t pos = 1; pos <= path.size();) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    segs.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  if (path.empty() || path[0] != '/' || segs.empty()) return "other";
  auto is = [&](std::size_t i, std::string_view v) { return i < segs.size() && segs[i] == v; };
  auto oneOf = [&](std::size_t i, std::initializer_list<std::string_view> vs) {
    for (auto v : vs) {
      if (is(i, v)) return true;
    }
    return false;
  };
  std::string out;
  auto add = [&](std::string_view seg) { out.append("/").append(seg); };
  if (segs.size() == 1 && oneOf(0, {"capabilities", "devices"})) {
    add(segs[0]);
  } else if (segs.size() == 2 && oneOf(0, {"artifacts", "runtime-caches"}) &&
             (is(0, "artifacts") ? is(1, "prepare") : is(1, "lookup"))) {
    add(segs[0]), add(segs[1]);
  } else if (is(0, "artifacts") && is(1, "prepare") && (segs.size() == 3 || (segs.size() == 4 && is(3, "cancel")))) {
    add("artifacts"), add("prepare"), add("{jobId}");
    if (segs.size() == 4) add("cancel");
  } else if (is(0, "devices") && segs.size() >= 3) {
    add("devices"), add("{sn}");
    if (segs.size() == 3 && is(2, "resources")) {
      add("resources");
    } else if (segs.size() == 4 && is(2, "process") && oneOf(3, {"status", "stop"})) {
      add("process"), add(segs[3]);
    } else if (segs.size() == 4 && is(2, "cache") && oneOf(3, {"restore", "export"})) {
      add("cache"), add(segs[3]);
    } else if (is(2, "images") && segs.size() == 4 && oneOf(3, {"status", "load"})) {
      add("images"), add(segs[3]);
    } else if (is(2, "images") && is(3, "load") && (segs.size() == 5 || (segs.size() == 6 && is(5, "cancel")))) {
      add("images"), add("load"), add("{jobId}");
      if (segs.size() == 6) add("cancel");
    } else if (is(2, "services") && segs.size() == 4) {
      add("services"), add(oneOf(3, {"deploy", "progress", "health"}) ? segs[3] : "{serviceId}");
    } else if (is(2, "services") && segs.size() == 5 && is(4, "resources")) {
      add("services"), add("{serviceId}"), add("resources");
    } else {
      return "other";
    }
  } else {
    return "other";
  }
  return out;
}

void HostApi::setMetrics(metrics::Registry& registry) {
  requests_ = &registry.counter("velkar_zax_host_requests_total", "Exchanges with the Host, by endpoint and outcome.",
                                {"endpoint", "outcome"});
  seconds_ = &registry.histogram("velkar_zax_host_request_seconds", "How long exchanges with the Host took.",
                                 {"endpoint"}, metrics::Registry::latencyBounds());
}

std::string HostApi::hostURL(std::string_view path) const {
  std::string url = backendURL_;
  url += "/model-host/v1";
  url += path;
  return url;
}

HostApi::Limits HostApi::limits() const {
  return Limits{client_.timeout(), stopClient_.timeout(), statusClient_.timeout(), deploymentClient_.timeout()};
}

void HostApi::setLimits(const Limits& limits) {
  client_.setTimeout(limits.ordinary);
  stopClient_.setTimeout(limits.stop);
  statusClient_.setTimeout(limits.status);
  deploymentClient_.setTimeout(limits.deployment);
}

Result<HttpResponse> HostApi::exchange(const Context& ctx, HttpClient& client, std::string_view method,
                                       std::string_view path, const std::optional<std::string>& body,
                                       std::string_view userID, std::size_t maxBody) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = hostURL(path);
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!userID.empty()) req.headers.emplace_back("X-QX-User-ID", std::string(userID));
  if (requests_ == nullptr) return client.send(ctx, req, maxBody);
  const auto started = std::chrono::steady_clock::now();
  auto res = client.send(ctx, req, maxBody);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::string endpoint = hostEndpointTemplate(path);
  std::string_view outcome = res ? answeredOutcome(res->status)
                             : (ctx.done() || res.error().code() == Code::canceled) ? "canceled"
                                                                                     : "transport";
  requests_->add({endpoint, std::string(outcome)});
  seconds_->observe({endpoint}, took.count());
  return res;
}

Result<HttpResponse> HostApi::exchangeWithRetry(const Context& ctx, HttpClient& client, std::string_view method,
                                                std::string_view path, const std::optional<std::string>& body,
                                                std::string_view userID, std::size_t maxBody) {
  for (int attempt = 1;; ++attempt) {
    auto res = exchange(ctx, client, method, path, body, userID, maxBody);
    if (res) return res;
    if (auto e = ctx.err()) return std::unexpected(*e);
    if (attempt == kPollAttempts) {
      return std::unexpected(Error::wrap(fmt::format("状态查询连续失败 {} 次", kPollAttempts), res.error()));
    }
    if (!clock_.sleep(ctx, seconds(1))) return std::unexpected(ctx.err().value_or(Error::canceled()));
  }
}

// Platform.

Result<HostCapabilities> HostApi::capabilities(const Context& ctx, std::string_view userID) {
  return answerOf<HostCapabilities>(exchange(ctx, client_, "GET", "/capabilities", std::nullopt, userID), is2xx);
}

Status HostApi::requireCapability(const Context& ctx, std::string_view userID, std::string_view name,
                                  std::string_view missingText, bool wrapFailure) {
  auto caps = capabilities(ctx, userID);
  if (!caps) {
    if (!wrapFailure) return std::unexpected(caps.error());
    return std::unexpected(Error::wrap("host capabilities request failed", caps.error()));
  }
  if (name == "artifactDownload" && caps->ArtifactDownloader != "aria2") return std::unexpected(Error(std::string(missingText)));
  auto it = caps->Capabilities.find(std::string(name));
  if (it == caps->Capabilities.end() || !it->second) return std::unexpected(Error(std::string(missingText)));
  return {};
}

Status HostApi::requireAria2Downloader(const Context& ctx, std::string_view userID) {
  return requireCapability(ctx, userID, "artifactDownload", "主项目未提供 Aria2 网盘下载能力", true);
}

Status HostApi::requireRuntimeCacheRestore(const Context& ctx, std::string_view userID) {
  return requireCapability(ctx, userID, "cacheRestore", "主项目未提供预热 CUDA 缓存恢复能力", true);
}

Status HostApi::requireRuntimeCacheExport(const Context& ctx, std::string_view userID) {
  return requireCapability(ctx, userID, "cacheExport", "主项目未提供 CUDA 缓存导出能力", true);
}

Status HostApi::requireSelectiveStop(const Context& ctx, std::string_view userID) {
  return requireCapability(ctx, userID, "selectiveProcessStop", "主项目不支持按服务安全停止，拒绝执行 stop-all",
                           false);
}

Result<std::vector<HostDevice>> HostApi::devices(const Context& ctx, std::string_view userID) {
  return answerOf<std::vector<HostDevice>>(exchange(ctx, client_, "GET", "/devices", std::nullopt, userID), is200);
}

// A device's processes and resources.

namespace {

ProcessStatusResult processStatusOf(Result<HttpResponse> res) {
  ProcessStatusResult out;
  if (!res) {
    out.error = res.error();
    return out;
  }
  if (auto st = decodeAnswer(*res, is2xx, &out.status); !st) out.error = st.error();
  return out;
}

}  // namespace

ProcessStatusResult HostApi::processStatus(const Context& ctx, std::string_view serial, std::string_view userID) {
  return processStatusOf(exchange(ctx, client_, "GET", devicePath(serial, "/process/status"), std::nullopt, userID));
}

ProcessStatusResult HostApi::processStatusAfterStop(const Context& ctx, std::string_view serial,
                                                    std::string_view userID) {
  return processStatusOf(
      exchange(ctx, statusClient_, "GET", devicePath(serial, "/process/status"), std::nullopt, userID));
}

Status HostApi::stopProcesses(const Context& ctx, std::string_view serial, const ProcessStopRequest& req,
                              std::string_view userID) {
  return statusOf(exchange(ctx, stopClient_, "POST", devicePath(serial, "/process/stop"), json::encode(req), userID));
}

Result<HostDeviceResources> HostApi::deviceResources(const Context& ctx, std::string_view serial,
                                                     std::string_view userID) {
  return answerOf<HostDeviceResources>(
      exchange(ctx, client_, "GET", devicePath(serial, "/resources"), std::nullopt, userID), is2xx);
}

// The rank service.

Status HostApi::deployService(const Context& ctx, std::string_view serial, const DeployServiceRequest& req,
                              std::string_view userID) {
  return statusOf(
      exchange(ctx, deploymentClient_, "POST", devicePath(serial, "/services/deploy"), json::encode(req), userID));
}

Result<HostServiceDeployStatus> HostApi::serviceProgress(const Context& ctx, std::string_view serial,
                                                         std::string_view userID) {
  const std::string path = devicePath(serial, "/services/progress?serviceId=" + queryEscape(kRankServiceID));
  return answerOf<HostServiceDeployStatus>(exchange(ctx, client_, "GET", path, std::nullopt, userID), is2xx);
}

Result<HealthResponse> HostApi::serviceHealth(const Context& ctx, std::string_view serial, std::string_view userID) {
  return answerOf<HealthResponse>(exchange(ctx, client_, "POST", devicePath(serial, "/services/health"),
                                           json::encode(HealthRequest{}), userID),
                                  is2xx);
}

Result<HostServiceResourceUsage> HostApi::serviceResources(const Context& ctx, std::string_view serial,
                                                           std::string_view userID) {
  return answerOf<HostServiceResourceUsage>(
      exchange(ctx, client_, "GET", servicePath(serial) + "/resources", std::nullopt, userID), is2xx);
}

Status HostApi::deleteService(const Context& ctx, std::string_view serial, std::string_view userID) {
  return statusOf(exchange(ctx, client_, "DELETE", servicePath(serial), std::nullopt, userID));
}

// Downloads to the network drive.

Result<ArtifactPrepareResponse> HostApi::prepareArtifacts(const Context& ctx, const ArtifactPrepareRequest& req,
                                                          std::string_view userID) {
  return answerOf<ArtifactPrepareResponse>(
      exchange(ctx, client_, "POST", "/artifacts/prepare", json::encode(req), userID), is200or202);
}

Result<ArtifactPrepareResponse> HostApi::artifactPreparation(const Context& ctx, std::string_view jobID,
                                                             std::string_view userID) {
  return answerOf<ArtifactPrepareResponse>(
      exchangeWithRetry(ctx, statusClient_, "GET", "/artifacts/prepare/" + pathEscape(jobID), std::nullopt, userID),
      is200);
}

Result<ArtifactPrepareResponse> HostApi::cancelArtifactPreparation(const Context& ctx, std::string_view jobID,
                                                                   std::string_view userID) {
  return answerOf<ArtifactPrepareResponse>(
      exchange(ctx, client_, "POST", "/artifacts/prepare/" + pathEscape(jobID) + "/cancel", std::nullopt, userID),
      is200);
}

Result<ArtifactPrepareResponse> HostApi::cancelArtifactPreparationDetached(std::string_view jobID,
                                                                           std::string_view userID) {
  ScopedContext own(clock_.withTimeout(Context::background(), kJobCancelTimeout));
  return cancelArtifactPreparation(own.ctx(), jobID, userID);
}

// Runtime images.

Result<ImageStatusResponse> HostApi::imageStatus(const Context& ctx, std::string_view serial,
                                                 const ImageStatusRequest& req, std::string_view userID) {
  return answerOf<ImageStatusResponse>(exchange(ctx, client_, "POST", devicePath(serial, "/images/status"),
                                                json::encode(req), userID, kImageStatusReadLimit),
                                       is200);
}

Result<ImageLoadResponse> HostApi::loadImage(const Context& ctx, std::string_view serial, const ImageLoadRequest& req,
                                             std::string_view userID) {
  return answerOf<ImageLoadResponse>(
      exchange(ctx, deploymentClient_, "POST", devicePath(serial, "/images/load"), json::encode(req), userID), is2xx);
}

Result<ImageLoadResponse> HostApi::imageLoad(const Context& ctx, std::string_view serial, std::string_view jobID,
                                             std::string_view userID) {
  return answerOf<ImageLoadResponse>(exchangeWithRetry(ctx, statusClient_, "GET",
                                                       devicePath(serial, "/images/load/" + pathEscape(jobID)),
                                                       std::nullopt, userID),
                                     is200);
}

Result<ImageLoadResponse> HostApi::cancelImageLoad(const Context& ctx, std::string_view serial,
                                                   std::string_view jobID, std::string_view userID) {
  return answerOf<ImageLoadResponse>(
      exchange(ctx, client_, "POST", devicePath(serial, "/images/load/" + pathEscape(jobID) + "/cancel"),
               std::nullopt, userID),
      is200);
}

Result<ImageLoadResponse> HostApi::cancelImageLoadDetached(std::string_view serial, std::string_view jobID,
                                                           std::string_view userID) {
  ScopedContext own(clock_.withTimeout(Context::background(), kJobCancelTimeout));
  return cancelImageLoad(own.ctx(), serial, jobID, userID);
}

// Warm kernel caches.

Result<std::optional<RuntimeCacheLookupResponse>> HostApi::lookupRuntimeCaches(const Context& ctx,
                                                                               const RuntimeCacheLookupRequest& req,
                                                                               std::string_view userID) {
  auto res = exchangeWithRetry(ctx, deploymentClient_, "POST", "/runtime-caches/lookup", json::encode(req), userID,
                               kLookupReadLimit);
  if (!res) return std::unexpected(Error::wrap("查询网盘 CUDA 缓存失败", res.error()));
  if (res->status == 404 || res->status == 501) return std::nullopt;
  if (res->status != 200) return std::unexpected(errorOf(*res));
  if (res->truncated) {
    return std::unexpected(Error::wrap("解码网盘 CUDA 缓存结果失败",
                                       Error("host answer is larger than the service reads", Code::invalid)));
  }
  RuntimeCacheLookupResponse answer;
  if (auto st = json::decode(res->body, answer, json::Mode::lenient); !st) {
    return std::unexpected(Error::wrap("解码网盘 CUDA 缓存结果失败", st.error()));
  }
  return answer;
}

Result<CacheRestoreResponse> HostApi::restoreCache(const Context& ctx, std::string_view serial,
                                                   const CacheRestoreRequest& req, std::string_view userID) {
  return answerOf<CacheRestoreResponse>(
      exchange(ctx, deploymentClient_, "POST", devicePath(serial, "/cache/restore"), json::encode(req), userID),
      is2xx);
}

Result<CacheExportResponse> HostApi::exportCache(const Context& ctx, std::string_view serial,
                                                 const CacheExportRequest& req, std::string_view userID) {
  return answerOf<CacheExportResponse>(
      exchange(ctx, deploymentClient_, "POST", devicePath(serial, "/cache/export"), json::encode(req), userID),
      is2xx);
}

}  // namespace vz
