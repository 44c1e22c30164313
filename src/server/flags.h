// The service's command line, read the way the platform's launchers write it:
// "-port 8080", "-port=8080", "--port 8080" and "--port=8080" are the same.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vz {

struct Config {
  std::int64_t port = 8080;
  std::string backendURL;
  std::string dataDir;
};

struct FlagOutcome {
  enum class Kind { run, help, error } kind = Kind::run;
  Config config;
  std::string error;  // for Kind::error, e.g. "flag provided but not defined: -x"
};

// The defaults come from the environment: port from envInt("VELKAR_ZAX_PORT",
// 8080), backend-url from OBRIN_BACKEND_URL, data-dir from FNC_AGENT_DATA_DIR.
Config configDefaultsFromEnvironment();

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not a flag, or after "--".
FlagOutcome parseFlags(std::span<const std::string> args, const Config& defaults);

// "Usage of <program>:" and one entry per flag with its help text.
std::string usageText(const std::string& program, const Config& defaults);

}  // namespace vz
