// The package's identity: the names and numbers that identify this model
// package to the front end, the Host, the model server and the Pi Agent tool.
// The platform layer (src/base, src/http) knows nothing of them; the layers
// above it include this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vz {

inline constexpr std::string_view kPackageID = "io.velkar.zax.velkar";
inline constexpr std::string_view kDisplayName = "Velkar 未审查版";
inline constexpr std::string_view kPackageVersion = "0.2.20";
inline constexpr std::string_view kProtocolVersion = "1.0";
inline constexpr std::string_view kServedModelID = "velkar-uncensored";
// Where the Pi Agent coding tool reads its model configuration, as records
// and answers name it.
inline constexpr std::string_view kPiAgentConfigPath = "~/.pi/agent/models.json";
inline constexpr std::string_view kRankServiceID = "velkar-tp2-model";
inline constexpr std::string_view kDebugServiceID = "velkar-debug";
inline constexpr std::string_view kRuntimeImageReference = "registry.velkar.io/zax/velkar:runtime-0.2.0-arm64";
inline constexpr int kModelAPIPort = 19038;
inline constexpr std::string_view kNetworkDriveFolder = "/AI 模型/Velkar 未审查版/";
inline constexpr std::string_view kAppSlug = "velkar";
// The only supported number of concurrent sequences.
inline constexpr std::int64_t kFixedConcurrency = 8;

// The key clients send to the model API. The model server does not check it;
// the operator may set another (ServiceConfig::apiKey).
inline constexpr std::string_view kDefaultAPIKey = "zimtel";

// Where the landing page sends the browser when the page's own host name
// gives no domain, unless the operator sets another.
inline constexpr std::string_view kDefaultFallbackDomain = "obrin.net";

// The platform's host-bridge address when the configuration names none.
inline constexpr std::string_view kDefaultBackendURL = "http://obrin-host-bridge:40794";
// Where the records are kept when the configuration names no directory.
inline constexpr std::string_view kDefaultDataDir = "/fncapp/var/velkar";

// Replaces the internal identifiers (the rank and debug service IDs, the
// served model ID and the runtime image reference, in that order) by the
// display name, everywhere in text, by plain substring.
std::string publicServiceText(std::string_view text);

}  // namespace vz
