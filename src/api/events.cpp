/*
 * Turns record changes into Server-Sent Events, with one thread that writes and one that refetches
 * live figures. A change marks the record dirty on each matching stream and wakes the writer,
 * which reads the record once its interval has passed, lays the stream's live figures over it and
 * sends the JSON if it differs from what that stream last sent. The refresher feeds the same path
 * by marking records whose figures moved. Both threads work on shared streams under one lock and
 * drop it for store reads, Host calls and writes. A caller reserves a place before it opens a
 * stream, and opening uses that place up.
 */
#include "api/events.h"

#include <algorithm>

#include "base/json.h"

namespace vz {

namespace {

// Whole seconds and the truncated rest are joined: 1700 s and 250,000,000 ns give 1,700,250.
std::uint64_t unixMillis(const Time& t) {
  return static_cast<std::uint64_t>(t.unixSeconds() * 1000 + t.nanos() / 1'000'000);
}

// The compact encoding has no line feed, so the record is one data line.
void appendRecordEvent(std::string& out, std::uint64_t id, const std::string& data) {
  out += "event: record\nid: ";
  out += std::to_string(id);
  out += "\ndata: ";
  out += data;
  // The blank line ends the event; without it a client would go on collecting fields.
  out += "\n\n";
}

void appendDeletedEvent(std::string& out, std::uint64_t id, const std::string& record) {
  json::Writer w;
  w.beginObject().member("id", record).endObject();
  out += "event: deleted\nid: ";
  out += std::to_string(id);
  out += "\ndata: ";
  out += w.take();
  out += "\n\n";
}

}  // namespace

EventHub::EventHub(RecordStore& store, Clock& clock, Enrich enrich, Options options)
    : store_(store),
      clock_(clock),
      enrich_(std::move(enrich)),
      options_(options),
      root_(withCancel(Context::background())),
      revision_(unixMillis(clock.now())) {
  // The threads start in the body, when the mutex, the maps and the revision they use are already
  // constructed.
  sender_ = std::thread([this] { run(); });
  refresher_ = std::thread([this] { refreshLoop(); });
}

// The flag is set under the lock, so a later open() adds no stream. Cancel and notify bring both
// threads out of their waits before the joins. The streams are closed after the joins, when
// neither thread can still write to them.
EventHub::~EventHub() {
  std::vector<StreamPtr> open;
  {
    MutexLock lk(mu_);
    stopping_ = true;
    open = streams_;
    streams_.clear();
  }
  root_.cancel();
  wake_.notify_all();
  sender_.join();
  refresher_.join();
  for (auto& s : open) s->out->close();
}

// Does no reading or sending, as it may run under the store's lock. Repeated changes before the
// next event fall on the same dirty key and so become one event.
void EventHub::changed(const std::string& id, const std::string& user) {
  MutexLock lk(mu_);
  bool any = false;
  for (auto& s : streams_) {
    if (s->user == user && (s->id.empty() || s->id == id)) {
      s->dirty[id] = true;
      any = true;
    }
  }
  if (any) wakeLocked();
}

// One notification is enough, since the sending thread alone waits on wake_. The flag covers a
// wake that comes while that thread is busy.
void EventHub::wakeLocked() {
  woken_ = true;
  wake_.notify_one();
}

// A null user counts everyone. A stream whose output is done no longer counts, even if it has not
// been pruned yet.
int EventHub::heldLocked(const std::string* user) const {
  int held = 0;
  for (const auto& [u, places] : reserved_) held += user == nullptr || u == *user ? places : 0;
  for (const auto& s : streams_) {
    if ((user == nullptr || s->user == *user) && !s->out->done().done()) ++held;
  }
  return held;
}

EventHub::Admission EventHub::reserve(const std::string& user) {
  MutexLock lk(mu_);
  pruneLocked();
  // A hub that is stopping also answers full. The process limit is tested before the user's own.
  if (stopping_ || heldLocked(nullptr) >= kMaxStreams) return Admission::full;
  if (heldLocked(&user) >= kMaxStreamsPerUser) return Admission::userFull;
  ++reserved_[user];
  return Admission::held;
}

void EventHub::release(const std::string& user) {
  MutexLock lk(mu_);
  if (auto it = reserved_.find(user); it != reserved_.end() && --it->second <= 0) reserved_.erase(it);
}

int EventHub::streams() const {
  MutexLock lk(mu_);
  return heldLocked(nullptr);
}

EventHub::Live EventHub::liveOf(const DeploymentRecord& r) {
  return Live{r.MemoryUsageBytes, r.DiskUsageBytes, r.ReclaimableBytes, r.DiskUsageEstimated};
}

void EventHub::applyLive(DeploymentRecord& r, const Live& live) {
  r.MemoryUsageBytes = live.memory;
  r.DiskUsageBytes = live.disk;
  r.ReclaimableBytes = live.reclaimable;
  r.DiskUsageEstimated = live.estimated;
}

// Compares text, not pointers. If the newest state has id 100 and the text is equal, 100 is
// returned again; otherwise the revision is raised first and names the new state.
EventHub::State EventHub::stateLocked(const std::string& id, std::shared_ptr<const std::string> data) {
  State& newest = published_[id];
  if (newest.data == nullptr || *newest.data != *data) newest = State{++revision_, std::move(data)};
  return newest;
}

void EventHub::pruneLocked() {
  const std::size_t before = streams_.size();
  std::erase_if(streams_, [](const StreamPtr& s) { return s->out->done().done(); });
  if (streams_.size() == before) return;
  // A state no open stream has sent is not needed to name the next one:
  // that gets a new id anyway.
  std::erase_if(published_, [&](const auto& entry) REQUIRES(mu_) {
    return std::none_of(streams_.begin(), streams_.end(),
                        [&](const StreamPtr& s) { return s->sent.contains(entry.first); });
  });
}

void EventHub::open(std::shared_ptr<BodyStream> out, const std::string& user, const std::string& id,
                    const std::vector<DeploymentRecord>& records) {
  auto s = std::make_shared<Stream>();
  s->out = out;
  s->user = user;
  s->id = id;
  s->lastWrite = s->liveAt = clock_.now();
  for (const auto& r : records) s->live[r.ID] = liveOf(r);
  {
    MutexLock lk(mu_);
    // The held place becomes an open stream under one lock, so a concurrent reserve() never counts
    // both or neither. The place is used up even when the hub is stopping and the output is just
    // closed.
    if (auto it = reserved_.find(user); it != reserved_.end() && --it->second <= 0) reserved_.erase(it);
    if (!stopping_) {
      streams_.push_back(std::move(s));
      wakeLocked();
      return;
    }
  }
  out->close();
}

void EventHub::run() {
  // What to read from the store for one stream.
  struct Job {
    StreamPtr stream;
    std::string id;  // the record, or "" for every record of the stream's user
    std::map<std::string, Live> live;
  };
  // A record as read, to be sent; no data when it is gone.
  struct Draft {
    std::string id;
    std::shared_ptr<const std::string> data;
  };
  // An event to write: a record's state, or its deletion (no data).
  struct Event {
    std::string id;
    State state;
  };
  MutexLock lk(mu_);
  while (!stopping_) {
    woken_ = false;
    const Time now = clock_.now();
    // A pass comes at least about every second when idle, which also prunes streams whose output
    // has ended.
    Time next = now.add(std::chrono::seconds(1));
    std::vector<Job> jobs;
    std::vector<StreamPtr> quiet;
    pruneLocked();
    for (auto& s : streams_) {
      if (s->ended) continue;
      if (s->opening) {
        // The opening read sees every change made so far.
        s->opening = false;
        s->dirty.clear();
        jobs.push_back(Job{s, s->id, s->live});
      }
      for (auto it = s->dirty.begin(); it != s->dirty.end();) {
        auto last = s->lastEvent.find(it->first);
        // A record without an earlier event is due at once. With the default 250 ms, an event at
        // 1000 and a change at 1100 give 1250; until then the key stays dirty and next is pulled
        // forward to that time.
        const Time due = last == s->lastEvent.end() ? now : last->second.add(options_.minInterval);
        if (due > now) {
          next = std::min(next, due);
          ++it;
          continue;
        }
        Job job{s, it->first, {}};
        // The figures are copied into the job because refresh() may change the stream's map while
        // the job runs without the lock.
        if (auto l = s->live.find(it->first); l != s->live.end()) job.live.insert(*l);
        jobs.push_back(std::move(job));
        it = s->dirty.erase(it);
      }
      if (now.since(s->lastWrite) >= options_.keepAlive) {
        quiet.push_back(s);
        s->lastWrite = now;
      }
      next = std::min(next, s->lastWrite.add(options_.keepAlive));
    }
    if (jobs.empty() && quiet.empty()) {
      clock_.waitUntil(root_.ctx, wake_, lk, next, [&]() REQUIRES(mu_) { return woken_; });
      continue;
    }

    // Job by job, the store is read and the stream written without the
    // hub's lock; the ids are given under it, in the order the events go out.
    lk.unlock();
    for (auto& job : jobs) {
      std::vector<Draft> drafts;
      std::vector<DeploymentRecord> records;
      if (job.id.empty()) {
        records = store_.list(job.stream->user);
      } else if (auto r = store_.find(job.id, job.stream->user)) {
        records.push_back(std::move(*r));
      } else {
        drafts.push_back(Draft{job.id, nullptr});
      }
      for (auto& r : records) {
        populateRecordIdentity(r, store_.settings().apiKey);
        // Live figures come from the stream, not from the store's record, so an event between two
        // refreshes repeats the last ones fetched.
        if (auto l = job.live.find(r.ID); l != job.live.end()) applyLive(r, l->second);
        drafts.push_back(Draft{r.ID, std::make_shared<const std::string>(json::encode(r))});
      }

      std::vector<Event> events;
      bool close = false;
      lk.lock();
      Stream& s = *job.stream;
      for (auto& d : drafts) {
        // Set even if the text turns out unchanged, so the interval limits store reads as well as
        // events.
        s.lastEvent[d.id] = now;
        if (d.data == nullptr) {
          // A stream of every record hears only of the end of a record it showed.
          const bool shown = s.sent.erase(d.id) > 0;
          s.live.erase(d.id);
          s.lastEvent.erase(d.id);
          published_.erase(d.id);
          if (!shown && s.id.empty()) continue;
          events.push_back(Event{d.id, State{++revision_, nullptr}});
          // Marked under the lock, so later passes skip the stream although its output is closed
          // further down.
          close = s.ended = !s.id.empty();
          continue;
        }
        State state = stateLocked(d.id, std::move(d.data));
        auto [last, first] = s.sent.try_emplace(d.id, state);
        if (!first) {
          // Equal text can sit under another id: this stream sent A as 5, others then got B as 6
          // and A again as 7. The pointers differ, the text does not, and nothing is sent.
          if (last->second.data == state.data || *last->second.data == *state.data) continue;
          last->second = state;
        }
        events.push_back(Event{d.id, std::move(state)});
      }
      if (!events.empty()) s.lastWrite = now;
      lk.unlock();

      if (events.empty()) continue;
      std::string text;
      for (const auto& e : events) {
        if (e.state.data != nullptr) {
          appendRecordEvent(text, e.state.id, *e.state.data);
        } else {
          appendDeletedEvent(text, e.state.id, e.id);
        }
      }
      job.stream->out->write(std::move(text));
      if (close) job.stream->out->close();
    }
    for (auto& s : quiet) s->out->write(": keep-alive\n\n");
    // Releases the stream references before the lock is taken again, so a last reference is not
    // destroyed under it.
    jobs.clear();
    quiet.clear();
    lk.lock();
  }
}

void EventHub::refreshLoop() {
  for (;;) {
    const Time now = clock_.now();
    Time wake = now.add(options_.liveRefresh);
    std::vector<StreamPtr> due;
    {
      MutexLock lk(mu_);
      if (stopping_) return;
      for (const auto& s : streams_) {
        const Time at = s->liveAt.add(options_.liveRefresh);
        if (at <= now) {
          due.push_back(s);
        } else {
          wake = std::min(wake, at);
        }
      }
    }
    for (const auto& s : due) refresh(s);
    // A stream opened from now on is due no earlier than wake.
    if (due.empty() && !clock_.sleep(root_.ctx, wake.since(now))) return;
  }
}

void EventHub::refresh(const StreamPtr& s) {
  // The stream's out, user and id are set before it is shared and never change.
  std::vector<DeploymentRecord> records;
  if (s->id.empty()) {
    records = store_.list(s->user);
  } else if (auto r = store_.find(s->id, s->user)) {
    records.push_back(std::move(*r));
  }
  // The Host is not asked for a stream that has ended. The ten seconds cover all of the stream's
  // records together.
  if (!s->out->done().done() && !records.empty()) {
    WithCancel limited = clock_.withTimeout(root_.ctx, std::chrono::seconds(10));
    enrich_(limited.ctx, records, s->user);
    limited.cancel();
  }
  // Taken after the fetch, so a slow Host still gets a full interval before the next one.
  const Time at = clock_.now();
  MutexLock lk(mu_);
  s->liveAt = at;
  bool any = false;
  for (const auto& r : records) {
    Live now = liveOf(r);
    auto [it, inserted] = s->live.try_emplace(r.ID, now);
    // Unchanged figures mark nothing dirty. A record the stream had no figures for counts as
    // changed.
    if (!inserted && it->second == now) continue;
    it->second = now;
    s->dirty[r.ID] = true;
    any = true;
  }
  if (any) wakeLocked();
}

}  // namespace vz
