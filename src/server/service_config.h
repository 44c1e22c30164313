// The service's configuration: its command line and its environment, read
// once at start-up into one ServiceConfig that the Server hands down, each
// part taking the values it needs. Nothing else reads the environment.
//
// The command line is read the way the platform's launchers write it:
// "-port 8080", "-port=8080", "--port 8080" and "--port=8080" are the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "artifacts/runtime_image.h"
#include "product/product.h"
#include "pipeline/serving_watchdog.h"

namespace vz {

struct ServiceConfig {
  // -port, else VELKAR_ZAX_PORT as a positive decimal integer, else 8080.
  std::int64_t port = 8080;
  // -backend-url, else OBRIN_BACKEND_URL. The Server uses the platform's
  // bridge address when it is blank and drops trailing slashes.
  std::string backendURL;
  // -data-dir when it is not blank, else FNC_AGENT_DATA_DIR. The Server
  // uses the package's own directory when it is blank.
  std::string dataDir;
  // FENNIC_USER_ID trimmed: the caller when a request names none.
  std::string userID;
  // VELKAR_ZAX_API_KEY trimmed, when not blank: the key clients send to the
  // model API.
  std::string apiKey{kDefaultAPIKey};
  // VELKAR_ZAX_FALLBACK_DOMAIN trimmed, when not blank: where the landing
  // page sends the browser when the page's own host name gives no domain.
  std::string fallbackDomain{kDefaultFallbackDomain};
  // VELKAR_ZAX_AUTO_RECOVER: "on" or "off" (or unset or blank), trimmed.
  bool autoRecover = false;
  // VELKAR_ZAX_SERVING_CHECK_SECONDS in whole seconds; 30 s when unset,
  // negative or not a whole number. 0 turns the serving watchdog off.
  std::chrono::seconds servingInterval = ServingWatchdog::kDefaultInterval;
  // The runtime image: the built-in descriptor with VELKAR_RUNTIME_IMAGE_NAME,
  // _URL, _SIZE, _SHA256 and _ID as its overrides; the warm caches are off
  // when VELKAR_DISABLE_RUNTIME_CACHE, trimmed, is exactly "1".
  RuntimeSettings runtime;
};

// Environment variables by name; an absent name is unset.
using Environment = std::map<std::string, std::string, std::less<>>;

// The environment of this process.
Environment processEnvironment();

struct ConfigOutcome {
  enum class Kind {
    run,         // config is complete
    help,        // -h or -help: print usage, succeed
    badFlag,     // print error and usage, exit 2
    badSetting,  // an environment setting is invalid: log error, exit 1
  } kind = Kind::run;
  ServiceConfig config;
  std::string error;  // e.g. "flag provided but not defined: -x"
  // "Usage of <program>:" and one entry per flag with its help text and the
  // default the environment gives it.
  std::string usage;
};

// Reads the arguments after the program name over the environment's
// defaults. Parsing stops at the first argument that is not a flag, or
// after "--". The flags are checked before the environment's settings.
ConfigOutcome readServiceConfig(std::string_view program, std::span<const std::string> args, const Environment& env);

}  // namespace vz
