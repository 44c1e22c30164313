// Automatic recovery of succeeded deployments whose model stopped answering,
// when the operator turned it on. The serving watchdog reports each probe
// here; after Options::failedProbes failed probes in a row of one run of a
// succeeded record (a streak), the record is recovered as the user would do
// it by hand: the stop action, then the start action (its preflight with no
// confirmation given, then the restart worker), for the record's owner,
// through the actions' own stop and start (Actions::recoveryRestart). A
// preflight that asks for a confirmation or blocks ends the recovery with
// the record stopped.
//
// A streak counts the failed probes of the current run only: a probe of a
// later run (the record's StartedAt differs) starts it over, and so does
// every accepted user action but a rename (userActed), and the end of a
// recovery. A refused action changes nothing here.
//
// Backoff: once a recovery has run, the next one waits 1, 5, then 30
// minutes from the end of the one before; after kMaxAttempts recoveries
// within 24 hours the record is given up until the user acts on it (every
// action but a rename forgets the record's recovery state). The state lives
// in the record (its "recovery" member), changed only through the record
// store's recovery transitions, and so survives a restart of the service.
// The count starts over when the last recovery is more than 24 hours old.
// A recovery whose beginning cannot be recorded does not begin.
//
// One recovery at a time per record, at most Options::maxRunning in all;
// each runs on a thread of the worker registry, so shutdown cancels and
// awaits it. A user's cancel, stop or delete that is accepted ends a
// recovery at once: its context ends, the pair is stopped, and the record
// is left to the user's action. The owner's stop or delete does not wait
// for the recovery's own stop and preflight, which hold the start lock:
// that part gives way as soon as the action asks for the lock
// (userWaitsForStartLock), leaving the record succeeded or stopped, both
// of which the action accepts. A restart already launched runs on unless
// the action is accepted, so a stop refused because the record is
// starting leaves the recovery as it was.
//
// Concurrency: probed() is called by the watchdog's probe threads, at most
// once per record at a time; userActed() by any handler, with no lock of
// the actions held but the start lock (a deletion tells it under that
// lock). Lock order: the start lock (taken inside the actions), then the
// record store's lock, then the worker registry's lock; mu_ is taken under
// the start lock only, and no other lock is taken while it is held.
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
#include "pipeline/actions.h"
#include "pipeline/pipeline.h"
#include "pipeline/serving_watchdog.h"
#include "pipeline/worker_registry.h"
#include "records/record_store.h"

namespace vz {

class Recovery : public ServingListener, public UserActionListener {
 public:
  struct Options {
    // Consecutive failed probes of one run of a succeeded record that start
    // a recovery.
    int failedProbes = 3;
    // Recoveries running at once in the whole process.
    std::size_t maxRunning = 2;
    // Recoveries within `window` after which the service gives up.
    std::int64_t maxAttempts = 3;
    std::chrono::nanoseconds window = std::chrono::hours(24);
    // The waits before the 2nd, 3rd and every later recovery; none longer
    // than kLongestRecoveryWait, the longest wait the record file keeps.
    std::array<std::chrono::nanoseconds, 3> backoff{std::chrono::minutes(1), std::chrono::minutes(5),
                                                    kLongestRecoveryWait};
    // The restart's time in all, its health wait included.
    std::chrono::nanoseconds restartLimit = std::chrono::minutes(30);
  };

  enum class Outcome { succeeded, failed, refused, canceled };

  // metrics may be null.
  Recovery(RecordStore& store, Pipeline& pipeline, Actions& actions, WorkerRegistry& workers, Clock& clock,
           metrics::Registry* metrics, Options options);
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // The watchdog's probe of a succeeded record.
  void probed(const DeploymentRecord& record, bool ok) override EXCLUDES(mu_);

  // The user acted on the record (any action but a rename): its streak of
  // failed probes starts over; a cancel, stop or delete (endsRecovery) also
  // ends its recovery, if one runs, at once.
  void userActed(const std::string& id, bool endsRecovery) override EXCLUDES(mu_);
  // The owner's stop or delete waits for the start lock: the recovery's
  // stop and preflight end, if they run or are about to.
  void userWaitsForStartLock(const std::string& id) override EXCLUDES(mu_);

  // Recoveries running now, and those ended so far with each outcome.
  std::size_t running() const EXCLUDES(mu_);
  std::uint64_t ended(Outcome outcome) const EXCLUDES(mu_);

 private:
  struct Running {
    // The whole recovery, the restart included.
    WithCancel cancel;
    // Its stop and preflight under the start lock: a child of cancel's.
    WithCancel lockPhase;
    bool byUser = false;
  };
  // Failed probes in a row of the run that began at runStartedAt.
  struct Streak {
    Time runStartedAt;
    int failures = 0;
  };

  // Starts a recovery of the record when it is due, or notes when it will
  // be, or gives up.
  void consider(const DeploymentRecord& record, int failures) EXCLUDES(mu_);
  // The recovery itself, on its own thread.
  void run(const std::string& id, const std::string& user, const Running& entry) EXCLUDES(mu_);
  void finish(const std::string& id, Outcome outcome, const std::string& detail) EXCLUDES(mu_);
  bool canceledByUser(const std::string& id) const EXCLUDES(mu_);
  // The wait before the recovery that follows `attempts` recoveries.
  std::chrono::nanoseconds backoffAfter(std::int64_t attempts) const;

  RecordStore& store_;
  Pipeline& pipeline_;
  Actions& actions_;
  WorkerRegistry& workers_;
  Clock& clock_;
  const Options options_;
  metrics::Family* total_ = nullptr;

  mutable Mutex mu_;
  std::map<std::string, Streak> streaks_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Running>> running_ GUARDED_BY(mu_);
  std::array<std::uint64_t, 4> ended_ GUARDED_BY(mu_){};
};

std::string_view outcomeName(Recovery::Outcome outcome);

}  // namespace vz
