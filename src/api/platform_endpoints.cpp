/*
 * Turns an inventory lookup and a freshly built package descriptor into JSON answers. The device
 * list falls back to what the inventory remembers when the fetch fails.
 */
#include "api/platform_endpoints.h"

#include "artifacts/package_descriptor.h"
#include "http/conventions.h"

namespace vz {

void serveDeviceList(DeviceInventory& inventory, std::string_view fallbackUser, Request& req, Response& res) {
  std::string user = requestUserID(req, fallbackUser);
  if (refuseUserID(user, res)) return;
  auto fetched = inventory.fetchDevices(req.ctx, user);
  std::vector<Device> devices;
  if (fetched) {
    devices = std::move(*fetched);
  } else {
    devices = inventory.cachedDevices(user);
    // An empty list counts as a failure here alone; one the fetch itself returned is stored and
    // answered with 200.
    if (devices.empty()) return writeError(res, 502, fetched.error());
  }
  inventory.storeDevices(user, devices);
  writeJSON(res, 200, devices);
}

void serveDescriptor(const RuntimeSettings& runtime, Request&, Response& res) {
  auto d = packageDescriptor(runtime);
  if (!d) return writeError(res, 500, d.error());
  writeJSON(res, 200, *d);
}

}  // namespace vz
