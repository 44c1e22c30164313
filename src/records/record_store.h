// The record table and its file. Every record change happens under the
// store's write lock and is followed by a full rewrite of "deployments.json"
// while the lock is still held, so the file always holds a state the table
// held. The file is replaced atomically and forced to disk, so a crash or a
// power loss leaves either the old file or the new one.
//
// The file's text is kept per record. A worker's progress report changes one
// record, so its rewrite encodes that record alone and reuses the text of the
// others; any write() through the generic entry point, or a load, makes the
// next rewrite encode every record again.
//
// Lock order: the start lock (held by API handlers) before this store's
// lock; this lock is never held across a Host call or a wait. Code that runs
// under it says so to clang's analysis: a lambda given to write() is
// annotated REQUIRES(store.mutex()), and functions that call the Host are
// EXCLUDES(store.mutex()), so a Host call under the lock does not compile.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "records/deployment_record.h"

namespace vz {

class RecordStore {
 public:
  // The tables the lock guards.
  struct Tables {
    std::map<std::string, DeploymentRecord> records;
    std::map<std::string, CancelFunc> cancelFuncs;
    std::map<std::string, SignalPtr> workerDone;
  };

  // Writes the coding-agent configuration for a succeeded record; run
  // without any lock held.
  using AgentConfigWriter = std::function<Status(const DeploymentRecord&)>;

  RecordStore(std::string dataPath, Clock& clock);

  const std::string& dataPath() const { return dataPath_; }
  Clock& clock() { return clock_; }
  void setAgentConfigWriter(AgentConfigWriter writer) { agentConfig_ = std::move(writer); }

  // Reads the record file at start-up and repairs interrupted records. A
  // missing file is an empty table. The file must hold exactly one JSON
  // array with nothing but white space around it. A file that cannot be
  // read or parsed, or holds anything else, is an error naming the file, and
  // the file is left as it is. Writes the file
  // only when a record's identity was repaired.
  Status load() EXCLUDES(mu_);

  // The record lock, for the annotations of code that runs under it.
  SharedMutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }

  // Runs fn on the tables under the write (or read) lock. A lambda that
  // calls a ...Locked function is annotated REQUIRES(store.mutex()) (for
  // read(), REQUIRES_SHARED).
  template <class F>
  decltype(auto) write(F&& fn) EXCLUDES(mu_) {
    WriterLock lk(mu_);
    // fn may change any record, and may change one again after flushing.
    struct Stale {
      RecordStore& s;
      ~Stale() { s.piecesCurrent_ = false; }
    } stale{*this};
    piecesCurrent_ = false;
    return callHoldingLock(std::forward<F>(fn), tables_);
  }
  template <class F>
  decltype(auto) read(F&& fn) const EXCLUDES(mu_) {
    ReaderLock lk(mu_);
    return callHoldingLock(std::forward<F>(fn), static_cast<const Tables&>(tables_));
  }

  // Rewrites the record file from the table. REQUIRES: the write lock held
  // (inside write()).
  Status flushLocked(const Tables& t) REQUIRES(mu_);

  // A copy of the record for use outside the lock.
  std::optional<DeploymentRecord> get(const std::string& id) const EXCLUDES(mu_);

  // Worker bookkeeping. registerWorkerLocked makes the completion signal of
  // a worker about to start (REQUIRES: write lock); completeWorker is the
  // worker's very last act: removes the entry if it is still this worker's,
  // and closes the signal.
  SignalPtr registerWorkerLocked(Tables& t, const std::string& id) REQUIRES(mu_);
  void completeWorker(const std::string& id, const SignalPtr& done) EXCLUDES(mu_);

  // A worker's progress. Dropped for a missing or terminal record. Progress
  // never falls and never exceeds 100; the elapsed time and the log follow;
  // the file is rewritten (a write error is ignored). The change runs under
  // the lock: it must not block or call back into the store.
  void updateRecord(const std::string& id, const std::function<void(DeploymentRecord&)>& change) EXCLUDES(mu_);

  // Ends a run with a failure. A record the user cancelled stays canceled.
  void finishRecord(const std::string& id, std::string_view status, std::string_view stage, std::string_view message,
                    std::string_view errorText, std::string_view apiURL) EXCLUDES(mu_);

  // Ends a run with success: writes the coding-agent configuration outside
  // the lock, then marks the record succeeded unless it became terminal in
  // the meantime.
  void completeRecord(const std::string& id, std::string_view apiURL) EXCLUDES(mu_);

  // Close(): cancels every running worker and writes the file.
  void cancelAllAndFlush() EXCLUDES(mu_);

 private:
  // Calls fn(tables) for write() and read(), which hold the lock. The
  // analysis cannot tell that the caller's lambda names this store's lock
  // through another expression (store.mutex()), so the call itself is not
  // checked; write() and read() are.
  template <class F, class T>
  static decltype(auto) callHoldingLock(F&& fn, T& tables) NO_THREAD_SAFETY_ANALYSIS {
    return std::forward<F>(fn)(tables);
  }

  Status writeFile(const std::string& content);
  // Rewrites the file after a change to the record id alone (REQUIRES: the
  // write lock held).
  Status flushRecordLocked(const Tables& t, const std::string& id) REQUIRES(mu_);
  // Encodes every record (changed == nullptr), or only *changed when the
  // other pieces are current, then writes the file from the pieces.
  Status flushPieces(const Tables& t, const std::string* changed) REQUIRES(mu_) EXCLUDES(flushMu_);

  const std::string dataPath_;
  Clock& clock_;
  AgentConfigWriter agentConfig_;
  mutable SharedMutex mu_;
  Tables tables_ GUARDED_BY(mu_);
  // Each record's text as the file holds it, and whether every piece
  // matches its record. Guarded by flushMu_; piecesCurrent_ is also cleared
  // under the write lock alone.
  Mutex flushMu_ ACQUIRED_AFTER(mu_);
  std::map<std::string, std::string> pieces_ GUARDED_BY(flushMu_);
  std::atomic<bool> piecesCurrent_{false};
  // The text of the last flush, kept so that the next one writes into
  // memory already in place instead of growing a fresh string of the file's
  // size.
  std::string flushBuffer_ GUARDED_BY(flushMu_);
};

// The record file's content for a table: records sorted by start time, two
// spaces of indentation, a trailing line feed.
std::string encodeRecordFile(const std::map<std::string, DeploymentRecord>& records);

}  // namespace vz
