// How the Host's long work moves on with wall time, and how it reports it:
// artifact preparations, image loads and service deploys. Nothing runs in
// the background: advance() settles what has ended by now whenever the
// simulator is asked anything.
#include <algorithm>
#include <cmath>
#include <utility>

#include "state.h"

namespace vz::hostsim {

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// Rounds down: 2 s of 3 s gives 66. A whole of zero or less counts as finished, which also avoids
// dividing by zero. The result can leave 0 to 100, so callers clamp it.
int percentOf(Duration part, Duration whole) {
  if (whole <= Duration::zero()) return 100;
  return static_cast<int>(std::floor(100.0 * seconds(part) / seconds(whole)));
}

// Rounds up, so a job with 0.2 s left gives 1 and not 0; a time already past gives 0.
std::int64_t etaSeconds(Duration left) {
  return left > Duration::zero() ? static_cast<std::int64_t>(std::ceil(seconds(left))) : 0;
}

// Steps back from the present: an instant 2.7 s ago gives unixNow() - 2. advance() uses it to date
// a deploy's end at the moment it was due, not when somebody asked.
std::int64_t unixAt(const HostSim::State& s, Instant t) {
  return s.unixNow() - static_cast<std::int64_t>(std::floor(seconds(s.now() - t)));
}

// Durations of the two kinds of job.
struct JobTimes {
  Duration first;   // downloading, or transferring to the device
  Duration second;  // verifying, or loading into the container runtime
  Duration total() const { return first + second; }
};

}  // namespace

// --- Time ----------------------------------------------------------------------

std::chrono::nanoseconds HostSim::State::transferTime(std::int64_t bytes) const {
  // Nothing to move, or no positive rate, takes no time. Otherwise 50,000,000 bytes at 100,000,000
  // bytes per second take 500,000,000 ns, half a second.
  if (bytes <= 0 || options.bytesPerSecond <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(bytes) * 1e9 / static_cast<double>(options.bytesPerSecond)));
}

namespace {

// A preparation downloads, then verifies for a tenth of that time; a load
// copies the archive to the device, then loads it for two fifths of that.
JobTimes jobTimes(const HostSim::State& s, const Job& job) {
  if (job.kind == Job::Kind::prepare) {
    auto download = s.transferTime(job.fetchBytes);
    return {download, job.verify ? download / 10 : Duration::zero()};
  }
  // A 10 s copy is followed by 4 s of loading, 14 s in all. The multiplication has to come first,
  // as 2 / 5 alone is 0 in integers.
  auto transfer = s.transferTime(job.size);
  return {transfer, transfer * 2 / 5};
}

}  // namespace

// Settles the running jobs and deploys whose time is up. End times are computed from the start,
// not taken from now, so a result does not depend on when someone asks. Settled entries are
// skipped, so a second call for the same instant changes nothing. The reports read the status
// stored here: without this call first, a job past its end would still be shown as running at 99
// percent.
void HostSim::State::advance(Instant now) {
  bool changed = false;
  for (auto& [id, job] : jobs) {
    if (job.status != "running") continue;
    JobTimes t = jobTimes(*this, job);
    // A negative percentage means that no failure is planned. This is tested before success, so
    // the failure still counts if nobody asked until the whole job was over. In an 11 s job, 50
    // percent fails it at 5.5 s.
    if (job.failAtPercent >= 0) {
      auto at = job.start + std::chrono::duration_cast<Duration>(t.total() * job.failAtPercent / 100);
      if (now >= at) {
        job.status = "failed";
        job.error = job.failError;
        job.ended = at;
        changed = true;
        continue;
      }
    }
    if (now < job.start + t.total()) continue;
    job.status = "succeeded";
    job.ended = job.start + t.total();
    changed = true;
    if (job.kind == Job::Kind::prepare) {
      for (const auto& f : job.files) {
        if (f.present) continue;
        DriveFile d;
        d.storagePath = job.storagePath;
        d.name = f.name;
        d.size = f.size;
        d.sha256 = f.sha256;
        d.rank = f.name.find("rank1") != std::string::npos ? 1 : 0;
        d.userId = job.user;
        drive[driveKey(d)] = d;
      }
    } else if (auto dev = devices.find(job.serial); dev != devices.end()) {
      // The device is looked up only now, as it may have gone since the job started, for instance
      // when a scenario replaced the devices; the image is then not recorded.
      dev->second.images[job.image] = job.imageId;
    }
  }
  auto stage = std::chrono::duration_cast<Duration>(options.deployStageTime);
  for (auto& [serial, dev] : devices) {
    for (auto& [id, svc] : dev.services) {
      if (!svc.deploy || svc.deploy->status != "deploying") continue;
      Deploy& d = *svc.deploy;
      // failStage counts from 0, and the deploy fails as that stage begins. Testing it before
      // success matters for a stage time of zero, where both conditions hold at once.
      if (d.failStage >= 0 && now >= d.start + stage * d.failStage) {
        d.status = "failed";
        d.error = d.failError;
        d.end = d.start + stage * d.failStage;
        d.finishedAt = unixAt(*this, d.end);
        // Rounds up so that deployReport() can get the stage back from the percentage. With three
        // stages, failing at index 1 gives (100 + 2) / 3 = 34, and 34 * 3 / 100 + 1 is 2, the
        // second stage; rounding down to 33 would give 1.
        d.endProgress = (d.failStage * 100 + kStageCount - 1) / kStageCount;
        changed = true;
      } else if (now >= d.start + stage * kStageCount) {
        d.status = "succeeded";
        d.end = d.start + stage * kStageCount;
        d.finishedAt = unixAt(*this, d.end);
        d.endProgress = 100;
        svc.running = true;
        svc.memory = options.serviceMemoryBytes;
        svc.cacheBuilt = true;
        changed = true;
      }
    }
  }
  // Ends the waits in waitUntil(), which return on the first wake-up; sleepUntil() sleeps on
  // unless its time is up or stopping is set.
  if (changed) cv.notify_all();
}

Instant HostSim::State::now() const { return Instant(clock.now().since(Time::fromUnix(0, 0))); }

Time HostSim::State::timeAt(Instant t) { return Time::fromUnix(0, 0).add(t.time_since_epoch()); }

std::int64_t HostSim::State::unixNow() const { return clock.now().unixSeconds(); }

void HostSim::State::waitUntil(MutexLock& lk, Instant until) {
  // The predicate holds from its second look on: the first wake-up, whatever
  // its cause, ends the wait.
  clock.waitUntil(Context::background(), cv, lk, timeAt(until),
                  [woken = false]() mutable { return std::exchange(woken, true); });
}

// Returns false when the simulator is stopping, true when the time was reached. Other
// notifications do not end the sleep, since the predicate looks at stopping alone.
bool HostSim::State::sleepUntil(MutexLock& lk, Instant until) {
  clock.waitUntil(Context::background(), cv, lk, timeAt(until), [&]() REQUIRES(mu) { return stopping; });
  return !stopping;
}

std::string HostSim::State::newJobId(std::string_view prefix) {
  return std::string(prefix) + "-" + sha256Hex(std::to_string(nextJob++) + "/" + std::to_string(this->unixNow())).value_or("").substr(0, 12);
}

// Hands out a planned failure once: the first entry of this kind, in list order, whose serial is
// empty (any device) or equal. It is copied before erase(), which invalidates the iterator.
std::optional<PendingFailure> HostSim::State::takeFailure(PendingFailure::Kind kind, const std::string& serial) {
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->kind == kind && (it->serial.empty() || it->serial == serial)) {
      PendingFailure f = *it;
      failures.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

bool HostSim::State::knownUser(const std::string& user) const {
  return !user.empty() && std::find(users.begin(), users.end(), user) != users.end();
}

// Without a deploy in progress this does nothing. It does not check whether the deploy's time was
// already up, so one that advance() has not settled yet fails here too.
void interruptDeploy(const HostSim::State& s, ServiceDir& svc, const std::string& error, Instant now) {
  if (!svc.deploy || svc.deploy->status != "deploying") return;
  Deploy& d = *svc.deploy;
  auto stageTime = std::chrono::duration_cast<Duration>(s.options.deployStageTime);
  d.status = "failed";
  d.error = error;
  d.end = now;
  d.finishedAt = s.unixNow();
  // Capped at 99 because the deploy did not complete. With three stages of 10 s, an interruption
  // after 12 s gives 40, which deployReport() turns into stage 2.
  d.endProgress = std::clamp(percentOf(now - d.start, stageTime * kStageCount), 0, 99);
  svc.running = false;
  svc.memory = 0;
}

// --- Reports ---------------------------------------------------------------------

OJson prepareReport(const HostSim::State& s, const Job& job, Instant now) {
  JobTimes t = jobTimes(s, job);
  // A job that has ended is measured up to its end, so its times and bytes stay the same however
  // late the report is made.
  Instant at = job.ended ? *job.ended : now;
  auto elapsed = at - job.start;
  bool running = job.status == "running";
  bool succeeded = job.status == "succeeded";
  std::int64_t fetched = succeeded ? job.fetchBytes
                                   : std::min<std::int64_t>(job.fetchBytes, static_cast<std::int64_t>(
                                                                               seconds(elapsed) * s.options.bytesPerSecond));
  int progress = succeeded ? 100 : std::clamp(percentOf(elapsed, t.total()), 0, 99);
  bool verifying = running && elapsed >= t.first;
  std::string phase = succeeded ? "completed" : job.status == "canceled" ? "canceled"
                                           : job.status == "failed"     ? "failed"
                                           : verifying                  ? "verifying"
                                                                        : "downloading";
  OJson files = OJson::array();
  std::int64_t presentBytes = 0;
  std::int64_t completed = 0;
  int current = -1;
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    const JobFile& f = job.files[i];
    // Files arrive one after another, and offset is where a file starts in the fetched bytes: with
    // offset 100, size 50 and 120 bytes fetched, 20 are done. Earlier files clamp to their size,
    // later ones to 0.
    std::int64_t done = f.present || succeeded ? f.size : std::clamp<std::int64_t>(fetched - f.offset, 0, f.size);
    std::string status;
    if (f.present || succeeded) {
      status = "completed";
    } else if (done == f.size) {
      status = verifying ? "verifying" : "downloaded";
    } else if (current < 0) {
      // The first unfinished file is the one in work; it carries the job's own status if the job
      // failed or was canceled. current is set further down, after this test, so only the files
      // behind it become queued.
      status = running ? "downloading" : job.status;
    } else {
      status = "queued";
    }
    if (f.present) presentBytes += f.size;
    if (done == f.size) ++completed;
    if (current < 0 && done < f.size) current = static_cast<int>(i);
    OJson row;
    row["role"] = f.group;
    row["name"] = f.name;
    row["status"] = status;
    row["downloadedBytes"] = done;
    row["totalBytes"] = f.size;
    row["progress"] = f.size > 0 ? done * 100 / f.size : 100;
    files.push_back(std::move(row));
  }
  // With no unfinished file the last one is named. A job without files leaves -1, which skips the
  // currentFile members below.
  if (current < 0) current = static_cast<int>(job.files.size()) - 1;

  OJson j;
  j["jobId"] = job.id;
  j["status"] = job.status;
  j["phase"] = phase;
  j["root"] = "/srv/netdisk/" + (job.user.empty() ? std::string("shared") : job.user) + "/" + job.storagePath;
  j["progress"] = progress;
  putIf(j, "currentBytes", presentBytes + fetched);
  putIf(j, "totalBytes", job.totalBytes);
  if (running && !verifying) putIf(j, "speedBytesPerSecond", s.options.bytesPerSecond);
  if (running) putIf(j, "etaSeconds", std::max<std::int64_t>(1, etaSeconds(t.total() - elapsed)));
  putIf(j, "totalFiles", static_cast<std::int64_t>(job.files.size()));
  putIf(j, "completedFiles", completed);
  if (current >= 0) {
    j["currentFile"] = job.files[current].name;
    j["currentFileIndex"] = current + 1;
  }
  j["files"] = std::move(files);
  std::string message;
  if (succeeded) {
    message = "all files are on the network drive";
  } else if (job.status == "canceled") {
    message = "canceled by request";
  } else if (job.status == "failed") {
    message = "download failed";
  } else if (verifying) {
    message = "verifying SHA-256 of " + std::to_string(job.files.size()) + " file(s)";
  } else if (current >= 0) {
    message = "downloading " + job.files[current].name + " (" + std::to_string(current + 1) + "/" +
              std::to_string(job.files.size()) + ")";
  }
  putIf(j, "message", message);
  putIf(j, "error", job.error);
  return j;
}

OJson loadReport(const HostSim::State& s, const Job& job, Instant now) {
  JobTimes t = jobTimes(s, job);
  Instant at = job.ended ? *job.ended : now;
  auto elapsed = at - job.start;
  bool running = job.status == "running";
  bool succeeded = job.status == "succeeded";
  // Not tied to running: a load that ended after its copy still reports the whole archive as
  // moved. With a 10 s copy and 14 s in all, failing at 80 percent (11.2 s) reports job.size,
  // failing at 50 percent (7 s) seven tenths of it.
  bool loading = elapsed >= t.first;
  std::int64_t current =
      succeeded || loading ? job.size
                           : std::min<std::int64_t>(job.size, static_cast<std::int64_t>(seconds(elapsed) *
                                                                                        s.options.bytesPerSecond));
  OJson j;
  j["jobId"] = job.id;
  j["status"] = job.status;
  std::string phase = succeeded ? "completed" : !running ? job.status : loading ? "loading" : "transferring";
  j["phase"] = phase;
  std::string message = succeeded               ? "image " + job.image + " loaded"
                        : job.status == "canceled" ? "canceled by request"
                        : job.status == "failed"   ? "image load failed"
                        : loading                  ? "loading image into the container runtime"
                                                   : "copying " + job.name + " from the network drive";
  j["message"] = message;
  putIf(j, "name", job.name);
  putIf(j, "size", job.size);
  putIfTrue(j, "loaded", succeeded);
  j["progress"] = succeeded ? 100 : std::clamp(percentOf(elapsed, t.total()), 0, 99);
  putIf(j, "currentBytes", current);
  putIf(j, "totalBytes", job.size);
  if (running && !loading) putIf(j, "speedBytesPerSecond", s.options.bytesPerSecond);
  if (running) putIf(j, "etaSeconds", std::max<std::int64_t>(1, etaSeconds(t.total() - elapsed)));
  putIfTrue(j, "estimated", running && loading);
  putIf(j, "error", job.error);
  return j;
}

OJson deployReport(const HostSim::State& s, const std::string& serviceId, const ServiceDir& svc,
                   Instant now) {
  const Deploy& d = *svc.deploy;
  auto stageTime = std::chrono::duration_cast<Duration>(s.options.deployStageTime);
  OJson j;
  j["serviceId"] = serviceId;
  if (d.status == "deploying") {
    auto elapsed = now - d.start;
    // The whole stages elapsed give the index: with three 10 s stages, 12 s in is index 1, with 20
    // percent of that stage and 40 percent of the total done. The clamp keeps a deploy past its
    // end on the last stage; a zero stage time, which cannot divide, goes there directly.
    int idx = stageTime > Duration::zero()
                  ? std::clamp(static_cast<int>(elapsed / stageTime), 0, kStageCount - 1)
                  : kStageCount - 1;
    int phase = std::clamp(percentOf(elapsed - stageTime * idx, stageTime), 0, 99);
    j["stage"] = kStages[idx];
    j["status"] = "deploying";
    j["progress"] = std::clamp(percentOf(elapsed, stageTime * kStageCount), 0, 99);
    j["aggregateProgress"] = true;
    putIf(j, "phaseProgress", static_cast<std::int64_t>(phase));
    // Indexed by idx, so there must be an entry for each stage. The second ends in a space because
    // the image name is appended to it.
    static const char* messages[] = {"writing the compose file into the service directory",
                                     "checking image ", "starting container model"};
    std::string message = messages[idx];
    if (idx == 1) message += svc.image.empty() ? std::string("of the service") : svc.image;
    j["message"] = message;
    j["state"] = idx == 2 ? "starting" : "created";
    putIf(j, "currentImage", svc.image);
    j["current"] = idx + 1;
    j["total"] = kStageCount;
    j["startedAt"] = d.startedAt;
    j["updatedAt"] = s.unixNow();
    return j;
  }
  bool ok = d.status == "succeeded";
  j["stage"] = ok ? "completed" : "failed";
  j["status"] = d.status;
  j["progress"] = d.endProgress;
  j["aggregateProgress"] = true;
  putIf(j, "phaseProgress", static_cast<std::int64_t>(ok ? 100 : 0));
  j["message"] = ok ? (svc.running ? "service is running" : "service is stopped") : "deployment failed";
  j["state"] = ok ? (svc.running ? "running" : "exited") : "exited";
  if (ok && svc.running && !svc.headless) {
    j["health"] = now >= d.end + s.options.healthDelay ? "healthy" : "starting";
  }
  putIf(j, "currentImage", svc.image);
  j["current"] = ok ? kStageCount : std::clamp(d.endProgress * kStageCount / 100 + 1, 1, kStageCount);
  j["total"] = kStageCount;
  j["startedAt"] = d.startedAt;
  j["updatedAt"] = d.finishedAt;
  j["finishedAt"] = d.finishedAt;
  putIf(j, "error", d.error);
  return j;
}

// Rewrites a report already built so that the job reads as waiting. Completed files keep their
// status, and a report without files, such as a load's, is accepted. Members not named here stay
// as they were.
void markQueued(OJson& j) {
  j["status"] = "queued";
  j["phase"] = "queued";
  j["message"] = "queued";
  j.erase("speedBytesPerSecond");
  if (auto files = j.find("files"); files != j.end()) {
    for (auto& row : *files) {
      if (row["status"] != "completed") row["status"] = "queued";
    }
  }
}

}  // namespace vz::hostsim
