#include "pipeline/actions.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "agentconfig/pi_config.h"
#include "base/paths.h"
#include "base/strings.h"
#include "catalog/settings.h"

namespace vz {

namespace {

using Kind = ActionRefusal::Kind;

constexpr std::chrono::seconds kStopAfterCancel{60};

std::unexpected<ActionRefusal> refuse(Kind kind, std::string text) {
  return std::unexpected(ActionRefusal{kind, std::move(text), std::nullopt, {}});
}

ActionRefusal refusalOf(const DeviceInventory::ResolveError& e) {
  switch (e.kind) {
    case DeviceInventory::ResolveError::unknown:
      return {Kind::unknownDevice, e.error.text(), std::nullopt, {}};
    case DeviceInventory::ResolveError::unusable:
      return {Kind::conflict, e.error.text(), std::nullopt, {}};
    case DeviceInventory::ResolveError::unreadable:
      break;
  }
  return {Kind::hostFailed, e.error.text(), std::nullopt, {}};
}

// The preflight's refusal in its own words: its error, then its reasons.
std::string preflightText(const AdmissionAnswer& a) {
  std::string text = a.Error.value_or("");
  if (a.Reasons && !a.Reasons->empty()) {
    text += ": ";
    for (std::size_t i = 0; i < a.Reasons->size(); ++i) {
      if (i > 0) text += "; ";
      text += (*a.Reasons)[i];
    }
  }
  return text;
}

}  // namespace

ActionRefusal refusalOf(const Refusal& r) {
  switch (r.kind) {
    case Refusal::missing:
      return {Kind::missing, {}, std::nullopt, {}};
    case Refusal::conflict:
      if (!r.runningID.empty()) return {Kind::running, r.text, std::nullopt, r.runningID};
      return {Kind::conflict, r.text, std::nullopt, {}};
    case Refusal::failed:
      break;
  }
  return {Kind::writeFailed, r.text, std::nullopt, {}};
}

void Actions::tell(const std::string& id, bool endsRecovery) {
  if (UserActionListener* l = listener_.load(std::memory_order_acquire)) l->userActed(id, endsRecovery);
}

void Actions::giveWay(const std::string& id, const std::string& user) {
  UserActionListener* l = listener_.load(std::memory_order_acquire);
  if (l != nullptr && store_.owns(id, user)) l->userWaitsForStartLock(id);
}

WorkerCheck Actions::workerEnding() const {
  return [this](const std::string& id) { return workers_.ending(id); };
}

void Actions::launchDeployment(const std::string& id) {
  workers_.start([this, id, done = workers_.expect(id)] { pipeline_.runDeploymentWithDone(id, done); });
}

// --- Create -------------------------------------------------------------------

ActionResult<DeploymentRecord> Actions::create(const Context& ctx, const std::string& user,
                                               const deployRequest& body) {
  auto settings = normalizeSettings(body);
  if (!settings) return refuse(Kind::badRequest, settings.error().text());
  auto serials = deploymentSerialNumbers(body.SerialNumber, body.SerialNumbers);
  if (!serials) return refuse(Kind::badRequest, serials.error().text());
  auto resolved = devices_.resolveDevices(ctx, user, *serials);
  if (!resolved) return std::unexpected(refusalOf(resolved.error()));
  const std::vector<Device>& devices = *resolved;

  // What runs on the pair now, and whether the request confirmed it. These
  // checks change nothing, so they run before the start lock.
  auto conflicts = pipeline_.readConflicts(ctx, user, devices, kCreateAdmission);
  if (!conflicts) return refuse(Kind::hostFailed, conflicts.error().text());
  ConflictDecision decision = admitConflicts(*conflicts, confirmationOf(body), kCreateAdmission);
  if (decision.answer) {
    decision.answer->SerialNumbers = *serials;
    return std::unexpected(ActionRefusal{Kind::needsConfirmation, decision.answer->Error.value_or(""),
                                         std::move(decision.answer), {}});
  }
  if (decision.selectiveStop) {
    if (auto st = host_.requireSelectiveStop(ctx, user); !st) return refuse(Kind::conflict, st.error().text());
  }

  DeploymentRecord accepted;
  {
    MutexLock start(startMu_);
    auto created = store_.create(user, devices, *serials, settings->Concurrency, settings->ContextLength, body,
                                 workerEnding());
    if (!created) return std::unexpected(refusalOf(created.error()));
    accepted = std::move(*created);
    launchDeployment(accepted.ID);
  }
  // A reused record begins a new run.
  tell(accepted.ID, false);
  return accepted;
}

// --- Rename and cancel --------------------------------------------------------

ActionResult<DeploymentRecord> Actions::rename(const std::string& user, const std::string& id,
                                               std::string_view name) {
  const std::string_view trimmed = trimSpace(name);
  if (trimmed.empty()) return refuse(Kind::badRequest, "deviceName is required");
  // A failed write keeps the name in memory; it is written with the next
  // successful write.
  auto renamed = store_.rename(id, user, std::string(trimmed));
  if (!renamed) return refuse(Kind::missing, {});
  return std::move(*renamed);
}

ActionResult<DeploymentRecord> Actions::cancel(const std::string& user, const std::string& id) {
  auto canceled = store_.cancel(id, user);
  if (!canceled) return refuse(Kind::missing, {});
  workers_.cancel(id);
  // Accepted in every status, so it ends a recovery of the record.
  tell(id, true);
  return std::move(*canceled);
}

// --- Stop and start -----------------------------------------------------------

ActionResult<DeploymentRecord> Actions::stop(const Context& ctx, const std::string& user, const std::string& id) {
  // A recovery of the record that holds the start lock for its own stop
  // gives way first; only a stop that is accepted ends the recovery.
  giveWay(id, user);
  bool changed = false;
  ActionResult<DeploymentRecord> stopped = [&] {
    MutexLock start(startMu_);
    return stopLocked(ctx, user, id, Actor::user, &changed);
  }();
  // A stopped record is answered as it is: nothing else happens.
  if (changed) tell(id, true);
  return stopped;
}

ActionResult<DeploymentRecord> Actions::stopLocked(const Context& ctx, const std::string& user, const std::string& id,
                                                   Actor actor, bool* changed) {
  auto seen = store_.checkStop(id, user);
  if (!seen) return std::unexpected(refusalOf(seen.error()));
  if (seen->Status == RecordStatus::stopped) return std::move(*seen);
  if (auto st = pipeline_.stopPair(ctx, user, recordSerialNumbers(*seen)); !st) {
    return refuse(Kind::hostFailed, Error::wrap("停止模型服务失败", st.error()).text());
  }
  auto stopped = store_.stop(id, user, actor);
  if (!stopped) return std::unexpected(refusalOf(stopped.error()));
  if (changed != nullptr) *changed = true;
  return std::move(*stopped);
}

ActionResult<StartAccepted> Actions::start(const Context& ctx, const std::string& user, const std::string& id,
                                           const deployRequest& body) {
  ActionResult<StartAccepted> started = [&] {
    MutexLock start(startMu_);
    return startLocked(ctx, user, id, body, Actor::user, nullptr);
  }();
  // A record that runs or starts already is answered as it is: nothing
  // else happens.
  if (started && started->launched) tell(id, false);
  return started;
}

ActionResult<StartAccepted> Actions::startLocked(const Context& ctx, const std::string& user, const std::string& id,
                                                 const deployRequest& body, Actor actor, SignalPtr* done) {
  auto seen = store_.checkStart(id, user, workerEnding());
  if (!seen) return std::unexpected(refusalOf(seen.error()));
  const DeploymentRecord& clone = *seen;
  if (clone.Status != RecordStatus::stopped) return StartAccepted{false, clone};
  const std::vector<std::string> serials = recordSerialNumbers(clone);
  if (serials.size() != 2) return refuse(Kind::conflict, "部署记录缺少两台Obrin，无法重新启动");
  const RunSettings settings = settingsForRecord(clone);
  if (auto st = validateSettings(settings.Concurrency, settings.ContextLength); !st) {
    return refuse(Kind::conflict, Error::wrap("部署记录中的运行参数无效", st.error()).text());
  }
  auto devices = devices_.resolveDevices(ctx, user, serials);
  if (!devices) return std::unexpected(refusalOf(devices.error()));
  auto preflight = pipeline_.startPreflight(ctx, user, *devices, body);
  if (!preflight) return refuse(Kind::hostFailed, preflight.error().text());
  if (*preflight) {
    std::string text = (*preflight)->Error.value_or("");
    return std::unexpected(ActionRefusal{Kind::needsConfirmation, std::move(text), std::move(*preflight), {}});
  }

  auto started = store_.beginStart(id, user, body, workerEnding(), actor);
  if (!started) return std::unexpected(refusalOf(started.error()));
  SignalPtr signal = workers_.expect(id);
  if (done != nullptr) {
    *done = std::move(signal);
  } else {
    workers_.start([this, id, signal = std::move(signal)] { pipeline_.runStartDeploymentWithDone(id, signal); });
  }
  return StartAccepted{true, std::move(*started)};
}

// --- Retry --------------------------------------------------------------------

ActionResult<DeploymentRecord> Actions::retry(const std::string& user, const std::string& id) {
  ActionResult<DeploymentRecord> retried = [&]() -> ActionResult<DeploymentRecord> {
    MutexLock start(startMu_);
    auto queued = store_.beginRetry(id, user, workerEnding());
    if (!queued) return std::unexpected(refusalOf(queued.error()));
    launchDeployment(id);
    return std::move(*queued);
  }();
  if (retried) tell(id, false);
  return retried;
}

// --- Delete -------------------------------------------------------------------

ActionResult<void> Actions::remove(const Context& ctx, const std::string& user, const std::string& id) {
  // A recovery of the record that holds the start lock for its own stop
  // gives way first; the deletion, once accepted, ends the recovery, even
  // when a device cannot be cleaned.
  giveWay(id, user);
  ActionResult<void> removed = [&] {
    MutexLock start(startMu_);
    return removeLocked(ctx, user, id);
  }();
  if (!removed) return removed;
  if (isPlainFileName(id)) std::remove(piAgentConfigFile(dataDir_, id).c_str());
  return {};
}

ActionResult<void> Actions::removeLocked(const Context& ctx, const std::string& user, const std::string& id) {
  // 1. An active job is marked and ended first. The deletion is accepted
  // once the record shows it: an active one marked canceled now, any other
  // once its devices to clean are recorded below. A recovery whose restart
  // it ends hears of it before the restart is cancelled, so that the
  // recovery knows why its restart ended.
  auto began = store_.beginDeletion(id, user);
  if (!began) return std::unexpected(refusalOf(began.error()));
  if (isActive(began->status)) tell(id, true);
  workers_.cancel(id);
  if (SignalPtr done = workers_.doneSignal(id)) done->wait();

  // 2. The devices to clean, persisted before any of them is contacted.
  auto pending = store_.planCleanup(id, user, [&](const DeploymentRecord& r) {
    return cleanupTargetsForRecord(began->status, began->stage, r);
  });
  if (!pending) return std::unexpected(refusalOf(pending.error()));
  if (!isActive(began->status)) tell(id, true);

  // 3. Each device in turn; the first failure stops the deletion.
  for (const auto& serial : *pending) {
    if (auto st = pipeline_.deleteService(ctx, serial, user); !st) {
      const Error failed = st.error();
      store_.markCleanupFailed(id, user, serial, failed.text());
      return refuse(Kind::hostFailed,
                    Error::wrap(fmt::format("删除Obrin {} 上的 AI 模型文件失败", serial), failed).text());
    }
    // A cleaned device that cannot be recorded is a failed write, even when
    // the record went missing in between: the deletion cannot say where it
    // stands.
    if (auto marked = store_.markCleaned(id, user, serial); !marked) {
      const Refusal& refusal = marked.error();
      return refuse(Kind::writeFailed, refusal.kind == Refusal::missing ? std::string(kDeploymentNotFound) : refusal.text);
    }
  }

  // 4. Forget the record, and what is left of its worker.
  if (auto erased = store_.erase(id, user); !erased) return std::unexpected(refusalOf(erased.error()));
  workers_.forget(id);
  return {};
}

// --- The recovery's stop and start ----------------------------------------------

RecoveryRestart Actions::recoveryRestart(const Context& ctx, const std::string& user, const std::string& id) {
  using RK = RecoveryRestart::Kind;
  MutexLock start(startMu_);
  auto seen = store_.find(id, user);
  if (ctx.done() || !seen || seen->Status != RecordStatus::succeeded || !seen->CleanupPendingSerialNumbers.empty() ||
      workers_.ending(id)) {
    // The user acted first.
    return {RK::endedByUser, nullptr, std::string(kRecoveryEndedByUser)};
  }

  auto stopped = stopLocked(ctx, user, id, Actor::recovery, nullptr);
  if (!stopped) {
    if (!ctx.done()) return {RK::failed, nullptr, stopped.error().text};
    // Ended in the middle of the stop: the pair is stopped all the same, as
    // a cancelled worker's pair is, so that nothing stays running.
    ScopedContext limited(clock_.withTimeout(workers_.root(), kStopAfterCancel));
    (void)pipeline_.stopPair(limited.ctx(), user, recordSerialNumbers(*seen));
    // The store refuses unless the record is still running.
    (void)store_.stop(id, user, Actor::recovery);
    return {RK::endedByUser, nullptr, std::string(kRecoveryEndedByUser)};
  }

  SignalPtr done;
  auto started = startLocked(ctx, user, id, deployRequest{}, Actor::recovery, &done);
  if (!started) {
    const ActionRefusal& refusal = started.error();
    if (refusal.answer) return {RK::refused, nullptr, preflightText(*refusal.answer)};
    if (ctx.done()) return {RK::endedByUser, nullptr, std::string(kRecoveryEndedByUser)};
    return {RK::failed, nullptr, refusal.kind == Kind::missing ? std::string(kDeploymentNotFound) : refusal.text};
  }
  if (!done) return {RK::failed, nullptr, "部署状态已变化"};
  return {RK::launched, std::move(done), ""};
}

}  // namespace vz
