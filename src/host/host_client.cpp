/*
 * Sends requests to the Host through four HTTP clients that differ in their time limit, and turns
 * its refusals into readable errors. A path becomes a URL in hostPath, doJSONWithClient sends it
 * once, and doJSONWithRetry repeats that when no answer came. After setMetrics has run, each
 * exchange is also timed and counted under a label that hostEndpointTemplate derives from the URL.
 * The require methods sit on top: they fetch /capabilities through getHostJSON and fail unless the
 * Host offers the feature in question.
 */
#include "host/host_client.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "base/constants.h"
#include "base/strings.h"

namespace vz {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Empty strings fall through to the next choice: {"detail":"","error":"disk full"} gives "disk
// full", {} gives the text "{}", and a blank body gives the status line. A body that is not JSON
// is used as it stands.
Error hostResponseError(std::string_view statusLine, std::string_view body) {
  // The cut counts bytes and may split a multi-byte character, one reason why the text passes
  // through sanitizeUTF8 before it becomes a message.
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

Error HostClient::errorOf(const HttpResponse& res) { return hostResponseError(res.statusLine, res.body); }

HostClient::HostClient(std::string backendURL, Clock& clock)
    : backendURL_(std::move(backendURL)),
      client_(milliseconds(seconds(20))),
      stopClient_(milliseconds(seconds(120))),
      statusClient_(milliseconds(seconds(120))),
      deploymentClient_(milliseconds(hours(48))),
      clock_(clock) {}

// Splits the path at its slashes and matches the segments by position, so
// "/devices/A1/images/load/7/cancel" becomes "/devices/{sn}/images/load/{jobId}/cancel". A new
// endpoint needs a branch here, or its exchanges fall under "other" or, as a fourth segment below
// services, under {serviceId}.
std::string hostEndpointTemplate(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::vector<std::string_view> segs;
  // Starting at 1 skips the leading slash. A trailing slash adds an empty last segment, so
  // "/devices/" has two segments and matches no route.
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
      // The fixed words win over an identifier: a service whose ID is "health" would be labelled
      // as the health route.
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

// Call this before exchanges start on other threads: the two pointers are plain fields, and
// doJSONWithClient tests only requests_ before it uses both. The registry's families must outlive
// this client.
void HostClient::setMetrics(metrics::Registry& registry) {
  requests_ = &registry.counter("velkar_zax_host_requests_total", "Exchanges with the Host, by endpoint and outcome.",
                                {"endpoint", "outcome"});
  seconds_ = &registry.histogram("velkar_zax_host_request_seconds", "How long exchanges with the Host took.",
                                 {"endpoint"}, metrics::Registry::latencyBounds());
}

std::string HostClient::hostPath(std::string_view path) const {
  std::string url = backendURL_;
  url += "/model-host/v1";
  url += path;
  return url;
}

Result<HttpResponse> HostClient::doJSONWithClient(const Context& ctx, HttpClient& client, std::string_view method,
                                                  const std::string& url, const std::optional<std::string>& body,
                                                  std::string_view userID, std::size_t maxBody) {
  HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!userID.empty()) req.headers.emplace_back("X-QX-User-ID", std::string(userID));
  if (requests_ == nullptr) return client.send(ctx, req, maxBody);

  const auto started = std::chrono::steady_clock::now();
  auto res = client.send(ctx, req, maxBody);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::string_view path = url;
  const std::string prefix = backendURL_ + "/model-host/v1";
  // The "?" stands for a URL outside this Host's base; hostEndpointTemplate cuts it to an empty
  // path and answers "other".
  path = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view("?");
  std::string endpoint = hostEndpointTemplate(path);
  // An answer counts by its status class, so a 404 is "4xx" and not a transport failure. Without
  // an answer, an ended context makes it "canceled" whatever error the client reported.
  std::string outcome = res ? std::to_string(res->status / 100) + "xx"
                        : (ctx.done() || res.error().code() == Code::canceled) ? "canceled"
                                                                                : "transport";
  requests_->add({endpoint, outcome});
  seconds_->observe({endpoint}, took.count());
  return res;
}

Result<HttpResponse> HostClient::doJSONWithRetry(const Context& ctx, HttpClient& client, std::string_view method,
                                                 const std::string& url, const std::optional<std::string>& body,
                                                 std::string_view userID, std::size_t maxBody) {
  // Any answer ends the loop, a 500 included; the caller judges the status. At worst there are
  // five sends and four one-second waits, and each send has the client's whole time limit. The
  // same body goes out each time, so the request must bear repetition.
  for (int attempt = 1;; ++attempt) {
    auto res = doJSONWithClient(ctx, client, method, url, body, userID, maxBody);
    if (res) return res;
    // Checked before the attempt count, so a caller whose context has ended gets that reason and
    // not the message about five failures.
    if (auto e = ctx.err()) return std::unexpected(*e);
    if (attempt == kPollAttempts) {
      return std::unexpected(Error::wrap(fmt::format("状态查询连续失败 {} 次", kPollAttempts), res.error()));
    }
    if (!clock_.sleep(ctx, seconds(1))) return std::unexpected(ctx.err().value_or(Error::canceled()));
  }
}

namespace {

// A name the Host does not list counts as not offered, the same as one listed as false.
bool capability(const HostCapabilities& caps, std::string_view name) {
  auto it = caps.Capabilities.find(std::string(name));
  return it != caps.Capabilities.end() && it->second;
}

}  // namespace

Status HostClient::requireAria2Downloader(const Context& ctx, std::string_view userID) {
  HostCapabilities caps;
  if (auto st = getHostJSON(ctx, "/capabilities", userID, caps); !st) {
    return std::unexpected(Error::wrap("host capabilities request failed", st.error()));
  }
  if (caps.ArtifactDownloader != "aria2" || !capability(caps, "artifactDownload")) {
    return std::unexpected(Error("主项目未提供 Aria2 网盘下载能力"));
  }
  return {};
}

Status HostClient::requireRuntimeCacheRestore(const Context& ctx, std::string_view userID) {
  HostCapabilities caps;
  if (auto st = getHostJSON(ctx, "/capabilities", userID, caps); !st) {
    return std::unexpected(Error::wrap("host capabilities request failed", st.error()));
  }
  if (!capability(caps, "cacheRestore")) return std::unexpected(Error("主项目未提供预热 CUDA 缓存恢复能力"));
  return {};
}

Status HostClient::requireRuntimeCacheExport(const Context& ctx, std::string_view userID) {
  HostCapabilities caps;
  if (auto st = getHostJSON(ctx, "/capabilities", userID, caps); !st) {
    return std::unexpected(Error::wrap("host capabilities request failed", st.error()));
  }
  if (!capability(caps, "cacheExport")) return std::unexpected(Error("主项目未提供 CUDA 缓存导出能力"));
  return {};
}

Status HostClient::requireSelectiveStop(const Context& ctx, std::string_view userID) {
  HostCapabilities caps;
  // Passes the request error on unwrapped, unlike the other three checks.
  if (auto st = getHostJSON(ctx, "/capabilities", userID, caps); !st) return st;
  if (!capability(caps, "selectiveProcessStop")) {
    return std::unexpected(Error("主项目不支持按服务安全停止，拒绝执行 stop-all"));
  }
  return {};
}

}  // namespace vz
