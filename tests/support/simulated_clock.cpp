/*
 * Keeps a time under mu_ and ends the sleeps and deadlines that time reaches. Sleepers wait on cv_
 * and check the time themselves, while deadlines sit in a sorted map from which advance() takes
 * the due ones and expires them. drive() only calls advance() repeatedly from its own thread, so
 * both ways of moving the time share one path.
 */
#include "support/simulated_clock.h"

#include <algorithm>

namespace vz::testing {

SimulatedClock::SimulatedClock(Time start) : now_(start) {}

SimulatedClock::~SimulatedClock() {
  if (driver_.joinable()) {
    driver_.request_stop();
    driver_.join();
  }
}

Time SimulatedClock::now() {
  MutexLock lk(mu_);
  return now_;
}

bool SimulatedClock::sleep(const Context& ctx, std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  sleeps_.push_back(d);
  // Fixed under the same lock that records the sleep, so an advance made after waitForSleepCalls()
  // has seen this sleep counts in full towards its end.
  const Time end = now_.add(d);
  cv_.notify_all();
  return ctx.wait(cv_, lk, [&]() REQUIRES(mu_) { return now_ >= end; });
}

WithCancel SimulatedClock::withTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return withDeadline(parent, now().add(d));
}

WithCancel SimulatedClock::withDeadline(const Context& parent, Time when) {
  WithCancel wc = withCancel(parent);
  {
    MutexLock lk(mu_);
    if (when > now_) {
      // Drop what has ended, so that a long run's released contexts do not
      // pile up here.
      std::erase_if(deadlines_, [](const auto& e) { return e.second.first.done(); });
      // The counter keeps keys distinct when two deadlines fall on the same time; without it
      // emplace would drop the second.
      deadlines_.emplace(std::pair{when, nextDeadline_++}, std::pair{wc.ctx, wc.cancel});
      return wc;
    }
  }
  // Outside the lock, as in advance().
  wc.cancel.expire();
  return wc;
}

std::vector<CancelFunc> SimulatedClock::takeDue() {
  std::vector<CancelFunc> due;
  // The map is sorted by time, so the first later entry ends the search. With deadlines at 105,
  // 110 and 120 and the time at 110, the first two are taken.
  while (!deadlines_.empty() && deadlines_.begin()->first.first <= now_) {
    due.push_back(std::move(deadlines_.begin()->second.second));
    deadlines_.erase(deadlines_.begin());
  }
  return due;
}

void SimulatedClock::advance(std::chrono::nanoseconds d) {
  std::vector<CancelFunc> due;
  {
    MutexLock lk(mu_);
    now_ = now_.add(d);
    due = takeDue();
  }
  // Outside the lock: ending a context runs the callbacks on its token.
  for (const CancelFunc& expire : due) expire.expire();
  cv_.notify_all();
}

void SimulatedClock::drive(int rate) {
  driver_ = std::jthread([this, rate](std::stop_token st) {
    auto last = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto at = std::chrono::steady_clock::now();
      // Uses the real time measured, not the nominal millisecond, so late wake-ups lose nothing:
      // 1.2 ms at rate 100 moves the clock 120 ms.
      advance((at - last) * rate);
      last = at;
    }
  });
}

bool SimulatedClock::waitForSleepCalls(std::size_t n) {
  MutexLock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return sleeps_.size() >= n; });
}

std::vector<std::chrono::nanoseconds> SimulatedClock::sleeps() const {
  MutexLock lk(mu_);
  return sleeps_;
}

std::size_t SimulatedClock::pendingDeadlines() const {
  MutexLock lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(deadlines_.begin(), deadlines_.end(), [](const auto& e) { return !e.second.first.done(); }));
}

bool SimulatedClock::waitForDeadlines(std::size_t n) {
  // A deadline released by its owner ends without a word to the clock, so
  // this looks again every millisecond.
  for (int i = 0; i < 10'000; ++i) {
    // Equality, not "at least": the count must also fall to n when too many are pending.
    if (pendingDeadlines() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pendingDeadlines() == n;
}

}  // namespace vz::testing
