// The compose document of one rank: the container that runs one half of the
// tensor-parallel pair on a device. It fixes the image, privileges and host
// networking, the cache mounts the warm caches are restored into, the
// environment of vLLM, NCCL and the compilers, an entrypoint script that
// checks the model and the network before it starts vLLM, and the vLLM
// command line of the rank. Rank 0 serves the API and is health-checked;
// rank 1 runs headless without a health check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "host/devices.h"

namespace vz {

// Positions in the rank values given to composeForRankWithCacheSettings.
// Each value is trimmed; a blank or missing one takes the default noted.
enum RankValue : std::size_t {
  kRankExpectedSerial = 0,  // the device's serial number; default "rank<N>"
  kRankManagementIP = 1,    // the device's management address; default "127.0.0.1"
  kRankMasterIP = 2,        // rank 0's management address; default the management address
  kRankFabricIP = 3,        // this device's fabric address (fabricPair()[0]); may stay blank
  kRankFabricInterface = 4, // the fabric interface name; default "mgbe0_0"
  kRankFabricMasterIP = 5,  // rank 0's fabric address (fabricPair()[2]); may stay blank
  kRankFabricPeerIP = 6,    // the other device's fabric address (fabricPair()[1]); may stay blank
  kRankValueCount = 7,
};

inline constexpr std::string_view kDefaultFabricInterface = "mgbe0_0";
inline constexpr std::string_view kDefaultManagementIP = "127.0.0.1";

// The compose document for one rank, trimmed and ending in exactly one line
// feed. Pure: no I/O, no clock. Checks, in this order, and returns the first
// failure with no document:
//   rank other than 0 or 1                     "rank must be 0 or 1"
//   validateSettings(maxNumSeqs, contextLength) its error
//   cache directory (trimmed) empty, with a directory part, ".", "..", or
//   holding "\\", "/", CR, LF or NUL           "runtime cache directory is invalid"
//   management or master address not an IP     "management and master addresses must be valid IP addresses"
//   fabric address given and not an IP         "fabric address must be a valid IP address"
//   fabric master address given and not an IP  "fabric master address must be a valid IP address"
//   fabric peer address given and not an IP    "fabric peer address must be a valid IP address"
//   interface name given and not valid         "fabric interface name is invalid"
// rankValues is read by position (RankValue); values past the seventh are
// ignored.
Result<std::string> composeForRankWithCacheSettings(std::int64_t maxNumSeqs, std::int64_t contextLength,
                                                    std::int64_t rank, std::string_view cacheDirectory,
                                                    const std::vector<std::string>& rankValues);

// The fabric addresses of a pair for one rank: this device's (devices[rank]),
// the other device's, and rank 0's (the fabric master), each as dotted-quad
// IPv4 text. All three are blank unless there are exactly two devices, the
// rank is 0 or 1, both trimmed FabricIPs parse as IPv4 (plain or
// IPv4-mapped IPv6), and they differ.
std::array<std::string, 3> fabricPair(const std::vector<Device>& devices, int rank);

// A usable Linux interface name here: 1 to 15 characters, each an ASCII
// letter or digit or one of "_", "-", ".", ":".
bool validInterfaceName(std::string_view name);

// The template machinery, exposed for its tests.
//
// One value of a template: %d takes an integer, %s a string.
using TemplateValue = std::variant<std::int64_t, std::string>;

// The fixed text of the rank document, before formatting.
std::string_view rankComposeTemplate();

// The number of %d and %s placeholders in text ("%%" is not one).
std::size_t countTemplatePlaceholders(std::string_view text);

// Replaces the placeholders of text by values in order and "%%" by "%".
// Fails when the number of values differs from the number of placeholders,
// when a value's kind does not match its placeholder, or on any other "%"
// sequence.
Result<std::string> fillTemplate(std::string_view text, const std::vector<TemplateValue>& values);

}  // namespace vz
