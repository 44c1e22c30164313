#include "pipeline/recovery.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/strings.h"

namespace vz {

namespace {

constexpr std::string_view kEndedByUser = "用户已中止自动恢复";
constexpr std::chrono::seconds kStopAfterCancel{60};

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

Recovery::Recovery(RecordStore& store, Pipeline& pipeline, WorkerRegistry& workers, Mutex& startLock, Clock& clock,
                   metrics::Registry* metrics, Options options)
    : store_(store), pipeline_(pipeline), workers_(workers), startMu_(startLock), clock_(clock), options_(options) {
  if (metrics == nullptr) return;
  total_ = &metrics->counter("velkar_zax_recoveries_total", "Automatic recoveries ended, by outcome.", {"outcome"});
  for (Outcome o : {Outcome::succeeded, Outcome::failed, Outcome::refused, Outcome::canceled}) {
    total_->add({std::string(outcomeName(o))}, 0);
  }
  metrics->addCollector([this](metrics::Snapshot& out) {
    out.family("velkar_zax_recoveries_running", "Automatic recoveries running.", "gauge");
    out.sample("velkar_zax_recoveries_running", {}, static_cast<double>(running()));
  });
}

std::chrono::nanoseconds Recovery::backoffAfter(std::int64_t attempts) const {
  const std::size_t i = static_cast<std::size_t>(std::clamp<std::int64_t>(attempts, 1, 3) - 1);
  return options_.backoff[i];
}

void Recovery::probed(const DeploymentRecord& record, bool ok) {
  int failures = 0;
  {
    MutexLock lk(mu_);
    if (ok) {
      failures_.erase(record.ID);
      return;
    }
    failures = ++failures_[record.ID];
    if (failures < options_.failedProbes || running_.contains(record.ID)) return;
  }
  consider(record, failures);
}

void Recovery::consider(const DeploymentRecord& probedRecord, int failures) {
  const std::string& id = probedRecord.ID;
  // The record as it is now: the probe's copy may be a round old.
  auto r = store_.get(id);
  if (!r || r->Status != kStatusSucceeded || !r->CleanupPendingSerialNumbers.empty() || workers_.ending(id)) return;
  const Time now = clock_.now();
  const RecoveryState state = r->Recovery.value_or(RecoveryState{});
  if (state.gaveUp) return;
  // Recoveries more than a window ago no longer count.
  const std::int64_t attempts = now.since(state.lastAt) >= options_.window ? 0 : state.attempts;
  if (attempts >= options_.maxAttempts) {
    store_.noteRecovery(
        id,
        [](std::optional<RecoveryState>& s) {
          if (!s) s.emplace();
          s->gaveUp = true;
          s->nextAt.reset();
        },
        fmt::format("自动恢复已停止：24 小时内已尝试 {} 次，请手动处理", attempts));
    return;
  }
  if (attempts > 0) {
    const Time due = state.lastAt.add(backoffAfter(attempts));
    if (now < due) {
      if (state.nextAt != due) {
        store_.noteRecovery(
            id, [due](std::optional<RecoveryState>& s) { if (s) s->nextAt = due; }, "");
      }
      return;
    }
  }

  auto entry = std::make_shared<Running>(Running{withCancel(workers_.root()), false});
  {
    MutexLock lk(mu_);
    if (running_.size() >= options_.maxRunning || running_.contains(id)) return;
    running_.emplace(id, entry);
  }
  store_.noteRecovery(
      id,
      [&](std::optional<RecoveryState>& s) { s = RecoveryState{.attempts = attempts + 1, .lastAt = now}; },
      fmt::format("模型服务连续 {} 次健康检查失败，开始自动恢复（第 {} 次）", failures, attempts + 1));
  workers_.start([this, id, user = r->UserID, entry] { run(id, user, entry->cancel.ctx); });
}

void Recovery::userActed(const std::string& id) {
  std::optional<CancelFunc> cancel;
  {
    MutexLock lk(mu_);
    failures_.erase(id);
    if (auto it = running_.find(id); it != running_.end()) {
      it->second->byUser = true;
      cancel = it->second->cancel.cancel;
    }
  }
  if (cancel) (*cancel)();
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

Recovery::Launched Recovery::stopAndStart(const std::string& id, const std::string& user, const Context& ctx) {
  MutexLock start(startMu_);
  auto seen = store_.get(id);
  if (ctx.done() || !seen || seen->Status != kStatusSucceeded || !seen->CleanupPendingSerialNumbers.empty() ||
      workers_.ending(id)) {
    // The user acted first.
    return {nullptr, Outcome::canceled, std::string(kEndedByUser)};
  }

  auto stopped = pipeline_.stopDeployment(ctx, user, id, Actor::recovery);
  if (!stopped) {
    if (!ctx.done()) return {nullptr, Outcome::failed, stopped.error().text};
    // Ended in the middle of the stop: the pair is stopped all the same, as
    // a cancelled worker's pair is, so that nothing stays running.
    ScopedContext limited(clock_.withTimeout(workers_.root(), kStopAfterCancel));
    (void)pipeline_.stopPair(limited.ctx(), user, recordSerialNumbers(*seen));
    // The store refuses unless the record is still running.
    (void)store_.stop(id, user, Actor::recovery);
    return {nullptr, Outcome::canceled, std::string(kEndedByUser)};
  }

  SignalPtr done;
  auto started = pipeline_.startDeployment(ctx, user, id, deployRequest{}, Actor::recovery,
                                           [&done](const std::string&, SignalPtr d) { done = std::move(d); });
  if (!started) {
    if (started.error().preflight) return {nullptr, Outcome::refused, preflightText(*started.error().preflight)};
    if (ctx.done()) return {nullptr, Outcome::canceled, std::string(kEndedByUser)};
    return {nullptr, Outcome::failed, started.error().text};
  }
  if (!done) return {nullptr, Outcome::failed, "部署状态已变化"};
  return {std::move(done), Outcome::succeeded, ""};
}

void Recovery::run(const std::string& id, const std::string& user, const Context& ctx) {
  Launched launched = stopAndStart(id, user, ctx);
  Outcome outcome = launched.outcome;
  std::string detail = std::move(launched.detail);
  if (launched.done) {
    pipeline_.runStartDeployment(ctx, options_.restartLimit, id, launched.done);
    auto r = store_.get(id);
    if (!r || r->Status == kStatusCanceled || canceledByUser(id)) {
      outcome = Outcome::canceled;
      detail = std::string(kEndedByUser);
    } else if (r->Status == kStatusSucceeded) {
      outcome = Outcome::succeeded;
    } else {
      outcome = Outcome::failed;
      detail = r->Error.empty() ? r->Message : r->Error;
    }
  }
  finish(id, outcome, detail);
}

void Recovery::finish(const std::string& id, Outcome outcome, const std::string& detail) {
  const std::string line = outcome == Outcome::succeeded ? std::string("自动恢复成功") : "自动恢复未完成: " + detail;
  if (outcome == Outcome::canceled) {
    // The user's action has already set the record's recovery state aside.
    store_.noteRecovery(id, [](std::optional<RecoveryState>&) {}, line);
  } else {
    // The next wait counts from the moment the store stamps the line: the
    // time is read in the store's commit, after the line's stamp.
    store_.noteRecovery(
        id,
        [this](std::optional<RecoveryState>& s) {
          if (!s) return;
          s->lastAt = clock_.now();
          s->nextAt.reset();
        },
        line);
  }
  if (total_ != nullptr) total_->add({std::string(outcomeName(outcome))});
  MutexLock lk(mu_);
  running_.erase(id);
  failures_.erase(id);
  ++ended_[static_cast<std::size_t>(outcome)];
}

}  // namespace vz
