// The Pi Agent coding tool's model configuration ("~/.pi/agent/models.json")
// for a running deployment, and the copy kept per deployment in the data
// directory ("pi-agent/<id>-models.json").
#pragma once

#include <string>

#include "product/product.h"
#include "base/error.h"
#include "base/json.h"
#include "records/deployment_record.h"

namespace vz {

// The configuration document of a record: keys in ascending order at every
// level. Only APIURL, APIKey and ContextLength are read.
struct PiConfig {
  std::string baseUrl;
  std::string apiKey;
  std::int64_t contextWindow = 0;
};
PiConfig piConfigData(const DeploymentRecord& r);
void toJSON(json::Writer& w, const PiConfig& c);

// Writes dataDir/pi-agent/<id>-models.json: the directory with mode 0700,
// the file with mode 0600 through a unique temporary file that is flushed to
// disk, renamed over the old file, and removed on every path; the directory
// is then flushed to disk as well (writeFileAtomically).
Status persistPiAgentConfig(const std::string& dataDir, const DeploymentRecord& r);

// The path of a record's server-side copy.
std::string piAgentConfigFile(const std::string& dataDir, std::string_view id);

}  // namespace vz
