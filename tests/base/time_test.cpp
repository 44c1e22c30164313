#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <random>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "support/simulated_clock.h"

namespace vz {
namespace {

TEST(Time, FormatsRfc3339WithTrimmedNanoseconds) {
  const std::pair<Time, std::string> cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(1797249350, 123456789), "2026-12-14T11:55:50.123456789Z"},
      {Time::fromUnix(1797249350, 120000000), "2026-12-14T11:55:50.12Z"},
      {Time::fromUnix(1797249350, 1), "2026-12-14T11:55:50.000000001Z"},
      {Time::fromUnix(951782400, 0), "2000-02-29T00:00:00Z"},
      {Time::fromUnix(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {Time::fromUnix(253402300799, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {Time::fromUnix(1797249350, 100000000), "2026-12-14T11:55:50.1Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(formatRFC3339Nano(t), text);
    auto back = parseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
  // Past four digits of year the text grows instead of wrapping.
  EXPECT_EQ(formatRFC3339Nano(Time::fromUnix(253402300800, 5)), "10000-01-01T00:00:00.000000005Z");
  EXPECT_TRUE(Time().isZero());
  EXPECT_FALSE(Time::fromUnix(0, 0).isZero());
}

// Instants a day and 13 seconds apart from 1899 to 2101 (every day, leap
// days, century years, both sides of 1970, the clock times drifting), in order and
// then back and forth between days, so that no day's date is taken from the
// day before, against the calendar of std::chrono.
TEST(Time, FormatsEveryDayAsTheStandardCalendarDoes) {
  using namespace std::chrono;
  const std::int64_t first = sys_days{1899y / January / 1}.time_since_epoch() / 1s;
  const std::int64_t last = sys_days{2101y / December / 31}.time_since_epoch() / 1s;
  auto expected = [](std::int64_t sec, std::int32_t nsec) {
    const sys_seconds tp{seconds{sec}};
    const auto day = floor<days>(tp);
    const year_month_day ymd{day};
    const hh_mm_ss hms{tp - day};
    std::string frac = fmt::format("{:09}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), frac.empty() ? "" : ".", frac);
  };
  std::vector<std::int64_t> seconds;
  for (std::int64_t sec = first; sec <= last; sec += 86413) seconds.push_back(sec);
  for (std::size_t k = 0; k + 1 < seconds.size(); k += 2) std::swap(seconds[k], seconds[k + 1]);
  int checked = 0;
  for (std::int64_t sec : seconds) {
    const auto nsec = static_cast<std::int32_t>((sec * 7919) % 1'000'000'000 + 1'000'000'000) % 1'000'000'000;
    const Time t = Time::fromUnix(sec, nsec);
    const std::string want = expected(sec, nsec);
    ASSERT_EQ(formatRFC3339Nano(t), want);
    std::string appended = "at ";
    appendRFC3339Nano(appended, t);
    ASSERT_EQ(appended, "at " + want);
    ++checked;
  }
  EXPECT_GT(checked, 70000);
}

TEST(Time, ParsesOffsetsIntoUtc) {
  auto t = parseRFC3339("2026-12-15T19:55:50.5+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRFC3339Nano(*t), "2026-12-15T11:55:50.5Z");
  auto w = parseRFC3339("2026-12-15T01:00:00-03:30");
  ASSERT_TRUE(w);
  EXPECT_EQ(formatRFC3339Nano(*w), "2026-12-15T04:30:00Z");
  for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
                          "2026-12-15T00:00:00", "2026-12-15T00:00:00.Z", "2026-12-15T00:00:00Zjunk", "x"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

// isRFC3339Nano holds exactly for the texts that parse to a time written
// back as the same text: a table of near misses, and random edits of
// written times.
TEST(Time, IsRFC3339NanoHoldsForTheTextsTheWriterWrites) {
  auto writtenBack = [](std::string_view s) {
    auto t = parseRFC3339(s);
    return t && formatRFC3339Nano(*t) == s;
  };
  const std::pair<std::string, bool> cases[] = {
      {"2026-12-15T10:00:00Z", true},
      {"2026-12-15T10:00:00.5Z", true},
      {"2026-12-15T10:00:00.123456789Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"0001-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59.999999999Z", true},
      {"2024-02-29T00:00:00Z", true},
      {"2026-12-15T10:00:00.50Z", false},
      {"2026-12-15T10:00:00.0Z", false},
      {"2026-12-15T10:00:00.Z", false},
      {"2026-12-15T10:00:00.1234567891Z", false},
      {"2026-12-15t10:00:00Z", false},
      {"2026-12-15T10:00:00z", false},
      {"2026-12-15T10:00:00+00:00", false},
      {"2026-12-15T10:00:00", false},
      {"2026-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-12-15T24:00:00Z", false},
      {"2026-12-15T10:60:00Z", false},
      {"2026-12-15T10:00:60Z", false},
      {"10000-01-01T00:00:00Z", false},
      {"2026-12-15 10:00:00Z", false},
      {"2026-12-15T10:00:00.5ZZ", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(isRFC3339Nano(text), want) << text;
    EXPECT_EQ(writtenBack(text), want) << text;
  }
  std::mt19937 rng(20261218);
  const std::string edits = "0123456789:.-+TtZz \x01";
  for (int round = 0; round < 20000; ++round) {
    std::string s = formatRFC3339Nano(Time::fromUnix(static_cast<std::int64_t>(rng() % 4'000'000'000u) - 1'000'000'000,
                                                     static_cast<std::int32_t>(rng() % 1'000'000'000u)));
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
      const std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < s.size()) s[at] = edits[rng() % edits.size()];
          break;
        case 1:
          s.insert(at, 1, edits[rng() % edits.size()]);
          break;
        default:
          if (at < s.size()) s.erase(at, 1);
      }
    }
    ASSERT_EQ(isRFC3339Nano(s), writtenBack(s)) << s;
  }
}

TEST(Time, DifferencesSaturate) {
  Time a = Time::fromUnix(100, 0);
  Time b = Time::fromUnix(98, 500000000);
  EXPECT_EQ(a.since(b), std::chrono::milliseconds(1500));
  EXPECT_EQ(b.since(a), std::chrono::milliseconds(-1500));
  EXPECT_EQ(Time::fromUnix(1797249350, 0).since(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().since(Time::fromUnix(1797249350, 0)), std::chrono::nanoseconds::min());
  EXPECT_EQ(b.add(std::chrono::milliseconds(1500)), a);
}

TEST(Time, SystemClockIsUtcNow) {
  Time now = systemClock().now();
  auto expect = Time::fromSystem(std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::abs(expect.since(now)), std::chrono::seconds(5));
}

TEST(Ticker, TicksOncePerPeriodAndWakesOnlyPastWhatWasSeen) {
  using namespace std::chrono_literals;
  testing::SimulatedClock clock;
  Ticker ticker(clock, Context::background(), 1s);
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  EXPECT_EQ(ticker.ticks(), 0u);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    clock.advance(1s);
    // The ticker counted the tick and sleeps toward the next one.
    ASSERT_TRUE(clock.waitForSleepCalls(n + 1));
    EXPECT_EQ(ticker.ticks(), n);
  }
  // A tick past what was seen has already come: no wait.
  EXPECT_TRUE(ticker.waitPast(2, Context::background()));

  // Otherwise the wait lasts until the next tick, whatever came before.
  const Time before = clock.now();
  auto next = std::async(std::launch::async, [&] {
    bool ticked = ticker.waitPast(3, Context::background());
    return std::pair(ticked, clock.now());
  });
  clock.advance(500ms);
  clock.advance(500ms);
  auto [ticked, at] = next.get();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(at, before.add(1s));

  // The waiter's context ends the wait.
  WithCancel wc = withCancel(Context::background());
  auto cancelled = std::async(std::launch::async, [&] { return ticker.waitPast(ticker.ticks(), wc.ctx); });
  wc.cancel();
  EXPECT_FALSE(cancelled.get());
}


TEST(SimulatedClock, DeadlinesPassWhenTheClockReachesThemAndNotBefore) {
  using namespace std::chrono_literals;
  testing::SimulatedClock clock;
  WithCancel ten = clock.withTimeout(Context::background(), 10s);
  WithCancel twenty = clock.withTimeout(Context::background(), 20s);
  WithCancel child = withCancel(twenty.ctx);  // ends with its parent, for the same reason
  WithCancel now = clock.withTimeout(Context::background(), 0s);
  ASSERT_TRUE(now.ctx.done());
  EXPECT_EQ(now.ctx.err()->code(), Code::deadline);
  EXPECT_EQ(clock.pendingDeadlines(), 2u);

  // Real time does not move the clock.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ten.ctx.done());
  clock.advance(9s);
  EXPECT_FALSE(ten.ctx.done());
  clock.advance(1s);
  ASSERT_TRUE(ten.ctx.done());
  EXPECT_EQ(ten.ctx.err()->code(), Code::deadline);
  EXPECT_FALSE(twenty.ctx.done());
  EXPECT_EQ(clock.pendingDeadlines(), 1u);

  // A sleep on a context of the clock ends with its deadline.
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep(twenty.ctx, 1h); });
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  clock.advance(10s);
  EXPECT_FALSE(sleeper.get());
  EXPECT_EQ(twenty.ctx.err()->code(), Code::deadline);
  EXPECT_EQ(child.ctx.err()->code(), Code::deadline);

  // A cancel before the deadline keeps its reason when the time comes.
  WithCancel cancelled = clock.withTimeout(Context::background(), 1s);
  cancelled.cancel();
  clock.advance(1s);
  EXPECT_EQ(cancelled.ctx.err()->code(), Code::canceled);
  EXPECT_EQ(clock.pendingDeadlines(), 0u);
}

// A flag under a lock, waited on through a clock.
struct Flag {
  Mutex mu;
  std::condition_variable_any cv;
  bool set GUARDED_BY(mu) = false;

  bool wait(Clock& clock, const Context& ctx, Time deadline) EXCLUDES(mu) {
    MutexLock lk(mu);
    return clock.waitUntil(ctx, cv, lk, deadline, [&]() REQUIRES(mu) { return set; });
  }
  void raise() EXCLUDES(mu) {
    {
      MutexLock lk(mu);
      set = true;
    }
    cv.notify_all();
  }
};

TEST(ClockWait, EndsWhenThePredicateHoldsTheDeadlinePassesOrTheContextEnds) {
  using namespace std::chrono_literals;
  testing::SimulatedClock simulated;
  struct Case {
    const char* name;
    Clock& clock;
    std::function<void()> parked;    // returns once a waiter waits (best effort on the real clock)
    std::chrono::nanoseconds limit;  // a deadline this far ahead is reached by reach()
    std::function<void()> reach;     // moves the clock through limit; the real clock moves by itself
  };
  const Case cases[] = {
      {"real", systemClock(), [] {}, 30ms, [] {}},
      {"simulated", simulated, [&] { ASSERT_TRUE(simulated.waitForDeadlines(1)); }, 10s,
       [&] {
         ASSERT_TRUE(simulated.waitForDeadlines(1));
         simulated.advance(9s);
         // A step short of the deadline leaves it pending.
         ASSERT_TRUE(simulated.waitForDeadlines(1));
         simulated.advance(1s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock& clock = c.clock;
    {
      // A predicate that already holds ends the wait at once, whatever the
      // deadline; one that does not, with the deadline past, ends it too.
      Flag raised;
      raised.raise();
      EXPECT_TRUE(raised.wait(clock, Context::background(), clock.now().add(-1s)));
      Flag lowered;
      EXPECT_FALSE(lowered.wait(clock, Context::background(), clock.now()));
    }
    {
      // Another thread makes it hold.
      Flag flag;
      auto waiter =
          std::async(std::launch::async, [&] { return flag.wait(clock, Context::background(), clock.now().add(1h)); });
      c.parked();
      flag.raise();
      EXPECT_TRUE(waiter.get());
    }
    {
      // The clock reaches the deadline.
      Flag flag;
      const Time deadline = clock.now().add(c.limit);
      auto waiter = std::async(std::launch::async, [&] { return flag.wait(clock, Context::background(), deadline); });
      c.reach();
      EXPECT_FALSE(waiter.get());
      EXPECT_GE(clock.now(), deadline);
    }
    {
      // The context ends.
      Flag flag;
      WithCancel wc = withCancel(Context::background());
      auto waiter = std::async(std::launch::async, [&] { return flag.wait(clock, wc.ctx, clock.now().add(1h)); });
      c.parked();
      wc.cancel();
      EXPECT_FALSE(waiter.get());
    }
  }
  // Every wait let go of its deadline.
  EXPECT_EQ(simulated.pendingDeadlines(), 0u);
}

TEST(SimulatedClock, ADrivenClockMovesAtItsRateAndTheTestCanStillJump) {
  using namespace std::chrono_literals;
  testing::SimulatedClock clock;
  const Time start = clock.now();
  clock.drive(1000);
  // A sleep of a simulated minute lasts about 60 ms of real time.
  EXPECT_TRUE(clock.sleep(Context::background(), 60s));
  EXPECT_GE(clock.now().since(start), 60s);
  WithCancel day = clock.withTimeout(Context::background(), 24h);
  clock.advance(24h);
  EXPECT_TRUE(day.ctx.done());
  EXPECT_GE(clock.now().since(start), 24h + 60s);
}

}  // namespace
}  // namespace vz
