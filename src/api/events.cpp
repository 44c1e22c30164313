#include "api/events.h"

#include <algorithm>

#include "base/json.h"

namespace vz {

using SteadyClock = std::chrono::steady_clock;

EventHub::EventHub(RecordStore& store, Enrich enrich, Options options)
    : store_(store),
      enrich_(std::move(enrich)),
      options_(options),
      root_(withCancel(Context::background())),
      revision_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {
  sender_ = std::thread([this] { run(); });
  refresher_ = std::thread([this] { refreshLoop(); });
}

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
  refreshWake_.notify_all();
  sender_.join();
  refresher_.join();
  for (auto& s : open) s->out->close();
}

std::uint64_t EventHub::revisionLocked(const std::string& id, const std::string& user) {
  auto [it, inserted] = revisions_.try_emplace(id, 0, user);
  if (inserted) it->second.first = ++revision_;
  return it->second.first;
}

void EventHub::changed(const std::string& id, const std::string& user) {
  MutexLock lk(mu_);
  revisions_.insert_or_assign(id, std::make_pair(++revision_, user));
  bool any = false;
  for (auto& s : streams_) {
    if (s->user == user && (s->id.empty() || s->id == id)) {
      s->dirty[id] = true;
      any = true;
    }
  }
  if (any) wake_.notify_one();
}

std::optional<std::uint64_t> EventHub::reserve() {
  MutexLock lk(mu_);
  std::erase_if(streams_, [](const StreamPtr& s) { return s->out->done().done(); });
  if (stopping_ || reserved_ + static_cast<int>(streams_.size()) >= kMaxStreams) return std::nullopt;
  ++reserved_;
  return revision_;
}

void EventHub::release() {
  MutexLock lk(mu_);
  --reserved_;
}

int EventHub::streams() const {
  MutexLock lk(mu_);
  int open = 0;
  for (const auto& s : streams_) open += s->out->done().done() ? 0 : 1;
  return reserved_ + open;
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

std::string EventHub::recordEvent(const DeploymentRecord& r, std::uint64_t revision) {
  // The compact encoding has no line feed, so the record is one data line.
  return "event: record\nid: " + std::to_string(revision) + "\ndata: " + json::encode(r) + "\n\n";
}

std::string EventHub::deletedEvent(const std::string& id, std::uint64_t revision) {
  json::Writer w;
  w.beginObject().member("id", id).endObject();
  return "event: deleted\nid: " + std::to_string(revision) + "\ndata: " + w.take() + "\n\n";
}

void EventHub::open(std::shared_ptr<BodyStream> out, const std::string& user, const std::string& id,
                    const std::vector<DeploymentRecord>& records, std::uint64_t asOf) {
  auto s = std::make_shared<Stream>();
  s->out = out;
  s->user = user;
  s->id = id;
  const auto now = SteadyClock::now();
  s->lastWrite = now;
  s->liveAt = now;
  std::string opening;
  {
    MutexLock lk(mu_);
    --reserved_;
    if (stopping_) return out->close();
    for (const auto& r : records) {
      s->live[r.ID] = liveOf(r);
      s->lastEvent[r.ID] = now;
      opening += recordEvent(r, revisionLocked(r.ID, user));
    }
    // What changed since the records were read follows at once.
    for (const auto& [rid, rev] : revisions_) {
      if (rev.first > asOf && rev.second == user && (id.empty() || rid == id)) s->dirty[rid] = true;
    }
    streams_.push_back(s);
  }
  if (!opening.empty()) out->write(std::move(opening));
  wake_.notify_one();
}

void EventHub::run() {
  struct Job {
    StreamPtr stream;
    std::string id;
    std::uint64_t revision = 0;
    std::optional<Live> live;
  };
  MutexLock lk(mu_);
  while (!stopping_) {
    const auto now = SteadyClock::now();
    auto next = now + std::chrono::seconds(1);
    std::vector<Job> jobs;
    std::vector<StreamPtr> quiet;
    std::erase_if(streams_, [](const StreamPtr& s) { return s->out->done().done(); });
    for (auto& s : streams_) {
      for (auto it = s->dirty.begin(); it != s->dirty.end();) {
        auto last = s->lastEvent.find(it->first);
        auto due = last == s->lastEvent.end() ? now : last->second + options_.minInterval;
        if (due > now) {
          next = std::min(next, due);
          ++it;
          continue;
        }
        Job job{s, it->first, 0, std::nullopt};
        if (auto r = revisions_.find(it->first); r != revisions_.end()) job.revision = r->second.first;
        if (auto l = s->live.find(it->first); l != s->live.end()) job.live = l->second;
        jobs.push_back(std::move(job));
        s->lastEvent[it->first] = now;
        s->lastWrite = now;
        it = s->dirty.erase(it);
      }
      if (now - s->lastWrite >= options_.keepAlive) {
        quiet.push_back(s);
        s->lastWrite = now;
      }
      next = std::min(next, s->lastWrite + options_.keepAlive);
      if (!s->refreshing && now - s->liveAt >= options_.liveRefresh) {
        s->refreshing = true;
        refreshQueue_.push_back(s);
        refreshWake_.notify_one();
      }
    }
    if (jobs.empty() && quiet.empty()) {
      wake_.wait_until(lk, next);
      continue;
    }
    // The store is read, and the streams written, without the hub's lock.
    lk.unlock();
    for (auto& job : jobs) {
      auto r = store_.find(job.id, job.stream->user);
      if (!r) {
        job.stream->out->write(deletedEvent(job.id, job.revision));
        if (!job.stream->id.empty()) job.stream->out->close();
        continue;
      }
      populateRecordIdentity(*r);
      if (job.live) applyLive(*r, *job.live);
      job.stream->out->write(recordEvent(*r, job.revision));
    }
    for (auto& s : quiet) s->out->write(": keep-alive\n\n");
    lk.lock();
  }
}

void EventHub::refreshLoop() {
  MutexLock lk(mu_);
  for (;;) {
    refreshWake_.wait(lk, [&]() REQUIRES(mu_) { return stopping_ || !refreshQueue_.empty(); });
    if (stopping_) return;
    StreamPtr s = std::move(refreshQueue_.front());
    refreshQueue_.pop_front();
    const std::string user = s->user, id = s->id;
    lk.unlock();
    std::vector<DeploymentRecord> records;
    if (id.empty()) {
      records = store_.list(user);
    } else if (auto r = store_.find(id, user)) {
      records.push_back(std::move(*r));
    }
    if (!s->out->done().done() && !records.empty()) {
      WithCancel limited = store_.clock().withTimeout(root_.ctx, std::chrono::seconds(10));
      enrich_(limited.ctx, records, user);
      limited.cancel();
    }
    lk.lock();
    s->refreshing = false;
    s->liveAt = SteadyClock::now();
    bool any = false;
    for (const auto& r : records) {
      Live now = liveOf(r);
      auto [it, inserted] = s->live.try_emplace(r.ID, now);
      if (!inserted && it->second == now) continue;
      it->second = now;
      s->dirty[r.ID] = true;
      any = true;
    }
    if (any) wake_.notify_one();
  }
}

}  // namespace vz
