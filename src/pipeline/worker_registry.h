// The running workers: one root context that every worker's context derives
// from, each worker's cancel function and completion signal, and the
// threads the workers run on.
//
// A worker's life: the action that starts it makes its completion signal
// (expect) and starts its thread (start); the worker attaches its cancel
// function once it has checked its record, detaches it as it ends, and
// closes its signal as its very last act (complete), which forgets it.
// Shutdown cancels the root, which ends every worker's context, started or
// still to come, and then waits for every thread.
//
// Lock order: the start lock, then the record lock, then this registry's
// lock (the start actions ask whether a worker is still ending while the
// record store holds its lock). The registry's lock is the last one: no
// other lock is taken, and no cancel function or signal is called, while it
// is held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"

namespace vz {

class WorkerRegistry {
 public:
  WorkerRegistry();
  // shutdown().
  ~WorkerRegistry();
  WorkerRegistry(const WorkerRegistry&) = delete;
  WorkerRegistry& operator=(const WorkerRegistry&) = delete;

  // The context every worker's own context is derived from.
  const Context& root() const { return root_.ctx; }

  // --- Threads ----------------------------------------------------------------

  // Runs task on a thread of its own, counted until it returns.
  void start(std::function<void()> task);
  // Threads started and not yet ended.
  int running() const { return threads_.running(); }

  // --- Completion signals -------------------------------------------------------

  // The completion signal of a worker about to start for the record id. It
  // replaces the signal of an earlier worker, which then leaves it alone.
  SignalPtr expect(const std::string& id) EXCLUDES(mu_);
  // Whether a worker of the record has not completed yet.
  bool ending(const std::string& id) const EXCLUDES(mu_);
  // Its completion signal, or null.
  SignalPtr doneSignal(const std::string& id) const EXCLUDES(mu_);
  // The worker's very last act: forgets its signal when it is still this
  // worker's, and closes it. done may be null.
  void complete(const std::string& id, const SignalPtr& done) EXCLUDES(mu_);

  // --- Cancel functions ---------------------------------------------------------

  // Registers the running worker's cancel function; the ticket detaches
  // exactly this registration.
  std::uint64_t attach(const std::string& id, CancelFunc cancel) EXCLUDES(mu_);
  void detach(const std::string& id, std::uint64_t ticket) EXCLUDES(mu_);
  bool attached(const std::string& id) const EXCLUDES(mu_);
  // Cancels the record's worker when one is attached.
  void cancel(const std::string& id) EXCLUDES(mu_);

  // Forgets the record's signal and cancel function (its record is gone).
  void forget(const std::string& id) EXCLUDES(mu_);

  // How many cancel functions and completion signals are registered.
  std::size_t attachedCount() const EXCLUDES(mu_);
  std::size_t expectedCount() const EXCLUDES(mu_);

  // --- Shutdown -----------------------------------------------------------------

  // Cancels the root: every worker's context ends, including those of
  // workers not begun yet. Does not wait.
  void cancelAll();
  // cancelAll(), then waits until every thread started here has ended.
  void shutdown();

 private:
  struct Attached {
    std::uint64_t ticket = 0;
    CancelFunc cancel;
  };

  const WithCancel root_;
  mutable Mutex mu_;
  std::map<std::string, Attached> cancels_ GUARDED_BY(mu_);
  std::map<std::string, SignalPtr> done_ GUARDED_BY(mu_);
  std::uint64_t nextTicket_ GUARDED_BY(mu_) = 0;
  TaskGroup threads_;
};

}  // namespace vz
