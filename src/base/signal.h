// A closable one-shot event: closed once, waited on by any number of threads.
// It plays the part of the worker completion signal (workerDone).
#pragma once

#include <condition_variable>
#include <memory>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

class Signal {
 public:
  // Closing twice is harmless; the first close wins.
  void close() EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return closed_;
  }

  void wait() const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return closed_; });
  }

  // Waits until closed or until ctx ends. True when the signal was closed.
  bool wait(const Context& ctx) const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return ctx.wait(cv_, lk, [&]() REQUIRES(mu_) { return closed_; });
  }

  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return cv_.wait_for(lk, d, [&]() REQUIRES(mu_) { return closed_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ GUARDED_BY(mu_) = false;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace vz
