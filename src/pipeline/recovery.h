// Automatic recovery of succeeded deployments whose model stopped answering,
// when the operator turned it on. The serving watchdog reports each probe
// here; after kFailedProbes failed probes in a row of a succeeded record,
// the record is recovered as the user would do it by hand: the stop action,
// then the start action (its preflight with no confirmation given, then the
// restart worker), for the record's owner, through the pipeline's own stop
// and start. A preflight that asks for a confirmation or blocks ends the
// recovery with the record stopped.
//
// Backoff: once a recovery has run, the next one waits 1, 5, then 30
// minutes from the end of the one before; after kMaxAttempts recoveries
// within 24 hours the record is given up until the user acts on it (every
// action but a rename forgets the record's recovery state). The state lives
// in the record (its "recovery" member) and so survives a restart of the
// service. The count starts over when the last recovery is more than 24
// hours old.
//
// One recovery at a time per record, at most Options::maxRunning in all;
// each runs on a thread of the worker registry, so shutdown cancels and
// awaits it. A user's cancel or delete ends a recovery at once (userActed):
// its context ends, the pair is stopped, and the record is left to the
// user's action.
//
// Concurrency: probed() is called by the watchdog's probe threads, at most once
// per record at a time;
// userActed() by any handler. Lock order: the start lock, then the record
// store's lock, then the worker registry's lock; mu_ is taken under none of
// them and no other lock is taken while it is held. The start lock is held
// by a recovery while it stops the pair and runs the preflight, never while
// the restart worker runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/metrics.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "pipeline/pipeline.h"
#include "pipeline/serving_watchdog.h"
#include "pipeline/worker_registry.h"
#include "records/record_store.h"

namespace vz {

class Recovery : public ServingListener {
 public:
  struct Options {
    // Consecutive failed probes of a succeeded record that start a recovery.
    int failedProbes = 3;
    // Recoveries running at once in the whole process.
    std::size_t maxRunning = 2;
    // Recoveries within `window` after which the service gives up.
    std::int64_t maxAttempts = 3;
    std::chrono::nanoseconds window = std::chrono::hours(24);
    // The waits before the 2nd, 3rd and every later recovery.
    std::array<std::chrono::nanoseconds, 3> backoff{std::chrono::minutes(1), std::chrono::minutes(5),
                                                    std::chrono::minutes(30)};
    // The restart's time in all, its health wait included.
    std::chrono::nanoseconds restartLimit = std::chrono::minutes(30);
  };

  enum class Outcome { succeeded, failed, refused, canceled };

  // metrics may be null. startLock is the API's start lock.
  Recovery(RecordStore& store, Pipeline& pipeline, WorkerRegistry& workers, Mutex& startLock, Clock& clock,
           metrics::Registry* metrics, Options options);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // The watchdog's probe of a succeeded record.
  void probed(const DeploymentRecord& record, bool ok) override EXCLUDES(mu_);

  // The user cancelled or deletes the record: its recovery, if one runs,
  // ends at once, and its count of failed probes starts over.
  void userActed(const std::string& id) EXCLUDES(mu_);

  // Recoveries running now, and those ended so far with each outcome.
  std::size_t running() const EXCLUDES(mu_);
  std::uint64_t ended(Outcome outcome) const EXCLUDES(mu_);

 private:
  struct Running {
    WithCancel cancel;
    bool byUser = false;
  };

  // Starts a recovery of the record when it is due, or notes when it will
  // be, or gives up.
  void consider(const DeploymentRecord& record, int failures) EXCLUDES(mu_);
  // The recovery itself, on its own thread.
  void run(const std::string& id, const std::string& user, const Context& ctx) EXCLUDES(mu_);
  // The stop and the start under the start lock: the restart worker's
  // signal when it was launched, else the outcome and its detail.
  struct Launched {
    SignalPtr done;
    Outcome outcome = Outcome::failed;
    std::string detail;
  };
  Launched stopAndStart(const std::string& id, const std::string& user, const Context& ctx);
  void finish(const std::string& id, Outcome outcome, const std::string& detail) EXCLUDES(mu_);
  bool canceledByUser(const std::string& id) const EXCLUDES(mu_);
  // The wait before the recovery that follows `attempts` recoveries.
  std::chrono::nanoseconds backoffAfter(std::int64_t attempts) const;

  RecordStore& store_;
  Pipeline& pipeline_;
  WorkerRegistry& workers_;
  Mutex& startMu_;
  Clock& clock_;
  const Options options_;
  metrics::Family* total_ = nullptr;

  mutable Mutex mu_;
  // Failed probes in a row, by record.
  std::map<std::string, int> failures_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Running>> running_ GUARDED_BY(mu_);
  std::array<std::uint64_t, 4> ended_ GUARDED_BY(mu_){};
};

std::string_view outcomeName(Recovery::Outcome outcome);

}  // namespace vz
