// Whether one device can take the model: bound and online, what already runs
// there, and how much memory would be left.
#include "api/answer_object.h"
#include "api/deployment_api.h"
#include "product/product.h"
#include "base/strings.h"
#include "catalog/settings.h"
#include "http/conventions.h"
#include "host/process_status.h"

namespace vz {

namespace {

// Reported as estimatedMemoryBytes; the remaining memory below is worked out from
// kMemoryRequirementBytes instead.
constexpr std::int64_t kMemoryEstimateBytes = 120259084288;  // 112 GiB

}  // namespace

// Bad input ends in an error status. Once the query is valid, a device that cannot be listed,
// found or asked for its processes still gives 200, with online false and an error text, so
// callers must read the body.
void DeploymentAPI::requirements(Request& req, Response& res) {
  if (req.method != "GET") return writeMethodNotAllowed(res);
  const std::string user = requestUserID(req, userID_);
  if (refuseUserID(user, res)) return;
  auto contextLength = requestedContextLength(req.query("contextLength"), req.query("maxModelLen"));
  if (!contextLength) return writeError(res, 400, contextLength.error());
  const std::string serial(trimSpace(req.query("serialNumber")));
  if (serial.empty()) return writeError(res, 400, "serialNumber is required");

  AnswerObject answer;
  answer.set("contextLength", *contextLength).set("maxConcurrency", kFixedConcurrency);
  auto early = [&](std::string_view error) {
    answer.set("online", false).set("error", error);
    answer.write(res, 200);
  };

  // A device already known to the inventory needs no fetch. On a miss the fresh list is stored for
  // the user and then searched.
  std::optional<Device> device = devices_.findDevice(serial, user);
  if (!device) {
    auto listed = devices_.fetchDevices(req.ctx, user);
    if (!listed) return early(listed.error().text());
    devices_.storeDevices(user, *listed);
    device = findDeviceIn(*listed, serial);
    if (!device) return early("Obrin未绑定");
  }

  auto status = host_.processStatus(req.ctx, serial, user);
  if (!status) return early(publicServiceText(status.error->text()));
  ConflictReport report = classifyConflicts(status.status.OllamaPs, status.status.Services);
  // Online comes from the device record, not from the process query that just succeeded.
  answer.set("online", device->Online)
      .set("safeReserveBytes", kSafeReserveBytes)
      .set("estimatedMemoryBytes", kMemoryEstimateBytes)
      .set("requiresStop", !report.StopServiceIDs.empty())
      .set("reasons", report.Reasons);
  if (!report.ProtectedIDs.empty()) {
    answer.set("blocked", true)
        .set("requiresConfirmation", true)
        .set("blockReasons", report.BlockReasons)
        .set("protectedProcessIds", report.ProtectedIDs);
  }

  auto resources = host_.deviceResources(req.ctx, serial, user);
  // Missing resource figures do not fail the check: the conflict findings already set are still
  // sent, with resourcesEstimated in place of the memory figures.
  if (!resources) {
    answer.set("resourcesEstimated", true).set("resourceError", publicServiceText(resources.error().text()));
  } else {
    // Zero or negative VRAM counts as not reported and selects the general memory figure.
    std::int64_t available =
        resources->VRAMAvailableBytes > 0 ? resources->VRAMAvailableBytes : resources->MemoryAvailableBytes;
    if (available < 0) available = 0;
    std::int64_t remaining = available - kMemoryRequirementBytes;
    // A shortfall is reported as 0, so the answer does not show how much memory is missing.
    answer.set("resources", *resources).set("remainingMemoryBytes", remaining < 0 ? std::int64_t{0} : remaining);
  }
  answer.write(res, 200);
}

}  // namespace vz
