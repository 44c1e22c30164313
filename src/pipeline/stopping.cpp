// Stopping services on the devices. Stopping never removes images, caches or
// model files.
#include <fmt/format.h>

#include "product/product.h"
#include "base/http_client.h"
#include "base/strings.h"
#include "host/process_status.h"
#include "pipeline/pipeline.h"

namespace vz {

Status Pipeline::stopServices(const Context& ctx, std::string_view serial, std::string_view userID,
                              const std::vector<std::string>& ids) {
  ProcessStopRequest req;
  req.PackageIDs = ids;
  auto stopped = host_.stopProcesses(ctx, serial, req, userID);
  if (stopped) return {};

  // The stop may have failed after the services ended (or they never ran):
  // what the device reports now decides.
  auto status = host_.processStatusAfterStop(ctx, serial, userID);
  if (!status) {
    return std::unexpected(Error::withCause(
        fmt::format("{}; 停止后状态复查失败: {}", stopped.error().text(), status.error->text()), stopped.error()));
  }
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    if (auto t = trimSpace(id); !t.empty()) wanted.emplace_back(t);
  }
  if (processStatusContainsAny(status.status.OllamaPs, status.status.Services, wanted)) {
    return std::unexpected(stopped.error());
  }
  return {};
}

Status Pipeline::stopPair(const Context& ctx, std::string_view userID, const std::vector<std::string>& serials) {
  std::vector<std::string> failures;
  for (const auto& raw : serials) {
    std::string serial(trimSpace(raw));
    if (serial.empty()) continue;
    if (auto st = stopServices(ctx, serial, userID, {std::string(kRankServiceID)}); !st) {
      failures.push_back(serial + ": " + st.error().text());
    }
  }
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "; ";
    text += f;
  }
  return std::unexpected(Error(std::move(text)));
}

}  // namespace vz
