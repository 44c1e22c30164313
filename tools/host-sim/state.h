// The simulated platform behind HostSim: devices, their services and images,
// the network drive, the jobs, the scripted rules and the recording. One
// mutex guards all of it; waits (deploys, delays, holds) release it on the
// condition variable, which every change and stop() notify.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ids.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "host_sim.h"
#include "listener.h"

namespace vz::hostsim {

// Instants of the simulator's clock (Options::clock), as durations since
// the Unix epoch.
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::sys_time<Duration>;
using OJson = nlohmann::ordered_json;

// One answer of an endpoint.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool drop = false;  // no answer at all: the simulator is stopping
};

Answer jsonAnswer(int status, const OJson& body);
Answer detailAnswer(int status, const std::string& text);

// Members left out when empty, as the Host writes them.
inline void putIf(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void putIf(OJson& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
inline void putIfTrue(OJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// The stages of a deploy, each Options::deployStageTime long. A deploy that
// got through them all reports the stage "completed".
inline constexpr std::string_view kStages[] = {"preparing", "pulling", "starting"};
inline constexpr int kStageCount = 3;

// The last deploy of a service on a device.
struct Deploy {
  std::uint64_t generation = 0;
  Instant start;
  std::int64_t startedAt = 0;  // Unix seconds
  std::string status;          // deploying, succeeded, failed
  int failStage = -1;          // index of the stage that fails, -1 none
  std::string failError;
  Instant end;  // when it succeeded or failed
  std::int64_t finishedAt = 0;
  std::string error;
  int endProgress = 0;
};

// A service's directory on a device and what runs from it.
struct ServiceDir {
  std::string compose;
  bool headless = false;
  std::string servedModel = "velkar-uncensored";
  int apiPort = 19038;
  std::int64_t maxModelLen = 1048576;
  std::string image;
  bool running = false;
  std::uint64_t memory = 0;
  bool cacheBuilt = false;  // it ran once and compiled its kernels
  bool stalled = false;     // runs but its model no longer answers, until deployed again
  std::map<std::string, DriveFile> caches;  // restored archives by name
  std::optional<Deploy> deploy;
};

struct DeviceState {
  Device info;
  std::vector<OllamaProcess> ollama;
  std::map<std::string, ServiceDir> services;
  std::map<std::string, std::string> images;  // reference → image ID
};

struct JobFile {
  std::string group;
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  bool present = false;     // already on the drive when the job started
  std::int64_t offset = 0;  // where its bytes start among the bytes to fetch
};

struct Job {
  enum class Kind { prepare, load };
  Kind kind = Kind::prepare;
  std::string id;
  std::string user;
  std::string serial;  // load
  Instant start;
  std::string storagePath;
  // prepare
  std::vector<JobFile> files;
  bool verify = false;
  std::int64_t fetchBytes = 0;
  std::int64_t totalBytes = 0;
  // load
  std::string image;
  std::string imageId;
  std::string name;
  std::int64_t size = 0;
  // outcome
  std::string status = "running";  // running, succeeded, failed, canceled
  std::optional<Instant> ended;
  std::string error;
  int failAtPercent = -1;
  std::string failError;
};

struct PendingFailure {
  enum class Kind { prepare, load, deploy };
  Kind kind;
  std::string serial;
  std::string error;
  int percent = 50;
  std::string stage;
};

// A file's place: (user, storage path, name).
using DriveKey = std::tuple<std::string, std::string, std::string>;
inline DriveKey driveKey(const DriveFile& f) { return {f.userId, f.storagePath, f.name}; }

struct ActiveRule {
  Rule rule;
  int left = 1;  // uses left, or Rule::kAlways
};

struct HostSim::State {
  explicit State(Options o)
      : options(std::move(o)), clock(options.clock ? *options.clock : systemClock()), draws(options.seed) {}

  Options options;
  Clock& clock;

  // The clock's time, and its Unix seconds.
  Instant now() const;
  // An instant as the clock's time.
  static Time timeAt(Instant t);
  std::int64_t unixNow() const;
  // Guards everything below; held while a request is routed, given up only
  // while a request waits (cv).
  mutable Mutex mu;
  std::condition_variable_any cv;
  bool stopping GUARDED_BY(mu) = false;
  int waiting GUARDED_BY(mu) = 0;
  std::uint64_t releaseEpoch GUARDED_BY(mu) = 0;

  std::vector<std::string> users GUARDED_BY(mu);
  std::vector<std::string> deviceOrder GUARDED_BY(mu);  // serials in the order added
  std::map<std::string, DeviceState> devices GUARDED_BY(mu);
  std::map<DriveKey, DriveFile> drive GUARDED_BY(mu);
  std::map<std::string, Job> jobs GUARDED_BY(mu);
  std::uint64_t nextJob GUARDED_BY(mu) = 1;
  std::uint64_t nextDeploy GUARDED_BY(mu) = 1;
  std::vector<PendingFailure> failures GUARDED_BY(mu);
  OJson capabilities GUARDED_BY(mu);
  std::vector<ActiveRule> rules GUARDED_BY(mu);
  std::mt19937_64 draws GUARDED_BY(mu);  // for rules with a share below 1
  std::deque<RecordedRequest> recorded GUARDED_BY(mu);

  // The whole life of one request, from arrival to answer.
  WireReply serve(const WireRequest& req) EXCLUDES(mu);

  // --- below: mu held --------------------------------------------------------
  Answer route(const WireRequest& req, MutexLock& lk) REQUIRES(mu);
  // Moves jobs and deploys on to now: completions and their effects.
  void advance(Instant now) REQUIRES(mu);
  bool knownUser(const std::string& user) const REQUIRES(mu);
  // Waits until `until` or stop. False when the simulator is stopping.
  bool sleepUntil(MutexLock& lk, Instant until) REQUIRES(mu);
  // Waits until `until`, a notify of cv or a spurious wake-up.
  void waitUntil(MutexLock& lk, Instant until) REQUIRES(mu);
  std::chrono::nanoseconds transferTime(std::int64_t bytes) const;
  std::string newJobId(std::string_view prefix) REQUIRES(mu);
  std::optional<PendingFailure> takeFailure(PendingFailure::Kind kind, const std::string& serial) REQUIRES(mu);
};

// The reports of jobs and deploys as they stand at `now` (mu held).
OJson prepareReport(const HostSim::State& s, const Job& job, Instant now) REQUIRES(s.mu);
OJson loadReport(const HostSim::State& s, const Job& job, Instant now) REQUIRES(s.mu);
OJson deployReport(const HostSim::State& s, const std::string& serviceId, const ServiceDir& svc, Instant now)
    REQUIRES(s.mu);
// Ends a deploy in progress as failed with error (mu held).
void interruptDeploy(const HostSim::State& s, ServiceDir& svc, const std::string& error, Instant now)
    REQUIRES(s.mu);
// Turns the first report of a job into the answer that starts it: nothing
// has moved yet.
void markQueued(OJson& j);

// Segment-wise match of a pattern ("/devices/*/process/status", "**/x")
// against decoded path segments.
bool matchSegments(const std::vector<std::string>& pattern, std::size_t pi, const std::vector<std::string>& path,
                   std::size_t si);
std::vector<std::string> splitPattern(std::string_view pattern);
// The decoded segments of a raw path below the Host prefix (the whole path
// when it is outside the prefix).
std::vector<std::string> hostSegments(std::string_view rawPath);
bool filterMatches(const RequestFilter& f, const RecordedRequest& r);

// Transforms of a scripted rule.
std::string withInvalidUtf8(const std::string& body);
std::string padded(const std::string& body, std::size_t size);

bool isHex64(std::string_view s);
}  // namespace vz::hostsim
