// Event streams over real sockets, against the simulated Host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/events.h"
#include "api_fixture.h"
#include "base/server_events.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Event {
  std::string type;  // "record" or "deleted"
  std::string id;
  nlohmann::json data;
};

// One event stream, read as it comes.
class EventReader {
 public:
  EventReader(int port, const std::string& path, const std::string& user) : conn_(port) {
    conn_.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: " + user + "\r\n\r\n");
  }

  // The answer's head ("" when the connection closed first).
  std::string head(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!headSeen_ && !closed_ && std::chrono::steady_clock::now() < until) fill(50ms);
    auto end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return buf_;
    std::string h = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return h;
  }

  // The next event (comments skipped), or nothing within limit.
  std::optional<Event> next(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto e = take()) return e;
      if (closed_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
      fill(50ms);
    }
  }
  bool closed() const { return closed_; }

 private:
  bool fill(std::chrono::milliseconds quiet) {
    bool closed = false;
    std::string got = conn_.readToEnd(&closed, static_cast<int>(quiet.count()));
    // The body is chunked: the chunk sizes are dropped, keeping the data.
    raw_ += got;
    if (closed) closed_ = true;
    dechunk();
    return !got.empty();
  }
  void dechunk() {
    if (buf_.find("\r\n\r\n") == std::string::npos && !headSeen_) {
      buf_ += raw_;
      raw_.clear();
      auto end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      headSeen_ = true;
      raw_ = buf_.substr(end + 4);
      buf_.erase(end + 4);
    }
    for (;;) {
      auto eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      events_.feed(std::string_view(raw_).substr(eol + 2, size));
      raw_.erase(0, eol + 2 + size + 2);
    }
  }
  std::optional<Event> take() {
    auto e = events_.next();
    if (!e) return std::nullopt;
    return Event{e->type, e->id, nlohmann::json::parse(e->data, nullptr, false)};
  }

  RawConnection conn_;
  std::string raw_, buf_;
  ServerEventParser events_;
  bool headSeen_ = false;
  bool closed_ = false;
};

class Events : public ApiFixture {
 protected:
  std::string user() const { return std::string(hostsim::kDefaultUser); }
  std::string path(const std::string& id) const { return "/api/v1/deployments/" + id + "/events"; }

  // A record of the user on the pair, written straight into the store.
  DeploymentRecord record(const std::string& id, RecordStatus status) {
    DeploymentRecord r;
    r.ID = id;
    r.UserID = user();
    r.Status = status;
    r.Stage = StageWord::read(wordOf(status));
    r.SerialNumbers = {a, b};
    r.SerialNumber = a;
    r.DeviceName = "pair";
    r.StartedAt = clock.now();
    return r;
  }

  // Events of the stream until one satisfies pred (that one included), or
  // none comes within limit.
  static std::vector<Event> until(EventReader& events, const std::function<bool(const Event&)>& pred,
                                  std::chrono::milliseconds limit = 10s) {
    std::vector<Event> seen;
    while (auto e = events.next(limit)) {
      seen.push_back(*e);
      if (pred(*e)) break;
    }
    return seen;
  }

  // The rule of one stream: each event of a record carries content the
  // record's previous event did not, under a larger id.
  static void expectEachEventNew(const std::vector<Event>& seen) {
    std::map<std::string, const Event*> last;
    for (const auto& e : seen) {
      if (e.type != "record") continue;
      const std::string rid = e.data.value("id", "");
      if (auto it = last.find(rid); it != last.end()) {
        EXPECT_GT(std::stoull(e.id), std::stoull(it->second->id)) << "record " << rid << ": " << e.data.dump();
        EXPECT_NE(e.data, it->second->data) << "record " << rid << ": event " << e.id << " repeats event "
                                            << it->second->id;
      }
      last[rid] = &e;
    }
  }
};

TEST_F(Events, AStreamFollowsADeploymentToSucceededThenItsDeletion) {
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  EventReader events(loop->port(), path(id), user());
  std::string head = events.head();
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream"));

  std::vector<Event> seen;
  std::string lastStatus;
  for (auto e = events.next(); e; e = events.next()) {
    seen.push_back(*e);
    ASSERT_EQ(e->type, "record");
    EXPECT_EQ(e->data["id"], id);
    lastStatus = e->data["status"];
    if (lastStatus == "succeeded") break;
  }
  ASSERT_EQ(lastStatus, "succeeded");
  ASSERT_GE(seen.size(), 3u) << "the opening state, the stages, the end";
  // Revisions only grow; progress never falls.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(std::stoull(seen[i].id), std::stoull(seen[i - 1].id));
    EXPECT_GE(seen[i].data["progress"], seen[i - 1].data["progress"]);
  }
  // The last event is the record as the read answers it, but for the live
  // figures, which a stream fetches at most every 10 s.
  auto read = call("GET", "/api/v1/deployments/" + id);
  ASSERT_EQ(read.status, 200);
  nlohmann::json last = seen.back().data;
  for (const char* live : {"memoryUsageBytes", "diskUsageBytes", "reclaimableBytes", "diskUsageEstimated"}) {
    last.erase(live);
    read.json.erase(live);
  }
  EXPECT_EQ(last, read.json);

  ASSERT_TRUE(waitForWorker(id));
  auto deleted = call("DELETE", "/api/v1/deployments/" + id);
  ASSERT_EQ(deleted.status / 100, 2) << deleted.body;
  std::optional<Event> e;
  while ((e = events.next()) && e->type == "record") {
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "deleted");
  EXPECT_EQ(e->data["id"], id);
  EXPECT_FALSE(events.next(3s));
  EXPECT_TRUE(events.closed());
}

TEST_F(Events, AnotherUsersOrAnUnknownRecordGetsTheReadsNotFound) {
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  for (const auto& [who, target] : {std::pair<std::string, std::string>{"someone-else", id}, {user(), "ffffffffffffffffffffffff"}}) {
    auto read = call("GET", "/api/v1/deployments/" + target, "", who);
    ASSERT_EQ(read.status, 404);
    for (const char* prefix : {"/api/v1/deployments/", "/api/deployments/"}) {
      auto stream = call("GET", prefix + target + "/events", "", who);
      EXPECT_EQ(stream.status, 404);
      EXPECT_EQ(stream.body, read.body);
    }
  }
  EXPECT_EQ(server->events().streams(), 0);
}

TEST_F(Events, TheSixtyFifthStreamIsRefused) {
  // Four users, each with its full share.
  const std::vector<std::string> users{user(), "user-2", "user-3", "user-4"};
  static_assert(EventHub::kMaxStreams == 4 * EventHub::kMaxStreamsPerUser);
  std::vector<std::unique_ptr<EventReader>> open;
  for (int i = 0; i < EventHub::kMaxStreams; ++i) {
    const std::string& who = users[static_cast<std::size_t>(i / EventHub::kMaxStreamsPerUser)];
    open.push_back(std::make_unique<EventReader>(loop->port(), "/api/v1/deployments/events", who));
    ASSERT_THAT(open.back()->head(), ::testing::StartsWith("HTTP/1.1 200")) << "stream " << i + 1;
  }
  EXPECT_EQ(server->events().streams(), EventHub::kMaxStreams);
  auto refused = call("GET", "/api/v1/deployments/events", "", "user-5");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json["error"], "too many event streams");
  EXPECT_EQ(refused.header("Retry-After"), "5");
  // Once one leaves, there is room again.
  open.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    std::this_thread::sleep_for(100ms);
    EventReader again(loop->port(), "/api/v1/deployments/events", "user-5");
    admitted = again.head().starts_with("HTTP/1.1 200");
  }
  EXPECT_TRUE(admitted);
}

TEST_F(Events, OneUserHoldsAtMostItsShareAndTheOthersStillGetStreams) {
  std::vector<std::unique_ptr<EventReader>> mine;
  for (int i = 0; i < EventHub::kMaxStreamsPerUser; ++i) {
    mine.push_back(std::make_unique<EventReader>(loop->port(), "/api/v1/deployments/events", user()));
    ASSERT_THAT(mine.back()->head(), ::testing::StartsWith("HTTP/1.1 200")) << "stream " << i + 1;
  }
  // Beyond the share, on either kind of stream, the user is refused; the
  // place a per-record stream would take is not kept.
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  for (const std::string& target : {std::string("/api/v1/deployments/events"), path(created.json["id"])}) {
    SCOPED_TRACE(target);
    auto refused = call("GET", target);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json["error"], "too many event streams for this user");
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_THAT(refused.header("Content-Type"), HasSubstr("application/json"));
  }
  EXPECT_EQ(server->events().streams(), EventHub::kMaxStreamsPerUser);
  // Every other user still gets streams.
  std::vector<std::unique_ptr<EventReader>> theirs;
  for (const std::string who : {"user-2", "user-3"}) {
    for (int i = 0; i < 2; ++i) {
      theirs.push_back(std::make_unique<EventReader>(loop->port(), "/api/v1/deployments/events", who));
      EXPECT_THAT(theirs.back()->head(), ::testing::StartsWith("HTTP/1.1 200")) << who;
    }
  }
  // When one of the user's streams ends, the user has a place again.
  mine.pop_back();
  bool admitted = false;
  for (int i = 0; i < 50 && !admitted; ++i) {
    std::this_thread::sleep_for(100ms);
    EventReader again(loop->port(), "/api/v1/deployments/events", user());
    admitted = again.head().starts_with("HTTP/1.1 200");
  }
  EXPECT_TRUE(admitted);
}

TEST_F(Events, ARecordUnchangedSinceStartUpOpensWithOneEvent) {
  putRecord(record("0000000000000000000000a1", RecordStatus::failed));
  for (const std::string& target : {std::string("/api/v1/deployments/events"), path("0000000000000000000000a1")}) {
    SCOPED_TRACE(target);
    restartService();
    EventReader events(loop->port(), target, user());
    auto opening = events.next();
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->data["id"], "0000000000000000000000a1");
    // Nothing changes, so nothing more comes (the coalescing window is 250 ms).
    auto again = events.next(1500ms);
    EXPECT_FALSE(again) << "event " << again->id << " after opening event " << opening->id << ": "
                        << again->data.dump();
  }
}

TEST_F(Events, NewLiveFiguresComeUnderANewId) {
  const std::string id = "0000000000000000000000b1";
  putRecord(record(id, RecordStatus::succeeded));
  const std::string usage = "/devices/*/services/*/resources";
  answerWith(usage, {{"diskUsageBytes", 111}, {"reclaimableBytes", 11}, {"estimated", false}});
  EventReader events(loop->port(), path(id), user());
  auto opening = events.next();
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->data["diskUsageBytes"], 111);

  // The Host reports new figures; the stream asks again within 10 s of the
  // service's clock.
  sim.clearScripts();
  answerWith(usage, {{"diskUsageBytes", 222}, {"reclaimableBytes", 22}, {"estimated", false}});
  auto seen = until(events, [](const Event& e) { return e.data["diskUsageBytes"] == 222; }, 15s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().data["diskUsageBytes"], 222);
  EXPECT_EQ(seen.back().data["reclaimableBytes"], 22);
  seen.insert(seen.begin(), *opening);
  expectEachEventNew(seen);
}

TEST_F(Events, AChangeWhileTheOpeningIsBuiltIsShownUnderItsOwnId) {
  const std::string id = "0000000000000000000000c1";
  putRecord(record(id, RecordStatus::succeeded));
  for (const std::string& target : {std::string("/api/v1/deployments/events"), path(id)}) {
    SCOPED_TRACE(target);
    // The live figures of the opening take a while to come; the record is
    // renamed meanwhile.
    sim.script({.method = "GET", .path = "/devices/*/resources", .times = 1, .action = hostsim::Action::hold});
    EventReader events(loop->port(), target, user());
    ASSERT_TRUE(eventually([&] { return sim.waiting() == 1; }));
    const std::string name = "renamed for " + target;
    auto renamed = call("PATCH", "/api/v1/deployments/" + id, nlohmann::json{{"deviceName", name}}.dump());
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    sim.releaseHeld();

    auto seen = until(events, [&](const Event& e) { return e.data["deviceName"] == name; });
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().data["deviceName"], name);
    // Whatever follows within a while is new as well.
    while (auto e = events.next(1s)) seen.push_back(*e);
    expectEachEventNew(seen);
    sim.clearScripts();
  }
}

TEST_F(Events, EveryServingProbeIsAnEvent) {
  auto created = create();
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = created.json["id"];
  ASSERT_TRUE(waitForWorker(id));
  EventReader events(loop->port(), path(id), user());
  auto opening = events.next();
  ASSERT_TRUE(opening);
  ASSERT_EQ(opening->data["status"], "succeeded");
  EXPECT_FALSE(opening->data.contains("serving"));

  server->startServingWatchdog(2s);  // 100 ms on the fixture's clock
  // The first probe answers: no log line, but the read now carries it.
  auto seen = until(events, [](const Event& e) { return e.data.contains("serving"); });
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.back().data.contains("serving"));
  EXPECT_EQ(seen.back().data["serving"]["ok"], true);
  EXPECT_EQ(seen.back().data["logs"], opening->data["logs"]);
  const nlohmann::json first = seen.back().data["serving"];
  // The next probe is a change of its time.
  auto later = until(events, [&](const Event& e) { return e.data.contains("serving") && e.data["serving"] != first; });
  ASSERT_FALSE(later.empty());
  EXPECT_NE(later.back().data["serving"]["checkedAt"], first["checkedAt"]);
  seen.insert(seen.begin(), *opening);
  seen.insert(seen.end(), later.begin(), later.end());
  expectEachEventNew(seen);
}


// A stream's body that keeps each piece written to it. Its client stays
// until the test ends.
class CapturedStream : public BodyStream {
 public:
  bool write(std::string piece) override EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      pieces_.push_back(std::move(piece));
    }
    cv_.notify_all();
    return true;
  }
  void close() override EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  const Context& done() const override { return client_.ctx(); }

  // The pieces written so far, once there are n of them or 10 s of real
  // time have passed.
  std::vector<std::string> await(std::size_t n) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    cv_.wait_for(lk, 10s, [&]() REQUIRES(mu_) { return pieces_.size() >= n; });
    return pieces_;
  }
  std::vector<std::string> pieces() EXCLUDES(mu_) { return await(0); }
  // Whether the stream was closed, waiting at most 10 s of real time for it.
  bool closed() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return cv_.wait_for(lk, 10s, [&]() REQUIRES(mu_) { return closed_; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> pieces_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  ScopedContext client_{withCancel(Context::background())};
};

// The hub alone over a record store, on a clock that moves only when the
// test moves it, with the live figures from the test.
class EventsInSimulatedTime : public ::testing::Test {
 protected:
  static constexpr std::string_view kUser = "user-1";
  static constexpr std::string_view kId = "0000000000000000000000d1";
  // The hub's clock starts at 1'800'000'000 s: ids follow its milliseconds.
  static constexpr std::uint64_t kFirstId = 1'800'000'000'000 + 1;

  void SetUp() override {
    ASSERT_TRUE(store.load());
    store.setChangeObserver([this](const std::string& id, const std::string& user) { hub.changed(id, user); });
    DeploymentRecord r;
    r.ID = std::string(kId);
    r.UserID = std::string(kUser);
    r.Status = RecordStatus::deploying;
    r.Stage = StageWord::read("deploying");
    r.StartedAt = clock.now();
    ASSERT_TRUE(store.TEST_put(r));
  }

  // A stream of every record of the user, opened as the handler opens it,
  // and its opening event.
  std::shared_ptr<CapturedStream> open() {
    EXPECT_EQ(hub.reserve(std::string(kUser)), EventHub::Admission::held);
    auto out = std::make_shared<CapturedStream>();
    std::vector<DeploymentRecord> records = store.list(std::string(kUser));
    enrich(records);
    hub.open(out, std::string(kUser), "", records);
    auto pieces = out->await(1);
    EXPECT_EQ(pieces.size(), 1u);
    EXPECT_EQ(event(pieces.at(0)).id, std::to_string(kFirstId));
    return out;
  }

  // The one event a piece carries.
  static Event event(const std::string& piece) {
    EXPECT_TRUE(piece.ends_with("\n\n")) << piece;
    ServerEventParser parser;
    parser.feed(piece);
    auto e = parser.next();
    EXPECT_TRUE(e) << piece;
    if (!e) return Event{};
    return Event{e->type, e->id, nlohmann::json::parse(e->data, nullptr, false)};
  }

  void enrich(std::vector<DeploymentRecord>& records) EXCLUDES(mu) {
    MutexLock lk(mu);
    ++enriched;
    for (auto& r : records) r.DiskUsageBytes = disk;
  }

  // Every wait of the hub's sending thread holds one deadline of the clock.
  void settle() { ASSERT_TRUE(clock.waitForDeadlines(1)); }

  const EventHub::Options options{};
  TempDir dir;
  SimulatedClock clock;
  RecordStore store{dir.path() + "/deployments.json", clock};
  Mutex mu;
  std::int64_t disk GUARDED_BY(mu) = 111;
  int enriched GUARDED_BY(mu) = 0;
  EventHub hub{store, clock,
               [this](const Context&, std::vector<DeploymentRecord>& records, const std::string&) { enrich(records); },
               options};
};

TEST_F(EventsInSimulatedTime, ABurstOfChangesIsOneEventOnceTheIntervalHasPassed) {
  auto out = open();
  for (int i = 1; i <= 100; ++i) {
    store.reportProgress(std::string(kId), {.stage = StageWord::hostPhase("deploying"),
                                            .message = "step " + std::to_string(i),
                                            .progress = i});
  }
  settle();
  clock.advance(options.minInterval - 1ms);
  settle();
  EXPECT_EQ(out->pieces().size(), 1u) << "an event before the interval has passed";

  clock.advance(1ms);
  auto pieces = out->await(2);
  ASSERT_EQ(pieces.size(), 2u);
  const Event last = event(pieces[1]);
  EXPECT_EQ(last.type, "record");
  EXPECT_EQ(last.id, std::to_string(kFirstId + 1));
  EXPECT_EQ(last.data["progress"], 100);
  EXPECT_EQ(last.data["message"], "step 100");
  // Nothing was left behind.
  clock.advance(options.minInterval);
  settle();
  EXPECT_EQ(out->pieces().size(), 2u);
}

TEST_F(EventsInSimulatedTime, AQuietStreamGetsAKeepAliveCommentEveryKeepAlive) {
  auto out = open();
  // With `written` pieces out, the comment comes once keepAlive has passed
  // since the last of them, and not before.
  auto keepAliveAfter = [&](std::size_t written) {
    settle();
    clock.advance(options.keepAlive - 1ms);
    settle();
    EXPECT_EQ(out->pieces().size(), written) << "a comment before keepAlive has passed";
    clock.advance(1ms);
    auto pieces = out->await(written + 1);
    ASSERT_EQ(pieces.size(), written + 1);
    EXPECT_EQ(pieces.back(), ": keep-alive\n\n");
  };
  keepAliveAfter(1);
  // An event counts as a write: the next comment comes keepAlive after it.
  settle();
  clock.advance(5s);
  store.reportProgress(std::string(kId), {.stage = StageWord::hostPhase("deploying"), .progress = 50});
  auto pieces = out->await(3);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(event(pieces[2]).data["progress"], 50);
  keepAliveAfter(3);
}

TEST_F(EventsInSimulatedTime, LiveFiguresAreFetchedEveryLiveRefreshAndNewOnesAreAnEvent) {
  auto out = open();
  {
    MutexLock lk(mu);
    EXPECT_EQ(enriched, 1) << "the opening only";
    disk = 222;
  }
  // The refresher sleeps until the stream is due, a whole liveRefresh.
  ASSERT_TRUE(clock.waitForSleepCalls(1));
  EXPECT_EQ(clock.sleeps().back(), options.liveRefresh);
  settle();
  clock.advance(options.liveRefresh);
  auto pieces = out->await(2);
  ASSERT_EQ(pieces.size(), 2u);
  const Event fresh = event(pieces[1]);
  EXPECT_EQ(fresh.id, std::to_string(kFirstId + 1));
  EXPECT_EQ(fresh.data["diskUsageBytes"], 222);
  {
    MutexLock lk(mu);
    EXPECT_EQ(enriched, 2);
  }
  // The same figures again are no event; the refresh after that is due a
  // liveRefresh after this one.
  ASSERT_TRUE(clock.waitForSleepCalls(2));
  EXPECT_EQ(clock.sleeps().back(), options.liveRefresh);
  clock.advance(options.liveRefresh);
  ASSERT_TRUE(clock.waitForSleepCalls(3));
  settle();
  {
    MutexLock lk(mu);
    EXPECT_EQ(enriched, 3);
  }
  EXPECT_EQ(out->pieces().size(), 2u);
}


TEST_F(EventsInSimulatedTime, AStreamOfOneRecordSendsNothingAfterItsDeletion) {
  // The record is gone before its stream opens: the opening is its deletion.
  const std::string gone = "0000000000000000000000e1";
  auto out = std::make_shared<CapturedStream>();
  ASSERT_EQ(hub.reserve(std::string(kUser)), EventHub::Admission::held);
  hub.open(out, std::string(kUser), gone, {});
  auto pieces = out->await(1);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(event(pieces[0]).type, "deleted");
  EXPECT_EQ(event(pieces[0]).data["id"], gone);
  EXPECT_TRUE(out->closed());
  // Its client has not left yet; a change heard meanwhile is not an event.
  hub.changed(gone, std::string(kUser));
  settle();
  clock.advance(options.minInterval);
  settle();
  EXPECT_EQ(out->pieces().size(), 1u);
}

}  // namespace
}  // namespace vz::testing
