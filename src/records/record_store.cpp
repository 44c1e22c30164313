/*
 * Keeps the deployment records in memory under one reader/writer lock and mirrors them to a record
 * file that is rewritten whole. Reads take the lock shared and hand out clones, so a caller never
 * holds a pointer into the map. A change takes the lock exclusively, looks the record up, checks
 * that its status allows the step, and runs through commit(), which applies it, flushes the file
 * and then either rolls back or tells the observer. A worker's run passes from create(),
 * beginStart() or beginRetry() through progress reports to completeRecord(), failRun() or
 * stopAfterFailedStart(). Deletion runs beginDeletion(), planCleanup(), markCleaned() or
 * markCleanupFailed() per device, then erase().
 */
#include "records/record_store.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "product/product.h"
#include "base/ids.h"
#include "base/lists.h"
#include "base/log.h"

namespace vz {

namespace {

// The third field stays empty here; create() fills it itself with the id of the run that stands in
// the way.
Refusal conflict(std::string_view text) { return Refusal{Refusal::conflict, std::string(text), {}}; }
Refusal writeFailed(const Error& err) { return Refusal{Refusal::failed, err.text(), {}}; }
Refusal missingRecord() { return Refusal{Refusal::missing, std::string(kDeploymentNotFound), {}}; }

double secondsBetween(const Time& from, const Time& to) {
  return std::chrono::duration<double>(to.since(from)).count();
}

// The record leaves the running state: its status and stage become status,
// its message message, and the model is no longer reachable or in memory.
void leaveRunning(DeploymentRecord& r, RecordStatus status, std::string_view message) {
  r.Status = status;
  // Canceled alone gets its own stage; any other status is paired with stage stopped, so pass only
  // canceled or stopped.
  r.Stage = status == RecordStatus::canceled ? RecordStage::canceled : RecordStage::stopped;
  r.Message = std::string(message);
  r.Accessible = false;
  r.MemoryUsageBytes = 0;
}

// The run ends now.
void endRun(DeploymentRecord& r, const Time& now) {
  // StartedAt must already hold this run's start, since the elapsed time is counted from it;
  // beginStart() and beginRetry() set it anew.
  r.FinishedAt = now;
  r.ElapsedSeconds = secondsBetween(r.StartedAt, now);
}

}  // namespace

// file_ is built from the member dataPath_, because the parameter has been moved from by then;
// dataPath_ must therefore stay declared ahead of file_. The map is empty until load() runs.
RecordStore::RecordStore(std::string dataPath, Clock& clock, RecordSettings settings)
    : dataPath_(std::move(dataPath)), clock_(clock), settings_(std::move(settings)), file_(dataPath_) {}

// Without this call flushSeconds_ stays null and flushes are not timed. It takes no lock, so it
// belongs before threads share the store, and the registry must outlive the store because a
// pointer into it is kept.
void RecordStore::setMetrics(metrics::Registry& registry) {
  flushSeconds_ = &registry.histogram("velkar_zax_record_file_flush_seconds",
                                      "How long rewriting the record file took, forced to disk.", {},
                                      metrics::Registry::latencyBounds());
}

// Called by commit() for each id once a change stands, also for an id that was just erased, hence
// the lookup that may find nothing. The observer runs with mu_ held for writing, so it must not
// call a method that takes mu_.
void RecordStore::changedLocked(const std::string& id, const std::string& user) {
  // A serving check speaks of one run of the model: it goes when the record
  // leaves "succeeded", and the next run starts without one.
  if (auto it = records_.find(id); it != records_.end() && it->second.Status != RecordStatus::succeeded) {
    it->second.Serving.reset();
  }
  if (observer_) observer_(id, user);
}

// Returns true only when the check flips the verdict and the flip reached the file. With no
// earlier check, ok counts as unchanged and returns false, while a failing first check is a flip
// and is logged.
bool RecordStore::noteServing(const std::string& id, const ServingCheck& check) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.Status != RecordStatus::succeeded) return false;
  DeploymentRecord& r = it->second;
  // Before its first probe a deployment counts as answering: it passed the
  // health wait to become succeeded.
  const bool answered = !r.Serving || r.Serving->ok;
  // The same verdict again is kept in memory alone: probes repeat, and rewriting the whole file
  // for each would be waste. The observer hears of it only if the check differs from the last one.
  if (check.ok == answered) {
    const bool news = !r.Serving || *r.Serving != check;
    r.Serving = check;
    if (news && servingObserver_) servingObserver_(id, r.UserID);
    return false;
  }
  auto st = commit({id}, [&] {
    r.Serving = check;
    appendLog(r, check.ok ? std::string("模型服务健康检查已恢复") : "模型服务健康检查失败: " + check.detail,
              check.checkedAt);
  });
  return st.has_value();
}

// Records the attempt before the recovery work goes on, so that a restart in the middle still
// finds it counted. The caller supplies the attempt number; it is checked for range but not
// against the attempts stored so far.
Outcome<void> RecordStore::beginRecovery(const std::string& id, std::int64_t attempt, int failedProbes) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::unexpected(missingRecord());
  DeploymentRecord& r = it->second;
  // The caller decided on an earlier view of the record. By now it may have been stopped or be
  // waiting for cleanup, and neither may be recovered.
  if (r.Status != RecordStatus::succeeded || !r.CleanupPendingSerialNumbers.empty()) {
    return std::unexpected(conflict("部署状态已变化"));
  }
  if (attempt < 1 || attempt > kMostRecoveryAttempts || failedProbes < 1) {
    return std::unexpected(conflict(fmt::format("recovery attempt {} out of range", attempt)));
  }
  const Time now = clock_.now();
  auto st = commit({id}, [&] {
    // A fresh state replaces the old one, so an earlier nextAt or gaveUp does not carry over into
    // this attempt.
    r.Recovery = RecoveryState{.attempts = attempt, .lastAt = now};
    appendLog(r, fmt::format("模型服务连续 {} 次健康检查失败，开始自动恢复（第 {} 次）", failedProbes, attempt), now);
  });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return {};
}

// Notes when the next attempt is due. It does nothing for a record without recovery state, which
// is how a user's stop or cancel ends the waiting.
void RecordStore::recoveryWaits(const std::string& id, const Time& until) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || !it->second.Recovery) return;
  DeploymentRecord& r = it->second;
  // Worked on as a copy, so the record is untouched if the new time is refused below.
  RecoveryState next = *r.Recovery;
  // An unchanged time returns here and spares a rewrite of the file; a time before the last
  // attempt cannot be a wait after it.
  if (next.gaveUp || next.nextAt == until || until < next.lastAt) return;
  next.nextAt = until;
  // The same test load() applies: a state that would be dropped at the next start is not written
  // in the first place.
  if (recoveryStateProblem(next, clock_.now())) return;
  (void)commit({id}, [&] { r.Recovery = next; }, OnFailedWrite::keep);
}

// The number of attempts goes into the log text only; the count in the recovery state stays as it
// is.
void RecordStore::recoveryGaveUp(const std::string& id, std::int64_t attempts) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  DeploymentRecord& r = it->second;
  const Time now = clock_.now();
  (void)commit({id}, [&] {
    // The flag needs a state to live in, so one is made if the record has none. With gaveUp set,
    // recoveryWaits() no longer accepts a next time.
    if (!r.Recovery) r.Recovery.emplace();
    r.Recovery->gaveUp = true;
    r.Recovery->nextAt.reset();
    appendLog(r, fmt::format("自动恢复已停止：24 小时内已尝试 {} 次，请手动处理", attempts), now);
  }, OnFailedWrite::keep);
}

void RecordStore::endRecovery(const std::string& id, bool succeeded, std::string_view detail, bool byUser) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return;
  DeploymentRecord& r = it->second;
  const Time now = clock_.now();
  (void)commit({id}, [&] {
    // The user's action has already set the record's recovery state aside.
    if (!byUser && r.Recovery) {
      // lastAt moves from the attempt's start to its end, so recoveryWaits() then refuses any time
      // before the end.
      r.Recovery->lastAt = now;
      r.Recovery->nextAt.reset();
    }
    appendLog(r, succeeded ? std::string("自动恢复成功") : fmt::format("自动恢复未完成: {}", detail), now);
  }, OnFailedWrite::keep);
}

// A succeeded record that has not been probed yet is in neither count, so the two may add up to
// less than the number of succeeded records.
RecordStore::ServingCounts RecordStore::countServing() const {
  ReaderLock lk(mu_);
  ServingCounts counts;
  for (const auto& [id, r] : records_) {
    if (r.Status != RecordStatus::succeeded || !r.Serving) continue;
    ++(r.Serving->ok ? counts.ok : counts.failing);
  }
  return counts;
}

// A status that no record has is absent from the map rather than zero, and a record whose status
// yields no value is left out.
std::map<RecordStatus, std::size_t> RecordStore::countByStatus() const {
  ReaderLock lk(mu_);
  std::map<RecordStatus, std::size_t> counts;
  for (const auto& [id, r] : records_) {
    if (auto status = r.Status.value()) ++counts[*status];
  }
  return counts;
}

// Writes all records, not just the changed one, while the caller holds mu_; readers wait for the
// disk meanwhile. Failed writes are timed too.
Status RecordStore::flushLocked() {
  const auto started = std::chrono::steady_clock::now();
  Status written = file_.write(records_);
  if (flushSeconds_ != nullptr) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    flushSeconds_->observe({}, took.count());
  }
  return written;
}

// Reads the file into the map and settles runs that the restart cut off. The file is rewritten
// only if an identity was repaired; the other changes stay in memory until the next flush, and a
// restart before that derives them again.
Status RecordStore::load() {
  WriterLock lk(mu_);
  auto items = file_.read();
  if (!items) return std::unexpected(items.error());
  bool identityRepaired = false;
  Time now = clock_.now();
  for (auto& r : *items) {
    // The call stands left of ||, or the first repaired record would make it skip the repair of
    // all later ones.
    identityRepaired = populateRecordIdentity(r, settings_.apiKey) || identityRepaired;
    // The recovery state is the service's own bookkeeping: one that cannot
    // be read, or that no recovery of this service could have left, is
    // dropped, and the record loads without it.
    std::string dropped = std::move(r.RecoveryUnreadable);
    // A moved-from string has no specified content, so it is emptied explicitly.
    r.RecoveryUnreadable.clear();
    if (dropped.empty() && r.Recovery) {
      if (auto problem = recoveryStateProblem(*r.Recovery, now)) dropped = std::move(*problem);
    }
    if (!dropped.empty()) {
      r.Recovery.reset();
      logLine(fmt::format("deployment {}: recovery state dropped: {}", r.ID, dropped));
    }
    // Tested ahead of isActive(), because an interrupted start becomes stopped, from where
    // beginStart() can take it up again, while other interrupted work becomes failed and goes
    // through beginRetry().
    if (r.Status == RecordStatus::starting) {
      leaveRunning(r, RecordStatus::stopped, "ZAX 重启中断了模型启动，模型文件已保留");
      r.FinishedAt = now;
    } else if (isActive(r.Status)) {
      r.Status = RecordStatus::failed;
      r.Stage = RecordStage::failed;
      r.Error = "ZAX 重启中断了部署，请重试";
      r.FinishedAt = now;
    }
    // The key is copied out first, since r is moved away in the same call. If two records carry
    // one id, the later one wins.
    std::string id = r.ID;
    records_.insert_or_assign(std::move(id), std::move(r));
  }
  if (identityRepaired) return flushLocked();
  return {};
}

// Flushes the records as they stand; nothing changes, so no observer is told.
Status RecordStore::rewrite() {
  WriterLock lk(mu_);
  return flushLocked();
}

// The one path by which a change reaches the file. Under rollBack a failed write restores the
// listed records and tells nobody; under keep the change stands in memory and observers hear of
// it, though the error is still returned. List every id that change() touches: one left out is
// neither restored nor announced.
Status RecordStore::commit(const std::vector<std::string>& ids, const std::function<void()>& change,
                           OnFailedWrite policy) {
  std::vector<std::pair<std::string, std::optional<DeploymentRecord>>> before;
  before.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = records_.find(id);
    // An empty old value marks an id that did not exist, which tells the rollback to erase it
    // instead of restoring it.
    before.emplace_back(id, it == records_.end() ? std::nullopt : std::optional<DeploymentRecord>(it->second));
  }
  change();
  Status written = flushLocked();
  if (!written && policy == OnFailedWrite::rollBack) {
    for (auto& [id, old] : before) {
      if (old) {
        // Covers both cases: it overwrites a record that was changed and puts back one that
        // change() erased.
        records_.insert_or_assign(id, std::move(*old));
      } else {
        records_.erase(id);
      }
    }
  } else {
    for (const auto& [id, old] : before) {
      auto it = records_.find(id);
      // The owner comes from the record as it is now, or from the old copy if change() erased it,
      // so an erase is still announced to the right user.
      changedLocked(id, it != records_.end() ? it->second.UserID : old ? old->UserID : std::string());
    }
  }
  return written;
}

// Another user's record gives null just like a missing one, so callers answer both alike and do
// not reveal that the id exists. The pointer holds only while mu_ is held.
DeploymentRecord* RecordStore::ownedLocked(const std::string& id, const std::string& user) {
  auto it = records_.find(id);
  return it != records_.end() && it->second.UserID == user ? &it->second : nullptr;
}

const DeploymentRecord* RecordStore::ownedLocked(const std::string& id, const std::string& user) const {
  auto it = records_.find(id);
  return it != records_.end() && it->second.UserID == user ? &it->second : nullptr;
}

// Looks up by id alone, with no owner check; find() is the form for a user's request.
std::optional<DeploymentRecord> RecordStore::get(const std::string& id) const {
  ReaderLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return cloneRecord(it->second);
}

std::optional<DeploymentRecord> RecordStore::find(const std::string& id, const std::string& user) const {
  ReaderLock lk(mu_);
  const DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::nullopt;
  return cloneRecord(*r);
}

std::vector<DeploymentRecord> RecordStore::list(const std::string& user) const {
  ReaderLock lk(mu_);
  std::vector<DeploymentRecord> out;
  for (const auto& [id, r] : records_) {
    if (r.UserID == user) out.push_back(cloneRecord(r));
  }
  return out;
}

std::vector<DeploymentRecord> RecordStore::all() const {
  ReaderLock lk(mu_);
  std::vector<DeploymentRecord> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) out.push_back(cloneRecord(r));
  return out;
}

bool RecordStore::owns(const std::string& id, const std::string& user) const {
  ReaderLock lk(mu_);
  return ownedLocked(id, user) != nullptr;
}

std::size_t RecordStore::size() const {
  ReaderLock lk(mu_);
  return records_.size();
}

// The shared lock is held throughout, so the text shows one consistent state of all records.
std::string RecordStore::encode() const {
  ReaderLock lk(mu_);
  return encodeRecordFile(records_);
}

// Goes through commit(), so the file is written and the observer told as for any change; records
// with the same ids are replaced.
Status RecordStore::TEST_put(const std::vector<DeploymentRecord>& records) {
  WriterLock lk(mu_);
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.ID);
  return commit(ids, [&]() REQUIRES(mu_) {
    for (const auto& r : records) records_.insert_or_assign(r.ID, r);
  });
}

namespace {


// What forbids stopping r, or nullopt. A stopped record may be stopped again:
// nothing changes.
std::optional<std::string_view> stopForbidden(const DeploymentRecord& r) {
  if (r.Status != RecordStatus::succeeded && r.Status != RecordStatus::stopped) return "只有已启动的 AI 模型可以暂停";
  return std::nullopt;
}

// What forbids starting r, or nullopt.
std::optional<std::string_view> startForbidden(const DeploymentRecord& r, const WorkerCheck& workerEnding) {
  // The callback runs with mu_ held, here and in create() and beginRetry(), so it must not call a
  // method that takes mu_.
  if (r.Status != RecordStatus::stopped) return "只有已暂停的 AI 模型可以启动";
  if (!r.CleanupPendingSerialNumbers.empty()) return "模型正在等待清理，请完成删除后重新部署";
  if (workerEnding(r.ID)) return "上一次启动正在结束，请稍后重试";
  return std::nullopt;
}

}  // namespace

// Starts a deployment for a user's set of devices, reusing the id of a finished one on the same
// devices so that records do not pile up. The checks and the new record share one hold of the
// lock; two equal requests at once cannot both pass.
Outcome<DeploymentRecord> RecordStore::create(const std::string& user, const std::vector<Device>& devices,
                                              const std::vector<std::string>& serials, std::int64_t concurrency,
                                              std::int64_t contextLength, const deployRequest& req,
                                              const WorkerCheck& workerEnding) {
  WriterLock lk(mu_);
  for (const auto& [id, r] : records_) {
    if (r.UserID == user && isActive(r.Status) && sameSerials(r.SerialNumbers, serials)) {
      // The text is empty on purpose of the form: the id of the active run is the answer, and the
      // caller can point to it.
      return std::unexpected(Refusal{Refusal::conflict, {}, id});
    }
  }
  std::string reuse;
  for (const auto& [id, r] : records_) {
    if (r.UserID != user || !sameSerials(r.SerialNumbers, serials)) continue;
    // Checked before the status, since reusing the record would lose the list of devices that
    // still hold model files.
    if (!r.CleanupPendingSerialNumbers.empty()) {
      return std::unexpected(conflict("该双机部署仍有待清理的模型文件，请先重试删除"));
    }
    if (isTerminal(r.Status)) {
      // A record can be finished while its worker is still winding down; reusing the id now would
      // let the old worker report into the new run.
      if (workerEnding(id)) return std::unexpected(conflict("上一次部署正在结束，请稍后重试"));
      reuse = id;
      break;
    }
  }
  if (reuse.empty()) {
    auto id = randomID();
    if (!id) return std::unexpected(Refusal{Refusal::failed, id.error().text(), {}});
    reuse = *id;
  }
  const Time now = clock_.now();
  auto st = commit({reuse}, [&]() REQUIRES(mu_) {
    // For a new id this inserts an empty record; commit() noted the id as absent, so a rollback
    // takes it out again.
    DeploymentRecord& r = records_[reuse];
    r.ID = reuse;
    resetRecord(r, devices, serials, concurrency, contextLength, req, user, now, settings_);
  });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return cloneRecord(records_.at(reuse));
}

// The new name holds in memory and is returned even if the file could not be written.
std::optional<DeploymentRecord> RecordStore::rename(const std::string& id, const std::string& user,
                                                    const std::string& deviceName) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::nullopt;
  (void)commit({id}, [&] { r->DeviceName = deviceName; }, OnFailedWrite::keep);
  return cloneRecord(*r);
}

// Marks the record only. The worker finds out because snapshotForWorker() gives it nothing for a
// canceled record, and failRun() and stopAfterFailedStart() leave that status alone. A record that
// is not active keeps its status and just loses its recovery state.
std::optional<DeploymentRecord> RecordStore::cancel(const std::string& id, const std::string& user) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::nullopt;
  if (isActive(r->Status)) {
    const Time now = clock_.now();
    (void)commit({id}, [&] {
      r->Status = RecordStatus::canceled;
      r->Stage = RecordStage::canceled;
      r->Message = "部署已中止";
      r->FinishedAt = now;
      r->Recovery.reset();
      appendLog(*r, r->Message, now);
    }, OnFailedWrite::keep);
  } else if (r->Recovery) {
    (void)commit({id}, [&] { r->Recovery.reset(); }, OnFailedWrite::keep);
  }
  return cloneRecord(*r);
}

// Makes the test of stop() without changing anything. The answer can be outdated once the lock is
// released, so stop() tests again.
Outcome<DeploymentRecord> RecordStore::checkStop(const std::string& id, const std::string& user) const {
  ReaderLock lk(mu_);
  const DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  if (auto forbidden = stopForbidden(*r)) return std::unexpected(conflict(*forbidden));
  return cloneRecord(*r);
}

Outcome<DeploymentRecord> RecordStore::stop(const std::string& id, const std::string& user, Actor actor) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  if (auto forbidden = stopForbidden(*r)) return std::unexpected(conflict(*forbidden));
  // Stopping twice succeeds without a second log entry, a file write or a new finish time.
  if (r->Status == RecordStatus::stopped) return cloneRecord(*r);
  const Time now = clock_.now();
  auto st = commit({id}, [&] {
    leaveRunning(*r, RecordStatus::stopped, "AI 模型已停止，模型文件已保留");
    r->Error.clear();
    endRun(*r, now);
    // A stop that is part of an automatic recovery keeps the state, or its count of attempts would
    // start over each time.
    if (actor == Actor::user) r->Recovery.reset();
    appendLog(*r, r->Message, now);
  });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return cloneRecord(records_.at(id));
}

Outcome<DeploymentRecord> RecordStore::beginStart(const std::string& id, const std::string& user,
                                                  const deployRequest& req, const WorkerCheck& workerEnding,
                                                  Actor actor) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  // The precise reason is checkStart()'s to give; a refusal at this point is answered as a state
  // that changed since.
  if (startForbidden(*r, workerEnding)) return std::unexpected(conflict("部署状态已变化，请刷新后重试"));
  const Time now = clock_.now();
  auto st = commit({id}, [&] {
    r->Status = RecordStatus::starting;
    r->Stage = RecordStage::starting;
    r->Message = "正在启动 AI 模型";
    r->Progress = kRankStartProgress;
    r->PhaseProgress = 0;
    r->Accessible = false;
    r->Error.clear();
    r->MemoryUsageBytes = 0;
    // Each start is a run of its own: the finish time and elapsed seconds are cleared, and
    // endRun() later measures from here.
    r->StartedAt = now;
    r->FinishedAt = Time();
    r->ElapsedSeconds = 0;
    r->StopExisting = req.StopExisting;
    r->StopProtected = req.StopProtected;
    r->ProtectedProcessIDs = unique(req.ProtectedProcessIDs);
    // The result is ignored because commit() writes the file in any case.
    populateRecordIdentity(*r, settings_.apiKey);
    if (actor == Actor::user) r->Recovery.reset();
    appendLog(*r, r->Message, now);
  });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return cloneRecord(records_.at(id));
}

Outcome<DeploymentRecord> RecordStore::checkStart(const std::string& id, const std::string& user,
                                                  const WorkerCheck& workerEnding) const {
  ReaderLock lk(mu_);
  const DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  // A model already running or starting is no error: the record comes back as it is, and the
  // caller must look at its status before going on to beginStart().
  if (r->Status == RecordStatus::succeeded || r->Status == RecordStatus::starting) return cloneRecord(*r);
  if (auto forbidden = startForbidden(*r, workerEnding)) return std::unexpected(conflict(*forbidden));
  return cloneRecord(*r);
}

// Puts a failed or canceled deployment back in the queue under the same id. Its log is kept and
// gains an entry, and a new run time begins.
Outcome<DeploymentRecord> RecordStore::beginRetry(const std::string& id, const std::string& user,
                                                  const WorkerCheck& workerEnding) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  if (r->Status != RecordStatus::failed && r->Status != RecordStatus::canceled) {
    return std::unexpected(conflict("只有失败或取消的部署才能重试"));
  }
  if (!r->CleanupPendingSerialNumbers.empty()) return std::unexpected(conflict("模型文件正在等待清理，无法重试部署"));
  // After a cancel the old worker may still be ending; two workers on one record would overwrite
  // each other's reports.
  if (workerEnding(id)) return std::unexpected(conflict("上一次部署正在结束，请稍后重试"));
  const Time now = clock_.now();
  auto st = commit({id}, [&] {
    r->Status = RecordStatus::queued;
    r->Stage = RecordStage::queued;
    r->Message = "等待重试";
    r->Error.clear();
    r->StartedAt = now;
    r->FinishedAt = Time();
    r->Progress = 0;
    r->PhaseProgress = 0;
    r->Recovery.reset();
    appendLog(*r, "用户请求重试部署", now);
  });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return cloneRecord(records_.at(id));
}

Outcome<DeletionStart> RecordStore::beginDeletion(const std::string& id, const std::string& user) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  // Taken before the commit below changes them: the caller learns what the record was doing when
  // deletion began. A record that is not active is left unchanged.
  DeletionStart began{r->Status, r->Stage};
  if (isActive(r->Status)) {
    const Time now = clock_.now();
    auto st = commit({id}, [&] {
      leaveRunning(*r, RecordStatus::canceled, "部署已中止，正在清理模型文件");
      endRun(*r, now);
      appendLog(*r, r->Message, now);
    });
    if (!st) return std::unexpected(writeFailed(st.error()));
  }
  return began;
}

// Settles which devices still need their model files removed and returns them. The targets
// callback runs with mu_ held.
Outcome<std::vector<std::string>> RecordStore::planCleanup(
    const std::string& id, const std::string& user,
    const std::function<std::vector<std::string>(const DeploymentRecord&)>& targets) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  auto st = commit({id}, [&] {
    if (r->Status == RecordStatus::canceled) leaveRunning(*r, RecordStatus::stopped, "部署已中止，正在清理模型文件");
    // A list left by an earlier attempt is kept, so a repeated deletion resumes. With two devices,
    // one cleaned and one failed, the next call returns just the failed one.
    if (r->CleanupPendingSerialNumbers.empty()) r->CleanupPendingSerialNumbers = targets(*r);
    // With nothing to clean, no message is logged and erase() can follow at once.
    if (!r->CleanupPendingSerialNumbers.empty()) {
      r->Message = "正在删除两台Obrin上的模型文件";
      appendLog(*r, r->Message, clock_.now());
    }
  });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return records_.at(id).CleanupPendingSerialNumbers;
}

// The serial stays in the pending list, which keeps erase(), beginRetry() and a start refused
// until a repeated deletion has cleaned it.
void RecordStore::markCleanupFailed(const std::string& id, const std::string& user, const std::string& serial,
                                    const std::string& errorText) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return;
  (void)commit({id}, [&] {
    leaveRunning(*r, RecordStatus::stopped, "模型文件清理未完成，请重试删除");
    r->Error = publicServiceText("清理Obrin " + serial + " 失败: " + errorText);
    appendLog(*r, r->Message + "：" + errorText, clock_.now());
  }, OnFailedWrite::keep);
}

Outcome<void> RecordStore::markCleaned(const std::string& id, const std::string& user, const std::string& serial) {
  WriterLock lk(mu_);
  DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  auto st = commit({id}, [&] {
    // Removing the last serial is what lets erase() go through. A serial not in the list removes
    // nothing, but the log entry is still added.
    std::erase(r->CleanupPendingSerialNumbers, serial);
    appendLog(*r, "已清理Obrin " + serial + " 上的模型文件", clock_.now());
  });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return {};
}

Outcome<void> RecordStore::erase(const std::string& id, const std::string& user) {
  WriterLock lk(mu_);
  const DeploymentRecord* r = ownedLocked(id, user);
  if (r == nullptr) return std::unexpected(missingRecord());
  if (!r->CleanupPendingSerialNumbers.empty()) return std::unexpected(conflict("模型文件仍在清理，请重试删除"));
  // The record is gone after this, so r must not be used below.
  auto st = commit({id}, [&]() REQUIRES(mu_) { records_.erase(id); });
  if (!st) return std::unexpected(writeFailed(st.error()));
  return {};
}

std::optional<DeploymentRecord> RecordStore::snapshotForWorker(const std::string& id,
                                                               std::optional<RecordStatus> required) const {
  ReaderLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  // With a required status the record must have exactly that one; without it, anything but
  // canceled will do.
  if (required ? it->second.Status != *required : it->second.Status == RecordStatus::canceled) {
    return std::nullopt;
  }
  return cloneRecord(it->second);
}

void RecordStore::reportProgress(const std::string& id, const ProgressReport& report) {
  WriterLock lk(mu_);
  reportLocked(id, report, std::nullopt);
}

void RecordStore::beginDeploying(const std::string& id, const ProgressReport& report) {
  WriterLock lk(mu_);
  reportLocked(id, report, RecordStatus::deploying);
}

void RecordStore::reportLocked(const std::string& id, const ProgressReport& report,
                               std::optional<RecordStatus> status) {
  auto it = records_.find(id);
  // A late report from a worker must not reopen a finished run.
  if (it == records_.end() || isTerminal(it->second.Status)) return;
  DeploymentRecord& r = it->second;
  const Time now = clock_.now();
  (void)commit({id}, [&] {
    const std::int64_t before = r.Progress;
    if (status) r.Status = *status;
    applyProgress(r, report);
    // Progress never moves back within a run and stops at 100: after 60, a report of 40 leaves 60,
    // and one of 130 gives 100.
    r.Progress = std::min<std::int64_t>(std::max(r.Progress, before), 100);
    r.ElapsedSeconds = secondsBetween(r.StartedAt, now);
    appendLog(r, r.Message, now);
  }, OnFailedWrite::keep);
}

void RecordStore::failRun(const std::string& id, std::string_view error) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  // An error that arrives after a cancel does not turn the record into a failed one.
  if (it == records_.end() || it->second.Status == RecordStatus::canceled) return;
  DeploymentRecord& r = it->second;
  const Time now = clock_.now();
  (void)commit({id}, [&] {
    r.Status = RecordStatus::failed;
    r.Stage = RecordStage::failed;
    r.Message = "部署失败";
    r.Error = publicServiceText(error);
    r.APIURL.clear();
    endRun(r, now);
    appendLog(r, r.Message, now);
    if (!error.empty()) appendLog(r, error, now);
  }, OnFailedWrite::keep);
}

// Works in three steps: copy the record under the shared lock, write the agent config with no lock
// held, then lock again and mark the run succeeded. The config writer thus does not hold up other
// users of the store.
void RecordStore::completeRecord(const std::string& id, std::string_view apiURL) {
  DeploymentRecord copy;
  {
    ReaderLock lk(mu_);
    if (auto it = records_.find(id); it != records_.end()) copy = cloneRecord(it->second);
  }
  // The stored record has no address for this run yet, so the copy handed to the config writer is
  // given it here.
  copy.APIURL = std::string(apiURL);
  Status written = agentConfig_ ? agentConfig_(copy) : Status(std::unexpected(Error("no agent config writer")));

  WriterLock lk(mu_);
  auto it = records_.find(id);
  // Looked up and tested again, since the record may have been canceled or erased while no lock
  // was held.
  if (it == records_.end() || isTerminal(it->second.Status)) return;
  DeploymentRecord& r = it->second;
  const Time now = clock_.now();
  (void)commit({id}, [&] {
    r.Status = RecordStatus::succeeded;
    r.Stage = RecordStage::ready;
    r.Message = "双机部署成功";
    r.Progress = 100;
    r.PhaseProgress = 100;
    r.APIURL = std::string(apiURL);
    r.Accessible = true;
    r.PiAgentConfigPath = std::string(kPiAgentConfigPath);
    // A failed config write does not fail the deployment; it shows in this flag and in an extra
    // log entry.
    r.PiAgentConfigReady = written.has_value();
    endRun(r, now);
    appendLog(r, "双机部署成功", now);
    if (!written) appendLog(r, "Pi Agent 配置生成失败: " + written.error().text(), now);
  }, OnFailedWrite::keep);
}

// Unlike failRun(), this ends in stopped: the model files are still in place, so the user can
// start again without deploying anew.
void RecordStore::stopAfterFailedStart(const std::string& id, std::string_view detail) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.Status == RecordStatus::canceled) return;
  DeploymentRecord& r = it->second;
  const Time now = clock_.now();
  (void)commit({id}, [&] {
    leaveRunning(r, RecordStatus::stopped, "AI 模型启动失败，模型文件已保留");
    r.Error = publicServiceText(detail);
    endRun(r, now);
    appendLog(r, r.Message, now);
    appendLog(r, detail, now);
  }, OnFailedWrite::keep);
}

Status RecordStore::addServiceDevice(const std::string& id, std::string_view serial) {
  WriterLock lk(mu_);
  auto it = records_.find(id);
  // A missing record and a finished one both answer as canceled, which tells the worker to give up
  // the run.
  if (it == records_.end()) return std::unexpected(Error::canceled());
  DeploymentRecord& r = it->second;
  if (isTerminal(r.Status)) return std::unexpected(Error::canceled());
  for (const auto& s : r.ServiceSerialNumbers) {
    // Already listed, so a repeated call succeeds without writing the file.
    if (s == serial) return {};
  }
  return commit({id}, [&] { r.ServiceSerialNumbers.emplace_back(serial); });
}

}  // namespace vz
