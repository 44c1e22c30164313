// The record table and its file. Every record change happens under the
// store's write lock and is followed by a full rewrite of "deployments.json"
// while the lock is still held, so the file always holds a state the table
// held. The file is replaced atomically and forced to disk, so a crash or a
// power loss leaves either the old file or the new one.
//
// The store owns the records' state machine. Each named transition checks
// its precondition under the lock, changes the record, writes the file and,
// when the write fails, takes the change back (rename, cancel and the
// workers' reports and endings keep the change in memory instead; it is
// written with the next successful write). The lock and the table are
// private: callers get copies of records, never the records themselves.
//
// Every transition changes the table through one private commit, which
// names the records it changes, so that a failed write can take them back.
// Two things change the table without it: load, which
// fills it before the store is shared and writes only when an identity was
// repaired, and a serving probe that is no turn, which changes the
// in-memory Serving alone (noteServing).
//
// Lock order: the start lock (held by API handlers) before this store's
// lock; this lock is never held across a Host call or a wait, since no
// operation below makes one while holding it. The one call out under the
// lock is a WorkerCheck, which may take only the worker registry's lock.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "records/deployment_record.h"
#include "records/record_file.h"

namespace vz {

// The text of a refusal for a record that is missing or another user's.
inline constexpr std::string_view kDeploymentNotFound = "deployment not found";

// Why a transition did not happen.
struct Refusal {
  enum Kind {
    missing,   // no such record, or not the caller's (text kDeploymentNotFound)
    conflict,  // the record's state forbids the change; text says why
    failed,    // the file could not be written (the change was taken back)
  };
  Kind kind = missing;
  std::string text;
  // create(): the deployment already running on the same pair.
  std::string runningID;
};

template <class T>
using Outcome = std::expected<T, Refusal>;

// Whether a worker of the record is still ending. Called under the record
// lock: it may take the worker registry's lock and nothing else.
using WorkerCheck = std::function<bool(const std::string& id)>;

// Who asks for a stop or a start: the user, whose action forgets the
// record's automatic recovery state (its count and its backoff), or the
// automatic recovery itself, which keeps it.
enum class Actor { user, recovery };

// What a deletion remembers of the record as it began.
struct DeletionStart {
  StatusWord status;
  StageWord stage;
};

class RecordStore {
 public:
  // Writes the coding-agent configuration for a succeeded record; run
  // without any lock held.
  using AgentConfigWriter = std::function<Status(const DeploymentRecord&)>;

  // Told of every change to a stored record, with its id and its owner's
  // user ID, once the change is in the table (a record that was erased is
  // no longer there). Called under the record lock: it must not block and
  // must not call back into the store.
  using ChangeObserver = std::function<void(const std::string& id, const std::string& user)>;

  RecordStore(std::string dataPath, Clock& clock, RecordSettings settings = {});

  const std::string& dataPath() const { return dataPath_; }
  const RecordSettings& settings() const { return settings_; }
  void setAgentConfigWriter(AgentConfigWriter writer) { agentConfig_ = std::move(writer); }
  // Set before the store is shared with other threads.
  void setChangeObserver(ChangeObserver observer) { observer_ = std::move(observer); }
  // Told, on the same terms, of a change to what a read answers that is
  // kept in memory only and is no stored change: a serving probe that is no
  // turn (a turn is a stored change, told to the ChangeObserver). Set before
  // the store is shared with other threads.
  void setServingObserver(ChangeObserver observer) { servingObserver_ = std::move(observer); }
  // Times every rewrite of the file from now on:
  // velkar_zax_record_file_flush_seconds.
  void setMetrics(metrics::Registry& registry);

  // Reads the record file at start-up and repairs interrupted records. A
  // missing file is an empty table. The file must hold exactly one JSON
  // array with nothing but white space around it. A file that cannot be
  // read or parsed, or holds anything else, is an error naming the file, and
  // the file is left as it is. Writes the file
  // only when a record's identity was repaired.
  Status load() EXCLUDES(mu_);

  // Rewrites the file from the table as it is (what was loaded, written
  // back; Close()).
  Status rewrite() EXCLUDES(mu_);

  // --- Queries: copies for use outside the lock ------------------------------

  std::optional<DeploymentRecord> get(const std::string& id) const EXCLUDES(mu_);
  // The record when it is the user's.
  std::optional<DeploymentRecord> find(const std::string& id, const std::string& user) const EXCLUDES(mu_);
  // The user's records, in the order of their ids.
  std::vector<DeploymentRecord> list(const std::string& user) const EXCLUDES(mu_);
  // Every record, in the order of their ids.
  std::vector<DeploymentRecord> all() const EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);
  // Whether the record exists and is the user's.
  bool owns(const std::string& id, const std::string& user) const EXCLUDES(mu_);
  // How many records have each status (only statuses that some record has;
  // a word outside the vocabulary counts for none).
  std::map<RecordStatus, std::size_t> countByStatus() const EXCLUDES(mu_);
  // The record file's content for the table as it is now.
  std::string encode() const EXCLUDES(mu_);

  // --- The API's transitions ---------------------------------------------------

  // A new run on the ordered pair: refused while one of the user's records
  // on the pair is active (runningID names it), while one has files waiting
  // to be cleaned, or while the worker of the terminal record it would
  // reuse is still ending. Otherwise that record, or a new one, is reset for
  // the run and queued.
  Outcome<DeploymentRecord> create(const std::string& user, const std::vector<Device>& devices,
                                   const std::vector<std::string>& serials, std::int64_t concurrency,
                                   std::int64_t contextLength, const deployRequest& req,
                                   const WorkerCheck& workerEnding) EXCLUDES(mu_);
  // Sets the device name. A failed write keeps the name in memory.
  std::optional<DeploymentRecord> rename(const std::string& id, const std::string& user,
                                         const std::string& deviceName) EXCLUDES(mu_);
  // Marks an active record canceled (a failed write keeps the mark); any
  // other record is left as it is, apart from its recovery state, which a
  // cancel forgets. The record as it is now.
  std::optional<DeploymentRecord> cancel(const std::string& id, const std::string& user) EXCLUDES(mu_);
  // Marks a succeeded record stopped, once its services were stopped. A
  // stopped record is answered as it is, unchanged; any other is refused
  // ("只有已启动的 AI 模型可以暂停").
  Outcome<DeploymentRecord> stop(const std::string& id, const std::string& user, Actor actor = Actor::user)
      EXCLUDES(mu_);
  // stop's precondition alone, before the services are stopped: the record
  // as it is, or the refusal stop would give. Changes nothing.
  Outcome<DeploymentRecord> checkStop(const std::string& id, const std::string& user) const EXCLUDES(mu_);
  // Moves a stopped record with nothing to clean and no ending worker to
  // "starting", with the options of the start request. Any other record is
  // refused with "部署状态已变化，请刷新后重试": the caller checked it first
  // (checkStart), so its state changed since.
  Outcome<DeploymentRecord> beginStart(const std::string& id, const std::string& user, const deployRequest& req,
                                       const WorkerCheck& workerEnding, Actor actor = Actor::user) EXCLUDES(mu_);
  // beginStart's precondition alone, before the devices are asked: the
  // record as it is, or the refusal: not stopped ("只有已暂停的 AI 模型可以启动"),
  // files waiting to be cleaned ("模型正在等待清理，请完成删除后重新部署"), or a
  // worker still ending ("上一次启动正在结束，请稍后重试"). A succeeded or starting
  // record is no refusal: it is started already. Changes nothing.
  Outcome<DeploymentRecord> checkStart(const std::string& id, const std::string& user,
                                       const WorkerCheck& workerEnding) const EXCLUDES(mu_);
  // Queues a failed or canceled record again (and forgets its recovery
  // state).
  Outcome<DeploymentRecord> beginRetry(const std::string& id, const std::string& user,
                                       const WorkerCheck& workerEnding) EXCLUDES(mu_);

  // Deletion, step by step. beginDeletion marks an active record canceled
  // and tells the status and stage it had. planCleanup turns a canceled
  // record stopped and records the devices to clean (targets chooses them
  // when none are recorded yet); it answers them. markCleanupFailed records
  // a device that could not be cleaned (a failed write keeps it in memory);
  // markCleaned takes one off the list; erase forgets a record with nothing
  // left to clean.
  Outcome<DeletionStart> beginDeletion(const std::string& id, const std::string& user) EXCLUDES(mu_);
  Outcome<std::vector<std::string>> planCleanup(
      const std::string& id, const std::string& user,
      const std::function<std::vector<std::string>(const DeploymentRecord&)>& targets) EXCLUDES(mu_);
  void markCleanupFailed(const std::string& id, const std::string& user, const std::string& serial,
                         const std::string& errorText) EXCLUDES(mu_);
  Outcome<void> markCleaned(const std::string& id, const std::string& user, const std::string& serial)
      EXCLUDES(mu_);
  Outcome<void> erase(const std::string& id, const std::string& user) EXCLUDES(mu_);

  // --- The workers' transitions ------------------------------------------------

  // The record a worker begins with: present and not "canceled" (no
  // required status), or with exactly the required status.
  std::optional<DeploymentRecord> snapshotForWorker(const std::string& id, std::optional<RecordStatus> required) const
      EXCLUDES(mu_);

  // A worker's progress report, copied into the record (applyProgress).
  // Dropped for a missing or terminal record. Progress never falls and
  // never exceeds 100; the elapsed time and the log follow; the file is
  // rewritten (a failed write keeps the report in memory).
  void reportProgress(const std::string& id, const ProgressReport& report) EXCLUDES(mu_);
  // The deployment worker's first report: as reportProgress, and the record
  // becomes "deploying".
  void beginDeploying(const std::string& id, const ProgressReport& report) EXCLUDES(mu_);

  // Ends a run with a failure: "failed", with error (in public words) as
  // the record's error and both in the log after "部署失败". A record the
  // user cancelled stays canceled.
  void failRun(const std::string& id, std::string_view error) EXCLUDES(mu_);

  // Ends a run with success: writes the coding-agent configuration outside
  // the lock, then marks the record succeeded unless it became terminal in
  // the meantime.
  void completeRecord(const std::string& id, std::string_view apiURL) EXCLUDES(mu_);

  // Ends a failed restart: the record goes back to "stopped" with the
  // detail as its error (a cancelled or missing one is left alone).
  void stopAfterFailedStart(const std::string& id, std::string_view detail) EXCLUDES(mu_);

  // Adds serial to the record's ServiceSerialNumbers before a deploy is
  // sent there. Refused with the cancellation error for a missing or ended
  // record; a failed write takes the serial back.
  Status addServiceDevice(const std::string& id, std::string_view serial) EXCLUDES(mu_);

  // The serving watchdog's probe of a succeeded deployment, kept in memory
  // as the record's Serving. When the outcome turns (a failure after an
  // answer or as the first probe, or an answer after a failure), a log line
  // says so and the file is written, through commit; other probes change
  // Serving alone, with no write, and are told to the serving observer
  // instead of the ChangeObserver. Ignored for a record that is gone or no
  // longer succeeded. True when a log line was added.
  bool noteServing(const std::string& id, const ServingCheck& check) EXCLUDES(mu_);
  // Succeeded deployments whose last probe answered, and whose last failed.
  struct ServingCounts {
    std::size_t ok = 0;
    std::size_t failing = 0;
  };
  ServingCounts countServing() const EXCLUDES(mu_);

  // --- The automatic recovery's transitions ----------------------------------
  // Each is stamped by the store's clock and keeps the record's recovery
  // state within recoveryStateProblem's bounds, so that the file never holds
  // a state its reader drops.

  // A recovery begins: the state counts `attempt` recoveries, the last one
  // now, and the log says that `failedProbes` probes in a row failed.
  // Refused for a record that is missing, not succeeded, or has files
  // waiting to be cleaned, and for an attempt outside 1 to
  // kMostRecoveryAttempts. A failed write takes the change back, so that a
  // recovery whose beginning is not recorded never touches the pair.
  Outcome<void> beginRecovery(const std::string& id, std::int64_t attempt, int failedProbes) EXCLUDES(mu_);
  // The next recovery waits until `until` (shown as nextAt). Ignored unless
  // the record has a recovery state that is not given up and until lies
  // between its lastAt and kLongestRecoveryWait from now. A failed write
  // keeps the change in memory.
  void recoveryWaits(const std::string& id, const Time& until) EXCLUDES(mu_);
  // The service gives the record up after `attempts` recoveries within a
  // day, until the user acts on it. A failed write keeps the change.
  void recoveryGaveUp(const std::string& id, std::int64_t attempts) EXCLUDES(mu_);
  // A recovery ended. Unless the user ended it (byUser), the next wait
  // counts from now. The log says how it ended (detail: why it did not
  // succeed). A failed write keeps the change.
  void endRecovery(const std::string& id, bool succeeded, std::string_view detail, bool byUser) EXCLUDES(mu_);

  // --- For tests only ---------------------------------------------------------

  // Inserts or replaces these records as they are, whatever their state,
  // and writes the file; a failed write takes them back. Test fixtures,
  // benchmarks and test tools set up tables with it; the service never
  // calls it, since it passes by every transition's precondition.
  Status TEST_put(const std::vector<DeploymentRecord>& records) EXCLUDES(mu_);
  Status TEST_put(const DeploymentRecord& record) EXCLUDES(mu_) {
    return TEST_put(std::vector<DeploymentRecord>{record});
  }

 private:
  enum class OnFailedWrite { rollBack, keep };

  // The one way a transition changes the table: runs change (which may add,
  // change or remove the records named by ids, and nothing else), rewrites
  // the file, and when the write fails restores those records as they were
  // (policy rollBack) or keeps the change in memory (keep). The write's
  // error either way.
  Status commit(const std::vector<std::string>& ids, const std::function<void()>& change,
                OnFailedWrite policy = OnFailedWrite::rollBack) REQUIRES(mu_);

  // The record when it is the user's, else null.
  DeploymentRecord* ownedLocked(const std::string& id, const std::string& user) REQUIRES(mu_);
  const DeploymentRecord* ownedLocked(const std::string& id, const std::string& user) const REQUIRES_SHARED(mu_);

  // Tells the observer that the record id (of user) changed.
  void changedLocked(const std::string& id, const std::string& user) REQUIRES(mu_);
  // Rewrites the file from the table, and times it.
  Status flushLocked() REQUIRES(mu_);
  // reportProgress, and the status when one is given.
  void reportLocked(const std::string& id, const ProgressReport& report, std::optional<RecordStatus> status)
      REQUIRES(mu_);

  const std::string dataPath_;
  Clock& clock_;
  const RecordSettings settings_;
  AgentConfigWriter agentConfig_;
  ChangeObserver observer_;
  ChangeObserver servingObserver_;
  metrics::Family* flushSeconds_ = nullptr;
  mutable SharedMutex mu_;
  RecordTable records_ GUARDED_BY(mu_);
  // Written under the write lock only.
  RecordFile file_ GUARDED_BY(mu_);
};

}  // namespace vz
