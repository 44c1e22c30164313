/*
 * Turns a deployment record into the Pi Agent model configuration and keeps a copy of it on disk.
 * persistPiAgentConfig checks the record, reduces it to a PiConfig, encodes that as JSON and
 * replaces the file atomically. Only the address, key and context window depend on the record; the
 * rest of the document is fixed.
 */
#include "agentconfig/pi_config.h"

#include "product/product.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"

namespace vz {

PiConfig piConfigData(const DeploymentRecord& r) {
  PiConfig c;
  c.baseUrl = r.APIURL;
  c.apiKey = r.APIKey.empty() ? std::string(kDefaultAPIKey) : r.APIKey;
  // A length outside the range is not moved to the nearer bound: 200000 stays, while 0, 64000 and
  // 2000000 all become 1048576.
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
  // Closes velkar, providers and the root, the three objects opened at the top.
  w.endObject().endObject().endObject();
}

std::string piAgentConfigFile(const std::string& dataDir, std::string_view id) {
  return pathJoin(pathJoin(dataDir, "pi-agent"), std::string(id) + "-models.json");
}

Status persistPiAgentConfig(const std::string& dataDir, const DeploymentRecord& r) {
  // The ID becomes part of a file name, so it is checked before the directory is made or a path is
  // built from it.
  if (!isPlainFileName(r.ID) || r.APIURL.empty()) {
    return std::unexpected(Error("Pi Agent 配置缺少有效部署信息", Code::invalid));
  }
  const std::string dir = pathJoin(dataDir, "pi-agent");
  VZ_RETURN_IF_ERROR(mkdirAll(dir, 0700));
  std::string text = json::encodeIndented(piConfigData(r));
  text.push_back('\n');

  auto suffix = randomID();
  if (!suffix) return std::unexpected(suffix.error());
  // A temporary file of this writer's own: two writers of one deployment's
  // file never share one, and the last rename wins.
  return writeFileAtomically(piAgentConfigFile(dataDir, r.ID), text, dir + "/.models-" + *suffix + ".json");
}

}  // namespace vz
