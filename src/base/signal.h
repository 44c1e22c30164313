// A closable one-shot event: closed once, waited on by any number of threads.
// It plays the part of the worker completion signal (workerDone).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace vz {

class Signal {
 public:
  // Closing twice is harmless; the first close wins.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }

  // Waits until closed or until ctx ends. True when the signal was closed.
  bool wait(const Context& ctx) const {
    std::unique_lock lk(mu_);
    return ctx.wait(cv_, lk, [&] { return closed_; });
  }

  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;  // guarded by mu_
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace vz
