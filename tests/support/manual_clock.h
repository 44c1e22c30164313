// A clock that stands still until the test moves it, for waits whose order
// matters more than their length.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace vz::testing {

// now() moves only with advance(). A sleep ends once advance() has moved the
// time to its end, or when its context ends.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Time start = Time::fromUnix(1'800'000'000, 0)) : now_(start) {}

  Time now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  bool sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    std::unique_lock lk(mu_);
    const Time end = now_.add(d);
    ++sleepCalls_;
    cv_.notify_all();
    return ctx.wait(cv_, lk, [&] { return now_ >= end; });
  }

  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lk(mu_);
      now_ = now_.add(d);
    }
    cv_.notify_all();
  }

  // Waits (at most 10 s of real time) until n sleeps have begun in all.
  bool waitForSleepCalls(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sleepCalls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;                    // guarded by mu_
  std::size_t sleepCalls_ = 0;  // guarded by mu_
};

}  // namespace vz::testing
