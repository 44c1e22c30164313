// The Pi Agent configuration of a deployment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agentconfig/pi_config.h"
#include "support/loopback.h"

namespace vz {
namespace {

// The encoded text is compared byte for byte, so a key that piConfigData adds, renames or emits
// out of alphabetical order fails here, at any nesting level.
TEST(PiConfig, DocumentWithSortedKeys) {
  DeploymentRecord r;
  r.APIURL = "http://10.0.0.11:19038/v1";
  r.APIKey = "";
  r.ContextLength = 200000;
  EXPECT_EQ(json::encode(piConfigData(r)),
            R"({"providers":{"velkar":{"api":"openai-completions","apiKey":"zimtel","baseUrl":"http://10.0.0.11:19038/v1",)"
            R"("compat":{"maxTokensField":"max_tokens","supportsDeveloperRole":false,"supportsReasoningEffort":true,"supportsStore":false},)"
            R"("models":[{"contextWindow":200000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"velkar-uncensored",)"
            R"("input":["text","image"],"maxTokens":16384,"name":"Velkar 未审查版","reasoning":true}]}}})");
}

TEST(PiConfig, ContextWindowLimitsAndKey) {
  // Each pair is a record's context length and the window expected from it. Lengths from 128000 to
  // 1048576, both included, pass through; anything outside becomes 1048576, so 127999 goes to the
  // upper limit, not up to 128000.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1048576}, {127999, 1048576}, {128000, 128000}, {1048576, 1048576}, {1048577, 1048576}, {500000, 500000}};
  for (const auto& [ctx, window] : cases) {
    DeploymentRecord r;
    r.ContextLength = ctx;
    EXPECT_EQ(piConfigData(r).contextWindow, window) << ctx;
  }
  DeploymentRecord keyed;
  keyed.APIKey = "own-key";
  EXPECT_EQ(piConfigData(keyed).apiKey, "own-key");
}

TEST(PiConfig, FileModesAndContent) {
  testing::TempDir dir;
  DeploymentRecord r;
  r.ID = "0123456789abcdef01234567";
  r.APIURL = "http://10.0.0.11:19038/v1";
  ASSERT_TRUE(persistPiAgentConfig(dir.path(), r));
  std::string file = dir.path() + "/pi-agent/0123456789abcdef01234567-models.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. Only the owner may read or write,
  // since the file carries the API key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/pi-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // On disk the document is indented by two spaces and ends in a newline, unlike the compact form
  // json::encode gives above.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"providers\": {\n    \"velkar\": {\n      \"api\": \"openai-completions\",\n"));
  EXPECT_THAT(text, ::testing::EndsWith("}\n"));
  // Rewriting replaces it whole, and no temporary file stays behind.
  r.APIURL = "http://10.0.0.12:19038/v1";
  ASSERT_TRUE(persistPiAgentConfig(dir.path(), r));
  int entries = 0;
  // The iterator skips "." and "..", so a leftover temporary file would raise the count and fail
  // the name check.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/pi-agent")) {
    ++entries;
    EXPECT_EQ(e.path().filename().string(), "0123456789abcdef01234567-models.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST(PiConfig, RefusesRecordsThatCannotNameAFile) {
  testing::TempDir dir;
  for (const char* id : {"", "../escape", "a/b", "/abs", "..", "."}) {
    DeploymentRecord r;
    r.ID = id;
    r.APIURL = "http://x/v1";
    auto st = persistPiAgentConfig(dir.path(), r);
    // ASSERT leaves the test on an unexpected success, so error() is read only from a failed
    // result.
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().text(), "Pi Agent 配置缺少有效部署信息");
  }
  DeploymentRecord noURL;
  noURL.ID = "abc";
  EXPECT_FALSE(persistPiAgentConfig(dir.path(), noURL));
  // Joined unchecked, "../escape" would give pi-agent/../escape-models.json, which resolves to
  // this path beside the pi-agent directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape-models.json"));
}

}  // namespace
}  // namespace vz
