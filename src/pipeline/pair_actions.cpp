// The stop and start actions on one record: the checks, the device work and
// the record's transitions that the user's actions and the automatic
// recovery share.
#include <fmt/format.h>

#include "catalog/settings.h"
#include "pipeline/pipeline.h"

namespace vz {

namespace {

constexpr std::string_view kNotFound = "deployment not found";

}  // namespace

// Maps the store's refusals to HTTP statuses. A missing record gets the fixed text, the other
// kinds their own, and the failed kind leaves the switch for the 500 below.
ActionRefusal refusalOf(const Refusal& r) {
  switch (r.kind) {
    case Refusal::missing:
      return {404, std::string(kNotFound), std::nullopt};
    case Refusal::conflict:
      return {409, r.text, std::nullopt};
    case Refusal::failed:
      break;
  }
  return {500, r.text, std::nullopt};
}

ActionOutcome<DeploymentRecord> Pipeline::stopDeployment(const Context& ctx, const std::string& user,
                                                         const std::string& id, Actor actor) {
  auto seen = store_.checkStop(id, user);
  if (!seen) return std::unexpected(refusalOf(seen.error()));
  // Stopping twice succeeds without touching the devices.
  if (seen->Status == kStatusStopped) return std::move(*seen);
  // The devices are stopped before the record changes, so a failed stop answers 502 and does not
  // reach the transition to stopped.
  if (auto st = stopPair(ctx, user, recordSerialNumbers(*seen)); !st) {
    return std::unexpected(ActionRefusal{502, Error::wrap("停止模型服务失败", st.error()).text(), std::nullopt});
  }
  auto stopped = store_.stop(id, user, actor);
  if (!stopped) return std::unexpected(refusalOf(stopped.error()));
  return std::move(*stopped);
}

ActionOutcome<StartAccepted> Pipeline::startDeployment(const Context& ctx, const std::string& user,
                                                       const std::string& id, const deployRequest& body, Actor actor,
                                                       const RestartLauncher& launch) {
  auto conflict = [](std::string text) { return std::unexpected(ActionRefusal{409, std::move(text), std::nullopt}); };
  // Passed to both checkStart and beginStart, so the two judge a worker that is still ending by
  // the same test.
  const WorkerCheck ending = [this](const std::string& rid) { return workers_.ending(rid); };
  auto seen = store_.checkStart(id, user, ending);
  if (!seen) return std::unexpected(refusalOf(seen.error()));
  const DeploymentRecord& clone = *seen;
  // Any status but stopped is answered with 200 and the record as it is, so a repeated start
  // launches no second worker.
  if (clone.Status != kStatusStopped) return StartAccepted{200, clone};
  const std::vector<std::string> serials = recordSerialNumbers(clone);
  if (serials.size() != 2) return conflict("部署记录缺少两台Obrin，无法重新启动");
  const RunSettings settings = settingsForRecord(clone);
  if (auto st = validateSettings(settings.Concurrency, settings.ContextLength); !st) {
    return conflict(Error::wrap("部署记录中的运行参数无效", st.error()).text());
  }
  auto devices = devices_.resolveDevices(ctx, user, serials);
  if (!devices) return std::unexpected(ActionRefusal{devices.error().status, devices.error().error.text(), std::nullopt});
  auto preflight = startPreflight(ctx, user, *devices, body);
  if (!preflight) return std::unexpected(ActionRefusal{502, preflight.error().text(), std::nullopt});
  // Three outcomes: an error gave 502 above, an answer held in the optional is returned with 409,
  // and an empty optional lets the start proceed.
  if (*preflight) return std::unexpected(ActionRefusal{409, (*preflight)->Error.value_or(""), std::move(*preflight)});

  // The store decides again here, because the record may have changed during the device calls
  // since checkStart.
  auto started = store_.beginStart(id, user, body, ending, actor);
  if (!started) return std::unexpected(refusalOf(started.error()));
  // Reached only once the record's transition has succeeded. The completion signal is obtained
  // before the launcher runs, and the 202 means accepted, not yet serving.
  launch(id, workers_.expect(id));
  return StartAccepted{202, std::move(*started)};
}

}  // namespace vz
