// The endpoints that answer from the platform alone, with no deployment
// record: the user's devices and the package descriptor.
#pragma once

#include "artifacts/runtime_image.h"
#include "host/devices.h"
#include "http/http.h"

namespace vz {

// GET /api/v1/devices (any method): the user's compatible devices from the
// Host, remembered as the user's list; when the Host fails, the list
// remembered before (502 with the Host's error when there is none). 401
// without a user identity (fallbackUser: requestUserID's).
void serveDeviceList(DeviceInventory& inventory, std::string_view fallbackUser, Request& req, Response& res);

// Answers any method with 200 and the descriptor, or 500 with the error of
// packageDescriptor. Needs no user identity.
void serveDescriptor(const RuntimeSettings& runtime, Request& req, Response& res);

}  // namespace vz
