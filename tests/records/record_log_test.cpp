#include "records/record_log.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings.h"

namespace vz {
namespace {

// The bytes of the entries written one member at a time, as every record
// was written before its log kept its text: at the top, and where the file
// holds a log (a member of an element of the top-level array).
std::string writtenOneByOne(const std::vector<DeploymentLog>& entries, bool indented, bool nested = false) {
  json::Writer w(indented);
  if (nested) w.beginArray().beginObject().key("logs");
  w.beginArray();
  for (const auto& e : entries) w.beginObject().key("timestamp").time(e.Timestamp).member("message", e.Message).endObject();
  w.endArray();
  if (nested) w.key("next").integer(1).endObject().endArray();
  return w.take();
}

std::string written(const RecordLog& log, bool indented, bool nested = false) {
  json::Writer w(indented);
  if (nested) w.beginArray().beginObject().key("logs");
  log.write(w);
  if (nested) w.key("next").integer(1).endObject().endArray();
  return w.take();
}

// Every way the log changes, checked against a plain list after each step:
// the entries read back, and both layouts give the same bytes.
TEST(RecordLog, MatchesAPlainListThroughAppendsAndTrims) {
  const std::vector<std::string> messages = {
      "rank0：网盘 → Obrin：导入运行镜像 3 / 1000 (12.3 GiB)", "a \"quoted\" <b> & c\\d", "line\nbreak\ttab",
      "\xE2\x80\xA8 and \xE2\x80\xA9", "ok", std::string("nul\0byte", 8)};
  std::mt19937 rng(7);
  std::vector<DeploymentLog> plain;
  RecordLog log;
  Time t = Time::fromUnix(1'765'000'000, 123'456'789);
  for (int step = 0; step < 700; ++step) {
    if (rng() % 9 == 0) {
      const std::size_t keep = rng() % (plain.size() + 1);
      plain.erase(plain.begin(), plain.end() - static_cast<std::ptrdiff_t>(keep));
      log.keepNewest(keep);
    } else {
      t = t.add(std::chrono::nanoseconds(rng() % 3'000'000'000));
      DeploymentLog e{t, messages[rng() % messages.size()] + " " + std::to_string(step)};
      plain.push_back(e);
      log.push_back(e);
    }
    ASSERT_EQ(log.size(), plain.size()) << "step " << step;
    ASSERT_EQ(log.empty(), plain.empty());
    if (!plain.empty()) {
      ASSERT_EQ(log.front(), plain.front()) << "step " << step;
      ASSERT_EQ(log.back(), plain.back()) << "step " << step;
    }
    if (step % 50 == 0 || step == 699) {
      ASSERT_EQ(std::vector<DeploymentLog>(log.begin(), log.end()), plain) << "step " << step;
      ASSERT_EQ(written(log, false), writtenOneByOne(plain, false)) << "step " << step;
      ASSERT_EQ(written(log, true), writtenOneByOne(plain, true)) << "step " << step;
      ASSERT_EQ(written(log, true, true), writtenOneByOne(plain, true, true)) << "step " << step;
      ASSERT_EQ(written(log, false, true), writtenOneByOne(plain, false, true)) << "step " << step;
      ASSERT_EQ(log.textSize(), written(log, false).size());
      ASSERT_EQ(log, RecordLog(plain));
    }
  }
}

// A copy shares the text and still is a value of its own: what is added to
// or dropped from one is not seen by the other, at every chunk boundary.
TEST(RecordLog, CopiesAreIndependent) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, RecordLog::kChunkEntries - 1, RecordLog::kChunkEntries,
                        RecordLog::kChunkEntries + 1, 3 * RecordLog::kChunkEntries}) {
    SCOPED_TRACE(n);
    std::vector<DeploymentLog> entries;
    for (std::size_t i = 0; i < n; ++i) entries.push_back({Time::fromUnix(1'765'000'000 + i, 0), "e" + std::to_string(i)});
    RecordLog a(entries);
    RecordLog b = a;
    b.push_back({Time::fromUnix(1'766'000'000, 5), "only in b"});
    a.push_back({Time::fromUnix(1'766'000'000, 6), "only in a"});
    ASSERT_EQ(a.size(), n + 1);
    ASSERT_EQ(b.size(), n + 1);
    EXPECT_EQ(a.back().Message, "only in a");
    EXPECT_EQ(b.back().Message, "only in b");
    RecordLog c = a;
    c.keepNewest(1);
    EXPECT_EQ(a.size(), n + 1);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.front().Message, "only in a");
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], entries[i]);
    EXPECT_NE(a, b);
  }
}

// A log built from its entries' literals is the log of those entries, at
// every chunk boundary, and goes on as one: it takes more entries, drops
// old ones and shares with its copies as any other log does.
TEST(RecordLog, BuiltFromLiteralsIsTheLogOfTheEntries) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, RecordLog::kChunkEntries - 1, RecordLog::kChunkEntries,
                        RecordLog::kChunkEntries + 1, 2 * RecordLog::kChunkEntries, 3 * RecordLog::kChunkEntries + 5}) {
    SCOPED_TRACE(n);
    std::vector<DeploymentLog> entries;
    RecordLog::Builder builder;
    for (std::size_t i = 0; i < n; ++i) {
      DeploymentLog e{Time::fromUnix(1'765'000'000 + static_cast<std::int64_t>(i), static_cast<std::int32_t>(i * 7919)),
                      "第 " + std::to_string(i) + " 行 <\"x\">\n"};
      std::string time = "\"" + formatRFC3339Nano(e.Timestamp) + "\"";
      std::string message;
      json::appendQuoted(message, e.Message);
      builder.add(time, message);
      entries.push_back(std::move(e));
    }
    RecordLog built = builder.take();
    const RecordLog plain(entries);
    ASSERT_EQ(built.size(), n);
    ASSERT_EQ(built, plain);
    ASSERT_EQ(std::vector<DeploymentLog>(built.begin(), built.end()), entries);
    ASSERT_EQ(written(built, false), written(plain, false));
    ASSERT_EQ(written(built, true, true), written(plain, true, true));
    ASSERT_EQ(built.textSize(), plain.textSize());
    // The builder starts again from nothing.
    EXPECT_TRUE(builder.take().empty());

    RecordLog copy = built;
    built.push_back({Time::fromUnix(1'766'000'000, 0), "after"});
    entries.push_back({Time::fromUnix(1'766'000'000, 0), "after"});
    EXPECT_EQ(built, RecordLog(entries));
    EXPECT_EQ(copy, plain);
    built.keepNewest(2);
    EXPECT_EQ(built, RecordLog(std::span(entries).last(std::min<std::size_t>(2, entries.size()))));
  }
}

// An entry keeps its time to the nanosecond, the zero time included, and
// its message byte for byte; an invalid byte reads back as U+FFFD, as it is
// written.
TEST(RecordLog, EntriesReadBackAsAdded) {
  const struct {
    Time time;
    std::string message, readBack;
  } cases[] = {
      {Time(), "zero time", "zero time"},
      {Time::fromUnix(1'765'000'000, 1), "one nanosecond", "one nanosecond"},
      {Time::fromUnix(1'765'000'000, 999'999'999), "模型服务连续 3 次未响应", "模型服务连续 3 次未响应"},
      {Time::fromUnix(0, 0), "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {Time::fromUnix(1, 0), "", ""},
      {Time::fromUnix(2, 0), "a,\"message\":\"b\"}", "a,\"message\":\"b\"}"},
  };
  RecordLog log;
  for (const auto& c : cases) log.push_back({c.time, c.message});
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].Timestamp, cases[i].time) << i;
    EXPECT_EQ(log[i].Message, cases[i].readBack) << i;
  }
}

}  // namespace
}  // namespace vz
