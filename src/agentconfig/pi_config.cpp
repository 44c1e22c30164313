#include "agentconfig/pi_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/constants.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"

namespace vz {

PiConfig piConfigData(const DeploymentRecord& r) {
  PiConfig c;
  c.baseUrl = r.APIURL;
  c.apiKey = r.APIKey.empty() ? std::string(kDefaultAPIKey) : r.APIKey;
  c.contextWindow = (r.ContextLength >= 128000 && r.ContextLength <= 1048576) ? r.ContextLength : 1048576;
  return c;
}

void toJSON(json::Writer& w, const PiConfig& c) {
  // Every object's keys in ascending order.
  w.beginObject().key("providers").beginObject().key("velkar").beginObject();
  w.member("api", "openai-completions").member("apiKey", c.apiKey).member("baseUrl", c.baseUrl);
  w.key("compat")
      .beginObject()
      .member("maxTokensField", "max_tokens")
      .member("supportsDeveloperRole", false)
      .member("supportsReasoningEffort", true)
      .member("supportsStore", false)
      .endObject();
  w.key("models").beginArray().beginObject();
  w.member("contextWindow", c.contextWindow);
  w.key("cost")
      .beginObject()
      .member("cacheRead", 0)
      .member("cacheWrite", 0)
      .member("input", 0)
      .member("output", 0)
      .endObject();
  w.member("id", kServedModelID)
      .member("input", std::vector<std::string>{"text", "image"})
      .member("maxTokens", 16384)
      .member("name", kDisplayName)
      .member("reasoning", true);
  w.endObject().endArray();
  w.endObject().endObject().endObject();
}

bool isBareFileName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string piAgentConfigFile(const std::string& dataDir, std::string_view id) {
  return pathJoin(pathJoin(dataDir, "pi-agent"), std::string(id) + "-models.json");
}

Status persistPiAgentConfig(const std::string& dataDir, const DeploymentRecord& r) {
  if (!isBareFileName(r.ID) || r.APIURL.empty()) {
    return std::unexpected(Error("Pi Agent 配置缺少有效部署信息", Code::invalid));
  }
  const std::string dir = pathJoin(dataDir, "pi-agent");
  VZ_RETURN_IF_ERROR(mkdirAll(dir, 0700));
  std::string text = json::encodeIndented(piConfigData(r));
  text.push_back('\n');

  auto suffix = randomID();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string tmp = dir + "/.models-" + *suffix + ".json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error("open " + tmp + ": " + errnoText(errno), Code::io));
  auto fail = [&](std::string_view op, int err, bool open) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(Error(std::string(op) + " " + tmp + ": " + errnoText(err), Code::io));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno, true);
  if (int err = writeAll(fd, text); err != 0) return fail("write", err, true);
  if (::fsync(fd) != 0) return fail("sync", errno, true);
  if (::close(fd) != 0) return fail("close", errno, false);
  const std::string target = piAgentConfigFile(dataDir, r.ID);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error("rename " + tmp + " " + target + ": " + errnoText(err), Code::io));
  }
  return {};
}

}  // namespace vz
