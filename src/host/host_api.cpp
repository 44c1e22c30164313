/*
 * Carries out the service's exchanges with the Host over HTTP. An operation picks an entry of
 * host_endpoints, which holds the method, path, time limit, read limit, accepted statuses and
 * retry flag; call() builds the request from it and exchange() sends it and counts it. The answer
 * then goes through answerOf, statusOf or decodeAnswer with the same entry, so that the status is
 * judged by the rules of the endpoint that was asked. Capability checks are separate calls: the
 * operations do not make them on their own.
 */
#include "host/host_api.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "product/product.h"
#include "base/strings.h"

namespace vz {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ep = host_endpoints;

namespace {

bool is2xx(long s) { return s >= 200 && s <= 299; }

bool accepted(const HostEndpoint& e, long s) {
  switch (e.accepts) {
    case HostAccepts::any2xx: return is2xx(s);
    case HostAccepts::only200: return s == 200;
    case HostAccepts::only200or202: return s == 200 || s == 202;
  }
  // Reached only by a value outside the enumerators, which accepts nothing. The switch has no
  // default, so compilers can warn when a new HostAccepts value is not handled.
  return false;
}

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

// For operations whose answer body does not matter: on an accepted status it is ignored, even when
// truncated.
Status statusOf(const HostEndpoint& e, const Result<HttpResponse>& res) {
  if (!res) return std::unexpected(res.error());
  if (!accepted(e, res->status)) return std::unexpected(errorOf(*res));
  return {};
}

// Decodes a finished exchange: a status that endpoint e accepts decodes the
// body into target; any other is the Host's error.
template <class T>
Status decodeAnswer(const HostEndpoint& e, const HttpResponse& res, T& target) {
  // The status is judged before the size, so a refused request keeps the Host's own error text
  // even when its body was cut off.
  if (!accepted(e, res.status)) return std::unexpected(errorOf(res));
  // A body that was cut is refused here, before decoding, so the caller learns about the size and
  // not about a JSON error at the cut.
  if (res.truncated) return std::unexpected(Error("host answer is larger than the service reads", Code::invalid));
  return json::decode(res.body, target, json::Mode::lenient);
}

// Passes a failed exchange on unchanged and otherwise decodes into a fresh T, which must be
// default-constructible. The caller names T, as it cannot be deduced from the arguments.
template <class T>
Result<T> answerOf(const HostEndpoint& e, Result<HttpResponse> res) {
  if (!res) return std::unexpected(res.error());
  T out;
  VZ_RETURN_IF_ERROR(decodeAnswer(e, *res, out));
  return out;
}

}  // namespace

// Picks the most specific text the answer offers: Detail, then Error, then the whole trimmed body,
// then the status line. With Detail "busy" and Error "E1" the result is built from "busy". A body
// that is not JSON of the expected form is used as plain text.
Error hostResponseError(std::string_view statusLine, std::string_view body) {
  // The cut is made by bytes, so it can break the JSON, which then counts as plain text, or split
  // a multi-byte character, which is one reason for sanitizeUTF8 at the end.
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
  // Only a blank body leaves text empty, because the whole trimmed body is the last choice in both
  // branches above.
  if (text.empty()) text = std::string(statusLine);
  return Error(publicServiceText(sanitizeUTF8(text)));
}

// The client gets no time limit of its own here; call() sets one on each request from the limits
// stored by setLimits.
HostApi::HostApi(std::string backendURL, Clock& clock)
    : backendURL_(std::move(backendURL)), client_(milliseconds(0)), clock_(clock) {
  setLimits(Limits{});
}

// Call this before exchanges start: exchange() tests only requests_ and then uses seconds_ as
// well. Both pointers refer to objects obtained from the registry, which must stay alive as long
// as exchanges are made.
void HostApi::setMetrics(metrics::Registry& registry) {
  requests_ = &registry.counter("velkar_zax_host_requests_total", "Exchanges with the Host, by endpoint and outcome.",
                                {"endpoint", "outcome"});
  seconds_ = &registry.histogram("velkar_zax_host_request_seconds", "How long exchanges with the Host took.",
                                 {"endpoint"}, metrics::Registry::latencyBounds());
}

// Replaces each {name} in the endpoint's path. With backendURL_ "B", path "/d/{sn}/p" and serial
// number "A1" the result is "B/model-host/v1/d/A1/p". backendURL_ is used as it is, so it should
// not end in a slash.
std::string HostApi::hostURL(const HostEndpoint& e, const PathArgs& args) const {
  std::string url = backendURL_;
  url += "/model-host/v1";
  std::string_view rest = e.path;
  // For "/d/{sn}/p", open is 3 and close is 6, so name is the 2 characters from 4; removing 7
  // characters leaves "/p" for the next round. Each '{' in a path needs its '}', since close is
  // used unchecked.
  for (auto open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    const auto close = rest.find('}', open);
    const std::string_view name = rest.substr(open + 1, close - open - 1);
    url += rest.substr(0, open);
    // Only the filled-in values are escaped; the literal parts of the path are copied as they are.
    // A name not listed here stays in the URL with its braces.
    url += name == "sn" ? pathEscape(args.sn)
           : name == "jobId" ? pathEscape(args.jobId)
           : name == "serviceId" ? pathEscape(kRankServiceID)
                                 : std::string(rest.substr(open, close + 1 - open));
    rest.remove_prefix(close + 1);
  }
  url += rest;
  // The query is appended as given, so whoever builds it must escape the values, as
  // serviceProgress does.
  if (!args.query.empty()) url.append("?").append(args.query);
  return url;
}

HostApi::Limits HostApi::limits() const {
  auto get = [&](HostTimeLimit l) { return milliseconds(limitMs_[static_cast<std::size_t>(l)].load()); };
  return Limits{get(HostTimeLimit::ordinary), get(HostTimeLimit::stop), get(HostTimeLimit::status),
                get(HostTimeLimit::deployment)};
}

// The four limits are stored one by one, not as a single set. A new value applies from the next
// call(); one already under way keeps the limit it read, also for its retries.
void HostApi::setLimits(const Limits& limits) {
  auto set = [&](HostTimeLimit l, milliseconds v) { limitMs_[static_cast<std::size_t>(l)].store(v.count()); };
  set(HostTimeLimit::ordinary, limits.ordinary);
  set(HostTimeLimit::stop, limits.stop);
  set(HostTimeLimit::status, limits.status);
  set(HostTimeLimit::deployment, limits.deployment);
}

// Sends one request and, for endpoints marked as retried, repeats it after a transport failure.
// Any answer ends the loop, even a 500: judging the status is left to the caller.
Result<HttpResponse> HostApi::call(const Context& ctx, const HostEndpoint& e, const PathArgs& args,
                                   const std::optional<std::string>& body, std::string_view userID) {
  HttpRequest req;
  req.method = std::string(e.method);
  req.url = hostURL(e, args);
  // The limit applies to each attempt, not to the whole call. With a limit of 5 s and 3 attempts,
  // a call could take 3 x 5 s plus two pauses of 1 s, 17 s in all, unless ctx ends sooner.
  req.timeout = milliseconds(limitMs_[static_cast<std::size_t>(e.limit)].load());
  // No body means no Content-Type header either; an empty string would still count as a body.
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!userID.empty()) req.headers.emplace_back("X-QX-User-ID", std::string(userID));
  for (int attempt = 1;; ++attempt) {
    auto res = exchange(ctx, e, req);
    if (res || !e.retried) return res;
    // Checked before the attempts are counted, so a caller that gave up gets its context's error
    // and not a report of repeated failures.
    if (auto err = ctx.err()) return std::unexpected(*err);
    // Tested before the pause, so the last failure is reported without another second of waiting.
    if (attempt == kPollAttempts) {
      return std::unexpected(Error::wrap(fmt::format("状态查询连续失败 {} 次", kPollAttempts), res.error()));
    }
    // The pause ends early when ctx ends. The fallback to canceled covers the case that ctx
    // reports no error of its own.
    if (!clock_.sleep(ctx, seconds(1))) return std::unexpected(ctx.err().value_or(Error::canceled()));
  }
}

// Makes a single attempt. Because call() comes here for each retry, a poll that fails twice and
// then succeeds is counted as three exchanges.
Result<HttpResponse> HostApi::exchange(const Context& ctx, const HostEndpoint& e, const HttpRequest& req) {
  if (requests_ == nullptr) return client_.send(ctx, req, e.readLimit);
  // Durations come from the steady clock, so changes to the wall clock do not distort them.
  const auto started = std::chrono::steady_clock::now();
  auto res = client_.send(ctx, req, e.readLimit);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // The label is the path with its placeholders still in it, not the finished URL. This keeps one
  // series per endpoint path instead of one per device or job.
  const std::string endpoint(e.path);
  // An answer is counted by its status even if ctx has ended meanwhile. Without an answer, an
  // ended ctx counts as canceled whatever code the error carries.
  std::string_view outcome = res ? answeredOutcome(res->status)
                             : (ctx.done() || res.error().code() == Code::canceled) ? "canceled"
                                                                                     : "transport";
  requests_->add({endpoint, std::string(outcome)});
  seconds_->observe({endpoint}, took.count());
  return res;
}

// Platform.

namespace {

// A capability check: the key that "capabilities" must map to true, and
// the text of the refusal when it does not.
struct Capability {
  std::string_view key;
  std::string_view missingText;
  // A failed query is wrapped in "host capabilities request failed"; else
  // it is returned unchanged.
  bool wrapsQueryFailure = true;
  // When not empty, "artifactDownloader" must also be exactly this.
  std::string_view downloader = {};
};

// The only entry that also fixes the downloader: a Host that maps artifactDownload to true but
// names a different downloader is refused with the same text.
constexpr Capability kAria2Download{"artifactDownload", "主项目未提供 Aria2 网盘下载能力", true, "aria2"};
constexpr Capability kCacheRestore{"cacheRestore", "主项目未提供预热 CUDA 缓存恢复能力"};
constexpr Capability kCacheExport{"cacheExport", "主项目未提供 CUDA 缓存导出能力"};
constexpr Capability kSelectiveStop{"selectiveProcessStop", "主项目不支持按服务安全停止，拒绝执行 stop-all",
                                    false};

// Asks the Host afresh; nothing is cached.
Status requireCapability(HostApi& host, const Context& ctx, std::string_view userID, const Capability& capability) {
  auto caps = host.capabilities(ctx, userID);
  if (!caps) {
    // The text of the refusal is kept for a Host that answered and lacks the capability; a query
    // that failed is a different error, so callers can tell the two apart.
    if (!capability.wrapsQueryFailure) return std::unexpected(caps.error());
    return std::unexpected(Error::wrap("host capabilities request failed", caps.error()));
  }
  const Error missing(std::string(capability.missingText));
  if (!capability.downloader.empty() && caps->ArtifactDownloader != capability.downloader) {
    return std::unexpected(missing);
  }
  auto it = caps->Capabilities.find(std::string(capability.key));
  // A key that is absent and a key mapped to false mean the same: the capability is missing.
  if (it == caps->Capabilities.end() || !it->second) return std::unexpected(missing);
  return {};
}

}  // namespace

Result<HostCapabilities> HostApi::capabilities(const Context& ctx, std::string_view userID) {
  return answerOf<HostCapabilities>(ep::kCapabilities, call(ctx, ep::kCapabilities, {}, std::nullopt, userID));
}

Status HostApi::requireAria2Downloader(const Context& ctx, std::string_view userID) {
  return requireCapability(*this, ctx, userID, kAria2Download);
}

// Restore and export are checked by separate keys, so a Host may offer one without the other.
Status HostApi::requireRuntimeCacheRestore(const Context& ctx, std::string_view userID) {
  return requireCapability(*this, ctx, userID, kCacheRestore);
}

Status HostApi::requireRuntimeCacheExport(const Context& ctx, std::string_view userID) {
  return requireCapability(*this, ctx, userID, kCacheExport);
}

Status HostApi::requireSelectiveStop(const Context& ctx, std::string_view userID) {
  return requireCapability(*this, ctx, userID, kSelectiveStop);
}

// Returns the devices of all models as the Host lists them; DeviceInventory::fetchDevices does the
// narrowing to compatible ones.
Result<std::vector<HostDevice>> HostApi::devices(const Context& ctx, std::string_view userID) {
  return answerOf<std::vector<HostDevice>>(ep::kDevices, call(ctx, ep::kDevices, {}, std::nullopt, userID));
}

// A device's processes and resources.

namespace {

// Puts a failure into the result's error field instead of returning a Result. Look at error before
// using status, which keeps its default value when the exchange failed or the Host refused.
ProcessStatusResult processStatusOf(const HostEndpoint& e, Result<HttpResponse> res) {
  ProcessStatusResult out;
  if (!res) {
    out.error = res.error();
    return out;
  }
  if (auto st = decodeAnswer(e, *res, out.status); !st) out.error = st.error();
  return out;
}

}  // namespace

ProcessStatusResult HostApi::processStatus(const Context& ctx, std::string_view serial, std::string_view userID) {
  const auto& e = ep::kProcessStatus;
  return processStatusOf(e, call(ctx, e, {.sn = serial}, std::nullopt, userID));
}

// Differs from processStatus only in the endpoint entry, so whatever sets the two apart, such as
// time limit or retries, is decided in host_endpoints.
ProcessStatusResult HostApi::processStatusAfterStop(const Context& ctx, std::string_view serial,
                                                    std::string_view userID) {
  const auto& e = ep::kProcessStatusAfterStop;
  return processStatusOf(e, call(ctx, e, {.sn = serial}, std::nullopt, userID));
}

// Success means only that the Host answered with an accepted status; the process state has to be
// read separately. requireSelectiveStop is not called here, so a caller that depends on that
// capability must check it first.
Status HostApi::stopProcesses(const Context& ctx, std::string_view serial, const ProcessStopRequest& req,
                              std::string_view userID) {
  const auto& e = ep::kStopProcesses;
  return statusOf(e, call(ctx, e, {.sn = serial}, json::encode(req), userID));
}

Result<HostDeviceResources> HostApi::deviceResources(const Context& ctx, std::string_view serial,
                                                     std::string_view userID) {
  const auto& e = ep::kDeviceResources;
  return answerOf<HostDeviceResources>(e, call(ctx, e, {.sn = serial}, std::nullopt, userID));
}

// The rank service.

Status HostApi::deployService(const Context& ctx, std::string_view serial, const DeployServiceRequest& req,
                              std::string_view userID) {
  // The answer body is not decoded, so success does not say that the service is running;
  // serviceProgress and serviceHealth report on that.
  const auto& e = ep::kDeployService;
  return statusOf(e, call(ctx, e, {.sn = serial}, json::encode(req), userID));
}

Result<HostServiceDeployStatus> HostApi::serviceProgress(const Context& ctx, std::string_view serial,
                                                         std::string_view userID) {
  const auto& e = ep::kServiceProgress;
  // The service id is escaped here because hostURL appends the query unchanged.
  const std::string query = "serviceId=" + queryEscape(kRankServiceID);
  return answerOf<HostServiceDeployStatus>(e, call(ctx, e, {.sn = serial, .query = query}, std::nullopt, userID));
}

// Sends a default HealthRequest as the JSON body, so callers have nothing to choose but the
// device.
Result<HealthResponse> HostApi::serviceHealth(const Context& ctx, std::string_view serial, std::string_view userID) {
  const auto& e = ep::kServiceHealth;
  return answerOf<HealthResponse>(e, call(ctx, e, {.sn = serial}, json::encode(HealthRequest{}), userID));
}

Result<HostServiceResourceUsage> HostApi::serviceResources(const Context& ctx, std::string_view serial,
                                                           std::string_view userID) {
  const auto& e = ep::kServiceResources;
  return answerOf<HostServiceResourceUsage>(e, call(ctx, e, {.sn = serial}, std::nullopt, userID));
}

// Takes no service id: where a path has {serviceId}, hostURL fills in kRankServiceID, which limits
// these operations to the rank service.
Status HostApi::deleteService(const Context& ctx, std::string_view serial, std::string_view userID) {
  const auto& e = ep::kDeleteService;
  return statusOf(e, call(ctx, e, {.sn = serial}, std::nullopt, userID));
}

// Downloads to the network drive.

Result<ArtifactPrepareResponse> HostApi::prepareArtifacts(const Context& ctx, const ArtifactPrepareRequest& req,
                                                          std::string_view userID) {
  // The path arguments are empty because this request names no single device; the preparation is
  // later addressed by its job id alone.
  const auto& e = ep::kPrepareArtifacts;
  return answerOf<ArtifactPrepareResponse>(e, call(ctx, e, {}, json::encode(req), userID));
}

Result<ArtifactPrepareResponse> HostApi::artifactPreparation(const Context& ctx, std::string_view jobID,
                                                             std::string_view userID) {
  const auto& e = ep::kArtifactPreparation;
  return answerOf<ArtifactPrepareResponse>(e, call(ctx, e, {.jobId = jobID}, std::nullopt, userID));
}

// The Host's answer to the cancel request is decoded like a status query, so the caller can see
// the state it reports.
Result<ArtifactPrepareResponse> HostApi::cancelArtifactPreparation(const Context& ctx, std::string_view jobID,
                                                                   std::string_view userID) {
  const auto& e = ep::kCancelArtifactPreparation;
  return answerOf<ArtifactPrepareResponse>(e, call(ctx, e, {.jobId = jobID}, std::nullopt, userID));
}

Result<ArtifactPrepareResponse> HostApi::cancelArtifactPreparationDetached(std::string_view jobID,
                                                                           std::string_view userID) {
  // Uses a context of its own, so the cancel request can still be sent after the caller's context
  // has ended. The call blocks until the Host answers or kJobCancelTimeout runs out.
  ScopedContext own(clock_.withTimeout(Context::background(), kJobCancelTimeout));
  return cancelArtifactPreparation(own.ctx(), jobID, userID);
}

// Runtime images.

Result<ImageStatusResponse> HostApi::imageStatus(const Context& ctx, std::string_view serial,
                                                 const ImageStatusRequest& req, std::string_view userID) {
  const auto& e = ep::kImageStatus;
  return answerOf<ImageStatusResponse>(e, call(ctx, e, {.sn = serial}, json::encode(req), userID));
}

Result<ImageLoadResponse> HostApi::loadImage(const Context& ctx, std::string_view serial, const ImageLoadRequest& req,
                                             std::string_view userID) {
  const auto& e = ep::kLoadImage;
  return answerOf<ImageLoadResponse>(e, call(ctx, e, {.sn = serial}, json::encode(req), userID));
}

// An image load is addressed by device and job id together, unlike an artifact preparation, which
// needs only the job id.
Result<ImageLoadResponse> HostApi::imageLoad(const Context& ctx, std::string_view serial, std::string_view jobID,
                                             std::string_view userID) {
  const auto& e = ep::kImageLoad;
  return answerOf<ImageLoadResponse>(e, call(ctx, e, {.sn = serial, .jobId = jobID}, std::nullopt, userID));
}

Result<ImageLoadResponse> HostApi::cancelImageLoad(const Context& ctx, std::string_view serial,
                                                   std::string_view jobID, std::string_view userID) {
  const auto& e = ep::kCancelImageLoad;
  return answerOf<ImageLoadResponse>(e, call(ctx, e, {.sn = serial, .jobId = jobID}, std::nullopt, userID));
}

Result<ImageLoadResponse> HostApi::cancelImageLoadDetached(std::string_view serial, std::string_view jobID,
                                                           std::string_view userID) {
  // As with artifact preparations, the background context keeps an ended request from stopping its
  // own clean-up, and the timeout bounds the wait.
  ScopedContext own(clock_.withTimeout(Context::background(), kJobCancelTimeout));
  return cancelImageLoad(own.ctx(), serial, jobID, userID);
}

// Warm kernel caches.

Result<std::optional<RuntimeCacheLookupResponse>> HostApi::lookupRuntimeCaches(const Context& ctx,
                                                                               const RuntimeCacheLookupRequest& req,
                                                                               std::string_view userID) {
  const auto& e = ep::kLookupRuntimeCaches;
  auto res = call(ctx, e, {}, json::encode(req), userID);
  if (!res) return std::unexpected(Error::wrap("查询网盘 CUDA 缓存失败", res.error()));
  // These two statuses are a success without a value, which callers can tell from an answer that
  // lists no caches. The test must come before accepted(), which could turn them into errors.
  if (res->status == 404 || res->status == 501) return std::nullopt;
  // decodeAnswer would check the status again, but its errors are wrapped as decoding failures.
  // Checking here first returns the Host's refusal with its own text.
  if (!accepted(e, res->status)) return std::unexpected(errorOf(*res));
  RuntimeCacheLookupResponse answer;
  if (auto st = decodeAnswer(e, *res, answer); !st) {
    return std::unexpected(Error::wrap("解码网盘 CUDA 缓存结果失败", st.error()));
  }
  return answer;
}

// Does not ask for the cacheRestore capability; requireRuntimeCacheRestore is the separate check
// for it.
Result<CacheRestoreResponse> HostApi::restoreCache(const Context& ctx, std::string_view serial,
                                                   const CacheRestoreRequest& req, std::string_view userID) {
  const auto& e = ep::kRestoreCache;
  return answerOf<CacheRestoreResponse>(e, call(ctx, e, {.sn = serial}, json::encode(req), userID));
}

// Likewise leaves the cacheExport check to requireRuntimeCacheExport, and returns the Host's
// decoded answer or its error unchanged.
Result<CacheExportResponse> HostApi::exportCache(const Context& ctx, std::string_view serial,
                                                 const CacheExportRequest& req, std::string_view userID) {
  const auto& e = ep::kExportCache;
  return answerOf<CacheExportResponse>(e, call(ctx, e, {.sn = serial}, json::encode(req), userID));
}

}  // namespace vz
