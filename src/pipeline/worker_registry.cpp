/*
 * Keeps the bookkeeping of running workers in two maps under one mutex, both keyed by record id. A
 * completion signal lives in done_ from expect until complete or forget, and a cancel function in
 * cancels_ from attach until detach or forget. complete and detach remove an entry only when it is
 * still the caller's own, so a late worker cannot drop its successor's.
 */
#include "pipeline/worker_registry.h"

namespace vz {

WorkerRegistry::WorkerRegistry() : root_(withCancel(Context::background())) {}

WorkerRegistry::~WorkerRegistry() { shutdown(); }

void WorkerRegistry::start(std::function<void()> task) { threads_.start(std::move(task)); }

SignalPtr WorkerRegistry::expect(const std::string& id) {
  auto done = std::make_shared<Signal>();
  MutexLock lk(mu_);
  done_[id] = done;
  return done;
}

bool WorkerRegistry::ending(const std::string& id) const {
  MutexLock lk(mu_);
  return done_.contains(id);
}

SignalPtr WorkerRegistry::doneSignal(const std::string& id) const {
  MutexLock lk(mu_);
  auto it = done_.find(id);
  return it == done_.end() ? nullptr : it->second;
}

void WorkerRegistry::complete(const std::string& id, const SignalPtr& done) {
  if (!done) return;
  {
    MutexLock lk(mu_);
    if (auto it = done_.find(id); it != done_.end() && it->second == done) done_.erase(it);
  }
  // Closed even when a newer signal has taken the entry, since waiters may still hold this one.
  done->close();
}

std::uint64_t WorkerRegistry::attach(const std::string& id, CancelFunc cancel) {
  MutexLock lk(mu_);
  // If two attaches for one id get tickets 1 and 2, detach with 1 leaves the second registration
  // alone.
  const std::uint64_t ticket = ++nextTicket_;
  cancels_[id] = Attached{ticket, std::move(cancel)};
  return ticket;
}

void WorkerRegistry::detach(const std::string& id, std::uint64_t ticket) {
  CancelFunc released;
  {
    MutexLock lk(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end() || it->second.ticket != ticket) return;
    released = std::move(it->second.cancel);
    cancels_.erase(it);
  }
}

bool WorkerRegistry::attached(const std::string& id) const {
  MutexLock lk(mu_);
  return cancels_.contains(id);
}

void WorkerRegistry::cancel(const std::string& id) {
  CancelFunc cancel;
  {
    MutexLock lk(mu_);
    // Copied, not moved: the entry stays until the worker detaches.
    if (auto it = cancels_.find(id); it != cancels_.end()) cancel = it->second.cancel;
  }
  cancel();
}

void WorkerRegistry::forget(const std::string& id) {
  // Declared before the lock, so both are destroyed after it is released.
  CancelFunc released;
  SignalPtr done;
  MutexLock lk(mu_);
  if (auto it = cancels_.find(id); it != cancels_.end()) {
    released = std::move(it->second.cancel);
    cancels_.erase(it);
  }
  if (auto it = done_.find(id); it != done_.end()) {
    done = std::move(it->second);
    done_.erase(it);
  }
}

std::size_t WorkerRegistry::attachedCount() const {
  MutexLock lk(mu_);
  return cancels_.size();
}

std::size_t WorkerRegistry::expectedCount() const {
  MutexLock lk(mu_);
  return done_.size();
}

void WorkerRegistry::cancelAll() { root_.cancel(); }

void WorkerRegistry::shutdown() {
  // Cancelling comes first, or the wait could last as long as the workers' own work.
  cancelAll();
  threads_.wait();
}

}  // namespace vz
