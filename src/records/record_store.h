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
// lock; this lock is never held across a Host call or a wait.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/signal.h"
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
  Status load();

  // Runs fn on the tables under the write (or read) lock.
  template <class F>
  decltype(auto) write(F&& fn) {
    std::unique_lock lk(mu_);
    // fn may change any record, and may change one again after flushing.
    struct Stale {
      RecordStore& s;
      ~Stale() { s.piecesCurrent_ = false; }
    } stale{*this};
    piecesCurrent_ = false;
    return std::forward<F>(fn)(tables_);
  }
  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(fn)(static_cast<const Tables&>(tables_));
  }

  // Rewrites the record file from the table. REQUIRES: the write lock held
  // (inside write()).
  Status flushLocked(const Tables& t);

  // A copy of the record for use outside the lock.
  std::optional<DeploymentRecord> get(const std::string& id) const;

  // Worker bookkeeping. registerWorkerLocked makes the completion signal of
  // a worker about to start (REQUIRES: write lock); completeWorker is the
  // worker's very last act: removes the entry if it is still this worker's,
  // and closes the signal.
  SignalPtr registerWorkerLocked(Tables& t, const std::string& id);
  void completeWorker(const std::string& id, const SignalPtr& done);

  // A worker's progress. Dropped for a missing or terminal record. Progress
  // never falls and never exceeds 100; the elapsed time and the log follow;
  // the file is rewritten (a write error is ignored). The change runs under
  // the lock: it must not block or call back into the store.
  void updateRecord(const std::string& id, const std::function<void(DeploymentRecord&)>& change);

  // Ends a run with a failure. A record the user cancelled stays canceled.
  void finishRecord(const std::string& id, std::string_view status, std::string_view stage, std::string_view message,
                    std::string_view errorText, std::string_view apiURL);

  // Ends a run with success: writes the coding-agent configuration outside
  // the lock, then marks the record succeeded unless it became terminal in
  // the meantime.
  void completeRecord(const std::string& id, std::string_view apiURL);

  // Close(): cancels every running worker and writes the file.
  void cancelAllAndFlush();

 private:
  Status writeFile(const std::string& content);
  // Rewrites the file after a change to the record id alone (REQUIRES: the
  // write lock held).
  Status flushRecordLocked(const Tables& t, const std::string& id);
  // Encodes every record (changed == nullptr), or only *changed when the
  // other pieces are current, then writes the file from the pieces.
  Status flushPieces(const Tables& t, const std::string* changed);

  const std::string dataPath_;
  Clock& clock_;
  AgentConfigWriter agentConfig_;
  mutable std::shared_mutex mu_;
  Tables tables_;  // guarded by mu_
  // Each record's text as the file holds it, and whether every piece
  // matches its record. Guarded by flushMu_; piecesCurrent_ is also cleared
  // under the write lock alone.
  std::mutex flushMu_;
  std::map<std::string, std::string> pieces_;
  std::atomic<bool> piecesCurrent_{false};
  // The text of the last flush, kept so that the next one writes into
  // memory already in place instead of growing a fresh string of the file's
  // size.
  std::string flushBuffer_;  // guarded by flushMu_
};

// The record file's content for a table: records sorted by start time, two
// spaces of indentation, a trailing line feed.
std::string encodeRecordFile(const std::map<std::string, DeploymentRecord>& records);

}  // namespace vz
