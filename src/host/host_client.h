// Calls to the Host: every exchange goes to backendURL + "/model-host/v1",
// carries the caller's user identity, encodes and decodes JSON, and turns a
// non-success answer into an error in the Host's own words.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/metrics.h"
#include "base/time.h"
#include "host/host_messages.h"

namespace vz {

inline constexpr std::size_t kHostErrorReadLimit = std::size_t{1} << 20;
// Success answers are read to this size at most; a longer one fails to decode.
inline constexpr std::size_t kHostAnswerReadLimit = std::size_t{16} << 20;
inline constexpr int kPollAttempts = 5;

// The error for a non-success answer: the body's "detail", else its
// "error", else the trimmed body, else the status line; internal names
// replaced by the display name.
Error hostResponseError(std::string_view statusLine, std::string_view body);

// The route template of a Host path (below "/model-host/v1", query
// included or not): "/devices/{sn}/services/deploy". Identifiers become
// their placeholder; a path of no known form is "other", so that metrics
// labels stay few.
std::string hostEndpointTemplate(std::string_view path);

class HostClient {
 public:
  // backendURL: the Host base address with trailing "/" already removed.
  HostClient(std::string backendURL, Clock& clock);

  // Counts every exchange from now on in registry:
  // velkar_zax_host_requests_total{endpoint,outcome} and
  // velkar_zax_host_request_seconds{endpoint}.
  void setMetrics(metrics::Registry& registry);

  const std::string& backendURL() const { return backendURL_; }
  HttpClient& client() { return client_; }                      // 20 s: ordinary calls
  HttpClient& stopClient() { return stopClient_; }              // 120 s: stopping processes
  HttpClient& statusClient() { return statusClient_; }          // 120 s: job polls, status re-checks
  HttpClient& deploymentClient() { return deploymentClient_; }  // 48 h: calls as long as their work
  Clock& clock() { return clock_; }

  // backendURL + "/model-host/v1" + path (path begins with "/").
  std::string hostPath(std::string_view path) const;

  // One exchange. body: JSON text already encoded, or nullopt for none. An
  // empty userID sends no user header.
  Result<HttpResponse> doJSONWithClient(const Context& ctx, HttpClient& client, std::string_view method,
                                        const std::string& url, const std::optional<std::string>& body,
                                        std::string_view userID, std::size_t maxBody = kHostAnswerReadLimit);
  Result<HttpResponse> doJSON(const Context& ctx, std::string_view method, const std::string& url,
                              const std::optional<std::string>& body, std::string_view userID) {
    return doJSONWithClient(ctx, client_, method, url, body, userID);
  }
  // Up to 5 attempts one second apart; only a failure to get any answer is
  // retried. "状态查询连续失败 5 次: <last error>" after the fifth.
  Result<HttpResponse> doJSONWithRetry(const Context& ctx, HttpClient& client, std::string_view method,
                                       const std::string& url, const std::optional<std::string>& body,
                                       std::string_view userID, std::size_t maxBody = kHostAnswerReadLimit);

  // GET path with client(); a 2xx answer decodes leniently into target.
  template <class T>
  Status getHostJSON(const Context& ctx, std::string_view path, std::string_view userID, T& target) {
    auto res = doJSONWithClient(ctx, client_, "GET", hostPath(path), std::nullopt, userID);
    if (!res) return std::unexpected(res.error());
    return decodeAnswer(*res, [](long s) { return s >= 200 && s <= 299; }, &target);
  }

  // POST body to path with the given client; a 2xx answer decodes into
  // target when one is given.
  template <class Body, class T>
  Status postHostJSONWithClient(const Context& ctx, HttpClient& client, std::string_view path, const Body& body,
                                std::string_view userID, T* target) {
    auto res = doJSONWithClient(ctx, client, "POST", hostPath(path), json::encode(body), userID);
    if (!res) return std::unexpected(res.error());
    return decodeAnswer(*res, [](long s) { return s >= 200 && s <= 299; }, target);
  }
  template <class Body, class T>
  Status postHostJSON(const Context& ctx, std::string_view path, const Body& body, std::string_view userID,
                      T* target) {
    return postHostJSONWithClient(ctx, client_, path, body, userID, target);
  }

  // Decodes a finished exchange: a status that `success` accepts decodes the
  // body into target (when given); any other is hostResponseError.
  template <class T, class Pred>
  static Status decodeAnswer(const HttpResponse& res, Pred success, T* target) {
    if (!success(res.status)) return std::unexpected(errorOf(res));
    if (target == nullptr) return {};
    if (res.truncated) return std::unexpected(Error("host answer is larger than the service reads", Code::invalid));
    return json::decode(res.body, *target, json::Mode::lenient);
  }
  static Error errorOf(const HttpResponse& res);

  // Capability checks: each asks the Host afresh.
  Status requireAria2Downloader(const Context& ctx, std::string_view userID);
  Status requireRuntimeCacheRestore(const Context& ctx, std::string_view userID);
  Status requireRuntimeCacheExport(const Context& ctx, std::string_view userID);
  Status requireSelectiveStop(const Context& ctx, std::string_view userID);

 private:
  std::string backendURL_;
  HttpClient client_;
  HttpClient stopClient_;
  HttpClient statusClient_;
  HttpClient deploymentClient_;
  Clock& clock_;
  metrics::Family* requests_ = nullptr;
  metrics::Family* seconds_ = nullptr;
};

// A nothing-target for postHostJSON calls whose answer is not read.
inline constexpr HostErrorBody* kNoAnswer = nullptr;

}  // namespace vz
