// The device inventory: the Host's device list narrowed to compatible Thor
// devices, the last list per user, and the resolution of an ordered pair of
// serial numbers into the two devices of a deployment (element 0 is rank 0).
#pragma once

#include <tuple>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "host/host_api.h"

namespace vz {

struct Device {
  std::string SerialNumber;
  std::string Name;
  std::string Model;
  std::string IP;
  std::string FabricIP;         // omitted when empty
  std::string FabricInterface;  // omitted when empty
  std::int64_t Port = 0;        // always the model API port
  std::int64_t AgentPort = 0;   // omitted when 0
  bool Online = false;
  bool ModelReady = false;  // always false
  std::string LastError;    // omitted when empty

  // Name when it is not blank, else the serial number.
  std::string NameOrSerial() const;
};


// True when the trimmed, lower-cased model text contains "thor" or "t5000".
bool isSupportedThor(std::string_view model);

// The first device with exactly that serial number.
std::optional<Device> findDeviceIn(const std::vector<Device>& devices, std::string_view serial);

// The ordered pair named by a deployment request: serialNumbers, or the
// single serialNumber when the list is empty. Exactly two, trimmed, neither
// empty, the second not equal to the first.
Result<std::vector<std::string>> deploymentSerialNumbers(std::string_view serialNumber,
                                                         const std::vector<std::string>& serialNumbers);

// s in double quotes, escaped: \" \\ \a \b \f \n \r \t \v, other control
// characters and each invalid UTF-8 byte as \x.. (lower-case hex), valid
// multi-byte sequences kept as they are.
std::string doubleQuoted(std::string_view s);

struct ResolvedDevices {
  std::vector<Device> devices;  // in the order of the serial numbers
};

class DeviceInventory {
 public:
  explicit DeviceInventory(HostApi& host) : host_(host) {}

  // GET /devices; only status 200 is success; compatible devices only, in
  // the Host's order.
  Result<std::vector<Device>> fetchDevices(const Context& ctx, std::string_view userID) EXCLUDES(mu_);

  // Looks the serial number up in the user's last list.
  std::optional<Device> findDevice(std::string_view serial, std::string_view userID) const EXCLUDES(mu_);

  // Fetches the user's devices (storing them as the user's list) and checks
  // each serial number in order: bound (else unknown), online and with a
  // management address (else unusable). A list that cannot be fetched is
  // unreadable.
  struct ResolveError {
    enum Kind { unreadable, unknown, unusable };
    Kind kind;
    Error error;
  };
  std::expected<std::vector<Device>, ResolveError> resolveDevices(const Context& ctx, std::string_view userID,
                                                                  const std::vector<std::string>& serials)
      EXCLUDES(mu_);

  // Stores a user's list (the requirements check stores what it fetched).
  void storeDevices(std::string_view userID, std::vector<Device> devices) EXCLUDES(mu_);
  std::vector<Device> cachedDevices(std::string_view userID) const EXCLUDES(mu_);

 private:
  HostApi& host_;
  mutable SharedMutex mu_;
  std::map<std::string, std::vector<Device>, std::less<>> devices_ GUARDED_BY(mu_);
};

// The JSON form of the types above: their members in declared order.
template <>
struct json::Fields<Device> {
  static constexpr std::string_view typeName = "Device";
  static constexpr auto list = std::tuple{
        json::member("serialNumber", &Device::SerialNumber),
        json::member("name", &Device::Name),
        json::member("model", &Device::Model),
        json::member("ip", &Device::IP),
        json::memberOmitEmpty("fabricIp", &Device::FabricIP),
        json::memberOmitEmpty("fabricInterface", &Device::FabricInterface),
        json::member("port", &Device::Port),
        json::memberOmitEmpty("agentPort", &Device::AgentPort),
        json::member("online", &Device::Online),
        json::member("modelReady", &Device::ModelReady),
        json::memberOmitEmpty("lastError", &Device::LastError)};
};

}  // namespace vz
