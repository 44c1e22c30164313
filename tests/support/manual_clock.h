// A clock that stands still until the test moves it, for waits whose order
// matters more than their length.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vz::testing {

// now() moves only with advance(). A sleep ends once advance() has moved the
// time to its end, or when its context ends.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::fromUnix(1'800'000'000, 0)) : now_(start) {}

  Time now() override {
    MutexLock lk(mu_);
    return now_;
  }

  bool sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    MutexLock lk(mu_);
    const Time end = now_.add(d);
    ++sleepCalls_;
    cv_.notify_all();
    return ctx.wait(cv_, lk, [&]() REQUIRES(mu_) { return now_ >= end; });
  }

  void advance(std::chrono::nanoseconds d) {
    {
      MutexLock lk(mu_);
      now_ = now_.add(d);
    }
    cv_.notify_all();
  }

  // Waits (at most 10 s of real time) until n sleeps have begun in all.
  bool waitForSleepCalls(std::size_t n) {
    MutexLock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return sleepCalls_ >= n; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  Time now_ GUARDED_BY(mu_);
  std::size_t sleepCalls_ GUARDED_BY(mu_) = 0;
};

}  // namespace vz::testing
