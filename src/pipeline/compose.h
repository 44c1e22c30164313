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
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "host/devices.h"

namespace vz {

// The text, as it is, is an IPv4 or IPv6 address.
bool parsesAsIP(std::string_view text);

// The addresses of one rank's device and of its peer, as the compose
// document writes them. Each is trimmed; a blank one takes the default noted.
struct RankAddresses {
  std::string ExpectedSerial;   // the device's serial number; default "rank<N>"
  std::string ManagementIP;     // the device's management address; default "127.0.0.1"
  std::string MasterIP;         // rank 0's management address; default the management address
  std::string FabricIP;         // this device's fabric address (fabricPair()[0]); may stay blank
  std::string FabricInterface;  // the fabric interface name; default "mgbe0_0"
  std::string FabricMasterIP;   // rank 0's fabric address (fabricPair()[2]); may stay blank
  std::string FabricPeerIP;     // the other device's fabric address (fabricPair()[1]); may stay blank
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
Result<std::string> composeForRankWithCacheSettings(std::int64_t maxNumSeqs, std::int64_t contextLength,
                                                    std::int64_t rank, std::string_view cacheDirectory,
                                                    const RankAddresses& addresses);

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
// The values of a template by placeholder name: an integer is written in
// decimal, a string as it is.
using TemplateValue = std::variant<std::int64_t, std::string>;
using TemplateValues = std::map<std::string_view, TemplateValue>;

// The fixed text of the rank document, before formatting.
std::string_view rankComposeTemplate();

// The number of "%{name}" placeholders in text ("%%" is not one), or 0 when
// the text is not a valid template.
std::size_t countTemplatePlaceholders(std::string_view text);

// Replaces each placeholder "%{name}" of text by the value of that name and
// "%%" by "%". A name is ASCII letters and digits. Fails when a placeholder
// has no value, when a value has no placeholder, or on any other "%"
// sequence.
Result<std::string> fillTemplate(std::string_view text, const TemplateValues& values);

}  // namespace vz
