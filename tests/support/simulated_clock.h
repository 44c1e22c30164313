// A clock that does not tick on its own.
//
// Its time moves when a test calls advance(), or at a fixed rate once
// drive() has started it. A sleep on it ends, and a deadline taken from it
// (a Clock::waitUntil's included) passes, when its time reaches them. A
// test that waits for a 48-hour limit advances 48 hours; a run against the
// simulated Host, whose jobs are timed on the same clock, drives it at some
// multiple of real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vz::testing {

class SimulatedClock : public Clock {
 public:
  explicit SimulatedClock(Time start = Time::fromUnix(1'800'000'000, 0));
  // Stops the drive.
  ~SimulatedClock() override;
  SimulatedClock(const SimulatedClock&) = delete;
  SimulatedClock& operator=(const SimulatedClock&) = delete;

  Time now() override EXCLUDES(mu_);
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) override EXCLUDES(mu_);
  WithCancel withTimeout(const Context& parent, std::chrono::nanoseconds d) override EXCLUDES(mu_);
  WithCancel withDeadline(const Context& parent, Time when) override EXCLUDES(mu_);

  // Moves the time on by d: the sleeps and deadlines it reaches end.
  void advance(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // From now until destruction, moves the time on by `rate` times the real
  // time that passes, a millisecond of real time at a step.
  void drive(int rate) EXCLUDES(mu_);

  // Waits (at most 10 s of real time) until n sleeps have begun in all.
  bool waitForSleepCalls(std::size_t n) EXCLUDES(mu_);
  // Every duration a sleep asked for, in order.
  std::vector<std::chrono::nanoseconds> sleeps() const EXCLUDES(mu_);
  // Deadlines taken from the clock that have neither passed nor been
  // cancelled.
  std::size_t pendingDeadlines() const EXCLUDES(mu_);
  // Waits (at most 10 s of real time) until n deadlines are pending. Every
  // Clock::waitUntil holds one, so after an advance this waits until the
  // waits it ended have begun again: until their threads have acted on the
  // new time.
  bool waitForDeadlines(std::size_t n) EXCLUDES(mu_);

 private:
  // Removes and returns the deadlines the time has reached.
  std::vector<CancelFunc> takeDue() REQUIRES(mu_);

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  Time now_ GUARDED_BY(mu_);
  std::vector<std::chrono::nanoseconds> sleeps_ GUARDED_BY(mu_);
  // Deadlines by (time, order taken). The cancel function is what ends the
  // context; an entry whose context ended otherwise is dropped at the next
  // pass.
  std::map<std::pair<Time, std::uint64_t>, std::pair<Context, CancelFunc>> deadlines_ GUARDED_BY(mu_);
  std::uint64_t nextDeadline_ GUARDED_BY(mu_) = 0;
  std::jthread driver_;
};

}  // namespace vz::testing
