// Wall-clock instants and the clock seam.
//
// Time is int64 seconds since 1970 and nanoseconds: any instant a record
// holds, the zero time 0001-01-01T00:00:00Z included. Text is UTC RFC 3339 with nanoseconds and
// the trailing zeros of the fraction dropped. Code that waits or stamps asks
// a Clock, and so does code that limits a step's time: a test that moves
// the clock moves every sleep and every deadline with it.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace vz {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;
  static Time fromUnix(std::int64_t sec, std::int32_t nsec);
  static Time fromSystem(std::chrono::system_clock::time_point tp);

  bool isZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t unixSeconds() const { return sec_; }
  std::int32_t nanos() const { return nsec_; }

  // this - other, saturating at the int64 nanosecond range.
  std::chrono::nanoseconds since(const Time& other) const;
  Time add(std::chrono::nanoseconds d) const;

  auto operator<=>(const Time&) const = default;

  static constexpr std::int64_t kZeroUnix = -62135596800;

 private:
  std::int64_t sec_ = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec_ = 0;         // 0..999999999
};

// "2026-12-15T11:55:50.123456789Z"; "0001-01-01T00:00:00Z" for the zero time.
std::string formatRFC3339Nano(const Time& t);
// The same text, appended to out (no string of its own).
void appendRFC3339Nano(std::string& out, const Time& t);
// RFC 3339 with an optional fraction and "Z" or a numeric offset; the result
// is the same instant in UTC.
Result<Time> parseRFC3339(std::string_view text);
// Whether text is exactly what appendRFC3339Nano writes for the time that
// parseRFC3339 reads from it: a four-digit year, "T", a fraction of one to
// nine digits without a trailing 0 (or none), "Z".
bool isRFC3339Nano(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;
  // Sleeps for d or until ctx ends; true when the whole duration passed with
  // ctx still live.
  virtual bool sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
  // A child of parent that ends with Code::deadline once d has passed on
  // this clock, or at once when d is not positive. The real clock keeps the
  // deadline with the process's deadline timer.
  virtual WithCancel withTimeout(const Context& parent, std::chrono::nanoseconds d);
  // A child of parent that ends with Code::deadline once this clock reaches
  // when, or at once when it has.
  virtual WithCancel withDeadline(const Context& parent, Time when) { return withTimeout(parent, when.since(now())); }

  // Waits on cv, with lock held on entry and on return, until pred holds,
  // this clock reaches deadline, or ctx ends; returns pred(). Whoever makes
  // pred true notifies cv. The deadline is a context of this clock, so a
  // test that moves the clock ends the wait with it.
  template <class Lock, class Pred>
  bool waitUntil(const Context& ctx, std::condition_variable_any& cv, Lock& lock, Time deadline, Pred pred) {
    ScopedContext limited(withDeadline(ctx, deadline));
    return limited.ctx().wait(cv, lock, std::move(pred));
  }
};

// The real clock, shared by the process.
Clock& systemClock();

// Ticks every period of a clock, from construction until destruction or
// until ctx ends, and counts the ticks. A waiter that handles ticks skips
// those that came while it worked, instead of catching up on them:
//
//   std::uint64_t seen = 0;
//   while (ticker.waitPast(seen, ctx)) {
//     work();
//     seen = ticker.ticks();  // ticks during work() are skipped
//   }
class Ticker {
 public:
  Ticker(Clock& clock, const Context& ctx, std::chrono::nanoseconds period);
  // Stops the ticks and joins the thread that makes them.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ticks so far.
  std::uint64_t ticks() const;
  // Waits until more than `seen` ticks have come. False when ctx ended
  // first.
  bool waitPast(std::uint64_t seen, const Context& ctx) const;

 private:
  void run(Clock& clock, std::chrono::nanoseconds period);

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::uint64_t ticks_ GUARDED_BY(mu_) = 0;
  ScopedContext own_;        // ends the ticks
  std::thread thread_;
};

}  // namespace vz
