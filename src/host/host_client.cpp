#include "host/host_client.h"

#include <fmt/format.h>

#include "base/constants.h"
#include "base/strings.h"

namespace vz {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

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

Error HostClient::errorOf(const HttpResponse& res) { return hostResponseError(res.statusLine, res.body); }

HostClient::HostClient(std::string backendURL, Clock& clock)
    : backendURL_(std::move(backendURL)),
      client_(milliseconds(seconds(20))),
      stopClient_(milliseconds(seconds(120))),
      statusClient_(milliseconds(seconds(120))),
      deploymentClient_(milliseconds(hours(48))),
      clock_(clock) {}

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
  return client.send(ctx, req, maxBody);
}

Result<HttpResponse> HostClient::doJSONWithRetry(const Context& ctx, HttpClient& client, std::string_view method,
                                                 const std::string& url, const std::optional<std::string>& body,
                                                 std::string_view userID, std::size_t maxBody) {
  for (int attempt = 1;; ++attempt) {
    auto res = doJSONWithClient(ctx, client, method, url, body, userID, maxBody);
    if (res) return res;
    if (auto e = ctx.err()) return std::unexpected(*e);
    if (attempt == kPollAttempts) {
      return std::unexpected(Error::wrap(fmt::format("状态查询连续失败 {} 次", kPollAttempts), res.error()));
    }
    if (!clock_.sleep(ctx, seconds(1))) return std::unexpected(ctx.err().value_or(Error::canceled()));
  }
}

namespace {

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
  if (auto st = getHostJSON(ctx, "/capabilities", userID, caps); !st) return st;
  if (!capability(caps, "selectiveProcessStop")) {
    return std::unexpected(Error("主项目不支持按服务安全停止，拒绝执行 stop-all"));
  }
  return {};
}

}  // namespace vz
