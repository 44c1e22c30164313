/*
 * Converts between seconds since 1970, civil dates and RFC 3339 text, and supplies the system
 * clock and a ticker. A Time is kept as whole seconds plus nanoseconds from 0 to 999999999; the
 * functions here that build one go through fromUnix, which restores that range. Writing splits the
 * seconds into a day and a remainder and turns the day into a date; parsing checks the fields and
 * goes the other way. The ticker counts periods on its own thread, and waiters compare its count
 * with one they saw before.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace vz {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date (and back).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to keep yoe within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: March 1 gives 0, January 1 gives 306 and February 29
  // gives 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Undoes daysFromCivil step by step, so the two must keep the same March-based year and the same
// offset.
constexpr Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, becomes 146096
  // - 100 + 4 - 1 = 145999 and gives year 399; without the corrections it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0: day 306 gives 10, which the lines below turn into January 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were moved out of.
  return Civil{y + (m <= 2), m, d};
}

static_assert(daysFromCivil(1, 1, 1) * 86400 == Time::kZeroUnix);

// Rounds down instead of toward zero, so a moment before 1970 falls on the right day: floorDiv(-1,
// 86400) is -1, leaving a remainder of 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

class SystemClock final : public Clock {
 public:
  Time now() override { return Time::fromSystem(std::chrono::system_clock::now()); }
  bool sleep(const Context& ctx, std::chrono::nanoseconds d) override { return ctx.sleepFor(d); }
};

}  // namespace

// Accepts nanoseconds outside one second, negative ones too, and carries them into the seconds:
// (5, -1) becomes 4 seconds and 999999999 nanoseconds.
Time Time::fromUnix(std::int64_t sec, std::int32_t nsec) {
  Time t;
  sec += floorDiv(nsec, 1'000'000'000);
  nsec = static_cast<std::int32_t>(nsec - floorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return fromUnix(floorDiv(ns, 1'000'000'000), static_cast<std::int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

std::chrono::nanoseconds Time::since(const Time& other) const {
  // Work in 128 bits, then saturate at the int64 range of nanoseconds.
  __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * 1'000'000'000 + (nsec_ - other.nsec_);
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (diff > hi) return std::chrono::nanoseconds(hi);
  if (diff < lo) return std::chrono::nanoseconds(lo);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(diff));
}

Time Time::add(std::chrono::nanoseconds d) const {
  std::int64_t ns = d.count();
  std::int64_t s = floorDiv(ns, 1'000'000'000);
  // Both parts are below one second, so their sum stays under 2000000000 and fits int32; fromUnix
  // carries the overflow.
  return fromUnix(sec_ + s, static_cast<std::int32_t>(nsec_ + (ns - s * 1'000'000'000)));
}

namespace {

// "00" to "99", two characters each.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// v must be at most 99, or the copy reads past the table. No terminator is written.
inline void putTwo(char* at, unsigned v) { std::memcpy(at, &kDigitPairs[2 * v], 2); }

// The civil date of a day, remembered for the last day this thread asked
// about: the log entries of a record mostly share a day.
Civil civilOfDay(std::int64_t days) {
  struct Last {
    // No day count derived from int64 seconds comes near this value, so the first call always
    // computes.
    std::int64_t days = std::numeric_limits<std::int64_t>::min();
    Civil civil{};
  };
  thread_local Last last;
  if (days != last.days) {
    last.civil = civilFromDays(days);
    last.days = days;
  }
  return last.civil;
}

}  // namespace

void appendRFC3339Nano(std::string& out, const Time& t) {
  const std::int64_t days = floorDiv(t.unixSeconds(), 86400);
  // From 0 to 86399 even before 1970, because days was rounded down.
  const auto rem = static_cast<unsigned>(t.unixSeconds() - days * 86400);
  const Civil c = civilOfDay(days);
  // The fixed layout below has room for exactly four year digits and no sign.
  if (c.y < 0 || c.y > 9999) {
    // Outside four digits: the general form.
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, rem / 3600, (rem / 60) % 60, rem % 60);
    if (t.nanos() != 0) {
      std::string frac = fmt::format("{:09}", t.nanos());
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    out += 'Z';
    return;
  }
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" written two digits at a time: this
  // runs for every log line of every record written.
  char buf[32];
  const auto y = static_cast<unsigned>(c.y);
  putTwo(buf, y / 100);
  putTwo(buf + 2, y % 100);
  buf[4] = '-';
  putTwo(buf + 5, c.m);
  buf[7] = '-';
  putTwo(buf + 8, c.d);
  buf[10] = 'T';
  putTwo(buf + 11, rem / 3600);
  buf[13] = ':';
  putTwo(buf + 14, (rem / 60) % 60);
  buf[16] = ':';
  putTwo(buf + 17, rem % 60);
  std::size_t len = 19;
  if (const auto ns = static_cast<std::uint32_t>(t.nanos()); ns != 0) {
    buf[19] = '.';
    // Nine digits are an odd number, so the first goes alone. For 120000000 it is '1', low is
    // 20000000, and the pairs are 20, 00, 00, 00.
    buf[20] = static_cast<char>('0' + ns / 100'000'000);
    std::uint32_t low = ns % 100'000'000;  // eight digits, two at a time
    putTwo(buf + 21, low / 1'000'000);
    putTwo(buf + 23, low / 10'000 % 100);
    putTwo(buf + 25, low / 100 % 100);
    putTwo(buf + 27, low % 100);
    // The trimming below needs no bound: ns is not 0, so it meets a non-zero digit before the
    // point. In the example len drops from 29 to 22, leaving ".12".
    len = 29;
    while (buf[len - 1] == '0') --len;
  }
  buf[len++] = 'Z';
  out.append(buf, len);
}

std::string formatRFC3339Nano(const Time& t) {
  std::string out;
  appendRFC3339Nano(out, t);
  return out;
}

namespace {

// The n decimal digits at s[pos], read into out.
bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // out is set only once all n digits have passed.
  out = v;
  return true;
}

// The date and time of day that an RFC 3339 text starts with,
// "YYYY-MM-DDTHH:MM:SS" ('T' in either case), each field in its range.
struct DateTime {
  int y, mo, d, h, mi, se;
};
std::optional<DateTime> readDateTime(std::string_view s) {
  // Nineteen characters of date and time plus at least one for the zone, which the callers check.
  // The fixed indexes below rely on this length.
  if (s.size() < 20) return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto two = [&](std::size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  const DateTime t{two(0) * 100 + two(2), two(5), two(8), two(11), two(14), two(17)};
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (t.y % 4 == 0 && t.y % 100 != 0) || t.y % 400 == 0;
  // The month is tested before it indexes the table. February gains a day in leap years, and a
  // leap second (60) is refused.
  if (t.mo < 1 || t.mo > 12 || t.d < 1 || t.d > kMonthDays[t.mo - 1] + (t.mo == 2 && leap) || t.h > 23 ||
      t.mi > 59 || t.se > 59) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

// Accepts just the form that appendRFC3339Nano writes for four-digit years: upper-case 'T' and
// 'Z', and no trailing zeros in the fraction. The longest, with nine digits, has 19 + 1 + 9 + 1 =
// 30 characters.
bool isRFC3339Nano(std::string_view s) {
  if (s.size() < 20 || s.size() > 30 || s[10] != 'T' || s.back() != 'Z' || !readDateTime(s)) return false;
  if (s.size() == 20) return true;
  // A fraction of one to nine digits, the last of them not 0.
  if (s.size() == 21 || s[19] != '.' || s[s.size() - 2] == '0') return false;
  for (std::size_t i = 20; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Wider than isRFC3339Nano: also takes lower-case letters, numeric offsets and fractions of any
// length.
Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return std::unexpected(Error(fmt::format("parsing time \"{}\": not RFC 3339", s), Code::invalid)); };
  const auto dt = readDateTime(s);
  if (!dt) return bad();
  const auto [y, mo, d, h, mi, se] = *dt;
  std::size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Weight of the next digit. It reaches 0 after nine digits, so further ones are consumed but
    // dropped, not rounded.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return bad();
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // Local time runs ahead of UTC by a positive offset, so it is subtracted below: 01:00:00+01:00
    // is 00:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole input invalid.
  if (pos != s.size()) return bad();
  std::int64_t sec = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                     mi * 60 + se - offset;
  return Time::fromUnix(sec, nsec);
}

WithCancel Clock::withTimeout(const Context& parent, std::chrono::nanoseconds d) { return vz::withTimeout(parent, d); }

Clock& systemClock() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static SystemClock clock;
  return clock;
}

// The thread starts running at once and uses own_, mu_, cv_ and ticks_, so the class must declare
// them before thread_: members are built in declaration order, whatever this list says.
Ticker::Ticker(Clock& clock, const Context& ctx, std::chrono::nanoseconds period)
    : own_(withCancel(ctx)), thread_([this, &clock, period] { run(clock, period); }) {}

Ticker::~Ticker() {
  // Cancelling comes before the join, since run() loops until its sleep reports false. The join
  // then keeps the members alive until the thread has finished with them.
  own_.cancel();
  thread_.join();
}

void Ticker::run(Clock& clock, std::chrono::nanoseconds period) {
  // Each period starts after the last tick was announced, so ticks are not tied to a fixed
  // schedule and can drift.
  while (clock.sleep(own_.ctx(), period)) {
    {
      MutexLock lk(mu_);
      ++ticks_;
    }
    // Notifying after the lock is released lets a woken waiter take it without first blocking on
    // this thread.
    cv_.notify_all();
  }
}

std::uint64_t Ticker::ticks() const {
  MutexLock lk(mu_);
  return ticks_;
}

// Pass a count obtained from ticks(). A tick that lands between the two calls is not lost, because
// the condition compares counts rather than waiting for the next notification.
bool Ticker::waitPast(std::uint64_t seen, const Context& ctx) const {
  MutexLock lk(mu_);
  return ctx.wait(cv_, lk, [&]() REQUIRES(mu_) { return ticks_ > seen; });
}

}  // namespace vz
