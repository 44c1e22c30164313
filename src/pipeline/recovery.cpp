/*
 * Turns repeated failed probes into an automatic stop and start of a deployment. Probe results
 * enter through probed, which counts them and hands over to consider; that checks the stored
 * record, claims a slot and starts run on a worker thread, which ends in finish. Probe threads,
 * recovery threads and user actions share streaks_, running_ and ended_ under mu_. An entry in
 * running_ lasts from the claim until finish has stored the end, and user actions reach a recovery
 * through it.
 */
#include "pipeline/recovery.h"

#include <optional>
#include <utility>

#include "base/strings.h"

namespace vz {

std::string_view outcomeName(Recovery::Outcome outcome) {
  switch (outcome) {
    case Recovery::Outcome::succeeded:
      return "succeeded";
    case Recovery::Outcome::failed:
      return "failed";
    case Recovery::Outcome::refused:
      return "refused";
    case Recovery::Outcome::canceled:
      break;
  }
  return "canceled";
}

Recovery::Recovery(RecordStore& store, Pipeline& pipeline, Actions& actions, WorkerRegistry& workers, Clock& clock,
                   metrics::Registry* metrics, Options options)
    : store_(store), pipeline_(pipeline), actions_(actions), workers_(workers), clock_(clock), options_(options) {
  if (metrics == nullptr) return;
  total_ = &metrics->counter("velkar_zax_recoveries_total", "Automatic recoveries ended, by outcome.", {"outcome"});
  // Adding zero makes each outcome's series exist before the first recovery ends.
  for (Outcome o : {Outcome::succeeded, Outcome::failed, Outcome::refused, Outcome::canceled}) {
    total_->add({std::string(outcomeName(o))}, 0);
  }
  // The collector keeps this and takes mu_ through running(), so the object must outlive the
  // collector's use and no snapshot may be taken with mu_ held.
  metrics->addCollector([this](metrics::Snapshot& out) {
    out.family("velkar_zax_recoveries_running", "Automatic recoveries running.", "gauge");
    out.sample("velkar_zax_recoveries_running", {}, static_cast<double>(running()));
  });
}

// Clamps attempts to 1..3 and uses it less one as the index: 2 gives backoff[1], five minutes by
// default, and anything above 3 stays on the last entry.
std::chrono::nanoseconds Recovery::backoffAfter(std::int64_t attempts) const {
  const std::size_t i = static_cast<std::size_t>(std::clamp<std::int64_t>(attempts, 1, 3) - 1);
  return options_.backoff[i];
}

void Recovery::probed(const DeploymentRecord& record, bool ok) {
  int failures = 0;
  {
    MutexLock lk(mu_);
    if (ok) {
      streaks_.erase(record.ID);
      return;
    }
    Streak& streak = streaks_[record.ID];
    // A probe of a later run: what failed before counts no more.
    if (streak.failures > 0 && streak.runStartedAt != record.StartedAt) streak.failures = 0;
    streak.runStartedAt = record.StartedAt;
    failures = ++streak.failures;
    // The streak is kept at the threshold, so with a limit of 3 the 4th and 5th failures call
    // consider again; that is how a recovery put off earlier gets another chance.
    if (failures < options_.failedProbes || running_.contains(record.ID)) return;
  }
  consider(record, failures);
}

void Recovery::consider(const DeploymentRecord& probedRecord, int failures) {
  const std::string& id = probedRecord.ID;
  // The record as it is now: the probe's copy may be a round old.
  auto r = store_.get(id);
  // A changed StartedAt means the failures belong to an earlier run, so they must not restart this
  // one.
  if (!r || r->Status != RecordStatus::succeeded || r->StartedAt != probedRecord.StartedAt ||
      !r->CleanupPendingSerialNumbers.empty() || workers_.ending(id)) {
    return;
  }
  const Time now = clock_.now();
  const RecoveryState state = r->Recovery.value_or(RecoveryState{});
  if (state.gaveUp) return;
  // Recoveries more than a window ago no longer count.
  const std::int64_t attempts = now.since(state.lastAt) >= options_.window ? 0 : state.attempts;
  if (attempts >= options_.maxAttempts) {
    store_.recoveryGaveUp(id, attempts);
    return;
  }
  if (attempts > 0) {
    // With one attempt ended at 10:00 and a one-minute backoff, a probe at 10:00:30 only notes the
    // wait; one at 10:01 or later goes on.
    const Time due = state.lastAt.add(backoffAfter(attempts));
    if (now < due) {
      store_.recoveryWaits(id, due);
      return;
    }
  }

  auto entry = std::make_shared<Running>();
  entry->cancel = withCancel(workers_.root());
  entry->lockPhase = withCancel(entry->cancel.ctx);
  {
    MutexLock lk(mu_);
    // Check and insert share one lock, so two probe threads cannot both take the last slot. When
    // full, nothing is stored and the next failed probe tries again.
    if (running_.size() >= options_.maxRunning || running_.contains(id)) return;
    running_.emplace(id, entry);
  }
  // Nothing touches the pair unless the beginning is on record.
  if (auto began = store_.beginRecovery(id, attempts + 1, failures); !began) {
    MutexLock lk(mu_);
    running_.erase(id);
    return;
  }
  // The thread shares ownership of entry because finish erases it from running_ while run still
  // holds a reference; id and user are copies, since the probe's record may be gone.
  workers_.start([this, id, user = r->UserID, entry] { run(id, user, *entry); });
}

void Recovery::userActed(const std::string& id, bool endsRecovery) {
  std::optional<CancelFunc> cancel;
  {
    MutexLock lk(mu_);
    streaks_.erase(id);
    if (!endsRecovery) return;
    if (auto it = running_.find(id); it != running_.end()) {
      it->second->byUser = true;
      cancel = it->second->cancel.cancel;
    }
  }
  // Called on a copy after mu_ is released, so whatever the cancel sets off can take mu_ itself.
  if (cancel) (*cancel)();
}

void Recovery::userWaitsForStartLock(const std::string& id) {
  std::optional<CancelFunc> giveWay;
  {
    MutexLock lk(mu_);
    if (auto it = running_.find(id); it != running_.end()) giveWay = it->second->lockPhase.cancel;
  }
  if (giveWay) (*giveWay)();
}

bool Recovery::canceledByUser(const std::string& id) const {
  MutexLock lk(mu_);
  auto it = running_.find(id);
  return it != running_.end() && it->second->byUser;
}

std::size_t Recovery::running() const {
  MutexLock lk(mu_);
  return running_.size();
}

std::uint64_t Recovery::ended(Outcome outcome) const {
  MutexLock lk(mu_);
  return ended_[static_cast<std::size_t>(outcome)];
}

void Recovery::run(const std::string& id, const std::string& user, const Running& entry) {
  const Context& ctx = entry.cancel.ctx;
  // Only this step uses the lockPhase context. The restart below uses the parent, so cancelling
  // lockPhase cannot end a restart already launched.
  RecoveryRestart launched = actions_.recoveryRestart(entry.lockPhase.ctx, user, id);
  Outcome outcome = Outcome::failed;
  std::string detail = std::move(launched.detail);
  switch (launched.kind) {
    case RecoveryRestart::Kind::launched: {
      pipeline_.runStartDeployment(ctx, options_.restartLimit, id, launched.done);
      // runStartDeployment returns nothing, so the outcome is read from the record. A user's
      // cancel is tested first and wins even over a succeeded status.
      auto r = store_.get(id);
      if (!r || r->Status == RecordStatus::canceled || canceledByUser(id)) {
        outcome = Outcome::canceled;
        detail = std::string(kRecoveryEndedByUser);
      } else if (r->Status == RecordStatus::succeeded) {
        outcome = Outcome::succeeded;
      } else {
        outcome = Outcome::failed;
        detail = r->Error.empty() ? r->Message : r->Error;
      }
      break;
    }
    case RecoveryRestart::Kind::endedByUser:
      outcome = Outcome::canceled;
      break;
    case RecoveryRestart::Kind::refused:
      outcome = Outcome::refused;
      break;
    case RecoveryRestart::Kind::failed:
      break;
  }
  finish(id, outcome, detail);
}

void Recovery::finish(const std::string& id, Outcome outcome, const std::string& detail) {
  // The end is stored before the running_ entry goes, so no new recovery of this record can begin
  // on the old attempt state.
  store_.endRecovery(id, outcome == Outcome::succeeded, detail, outcome == Outcome::canceled);
  if (total_ != nullptr) total_->add({std::string(outcomeName(outcome))});
  MutexLock lk(mu_);
  running_.erase(id);
  streaks_.erase(id);
  ++ended_[static_cast<std::size_t>(outcome)];
}

}  // namespace vz
