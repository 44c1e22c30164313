/*
 * Plays the simulated platform: it takes each HTTP request from the listener, records it, lets the
 * first applicable scripted rule shape the answer, and otherwise routes it to the simulated
 * endpoint. Tests steer the same State from outside through the HostSim methods, so both sides
 * take its mutex before touching it. Holds and other waits sleep on one condition variable, which
 * stop, releaseHeld and device removal signal. Work that moves with time is brought up to now by
 * advance() just before a result is read. Rules and the recording share one matching path, so a
 * filter that selects a request also describes the rule that would catch it.
 */
#include "host_sim.h"

#include <algorithm>

#include "base/strings.h"
#include "listener.h"
#include "state.h"

namespace vz::hostsim {

namespace {

// Stands in for the invalid bytes while the document is serialised: the
// serialiser would refuse the bytes themselves.
constexpr std::string_view kInvalidMark = "~@~invalid-utf8~@~";

// Walks arrays and objects recursively and appends the mark to string values only; object keys,
// numbers and booleans stay as they are.
void markStrings(OJson& j) {
  if (j.is_string()) {
    j = j.get<std::string>() + std::string(kInvalidMark);
  } else if (j.is_structured()) {
    for (auto& v : j) markStrings(v);
  }
}

// One leading slash is dropped, and "" or "/" gives no segments. A trailing or doubled slash gives
// an empty segment: "/a/" becomes "a" and "".
std::vector<std::string> splitSegments(std::string_view path, bool decode) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // Decoding comes after the split, so an escaped slash in a job ID cannot create an extra
    // segment.
    out.push_back(decode ? decodePath(seg) : std::string(seg));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// An empty method, pattern or serial accepts anything. The pattern is not unescaped while the
// request's segments are, so patterns must be written in decoded form.
bool requestMatches(const std::string& method, const std::string& pattern, const std::string& serial,
                    const std::string& reqMethod, const std::vector<std::string>& segs, const std::string& reqSerial) {
  if (!method.empty() && method != reqMethod) return false;
  if (!serial.empty() && serial != reqSerial) return false;
  return pattern.empty() || matchSegments(splitPattern(pattern), 0, segs, 0);
}

// The segments devices, A, process give "A"; the plain device list has a single segment and gives
// "".
std::string serialOf(const std::vector<std::string>& segs) {
  return segs.size() >= 2 && segs[0] == "devices" ? segs[1] : std::string();
}

// Knows only a full answer or a drop; serve sets the mid-body cut on the reply afterwards.
WireReply toWire(const Answer& a) {
  WireReply w;
  w.kind = a.drop ? WireReply::Kind::drop : WireReply::Kind::answer;
  w.status = a.status;
  w.contentType = a.contentType;
  w.body = a.body;
  return w;
}

Device defaultDevice(std::string_view serial, std::string name, std::string model, std::string ip, std::string fabricIp,
                     std::string fabricInterface, std::uint64_t memory) {
  Device d;
  d.serialNumber = std::string(serial);
  d.name = std::move(name);
  d.model = std::move(model);
  d.ip = std::move(ip);
  d.fabricIp = std::move(fabricIp);
  d.fabricInterface = std::move(fabricInterface);
  d.memoryTotalBytes = memory;
  return d;
}

}  // namespace

// --- Matching and transforms ----------------------------------------------------

std::vector<std::string> splitPattern(std::string_view pattern) { return splitSegments(pattern, false); }

std::vector<std::string> hostSegments(std::string_view rawPath) {
  // The prefix counts only when it ends at a segment boundary: "/model-host/v1/devices/A" gives
  // devices and A, while "/model-host/v1x" keeps its whole path.
  if (rawPath.substr(0, kHostPrefix.size()) == kHostPrefix &&
      (rawPath.size() == kHostPrefix.size() || rawPath[kHostPrefix.size()] == '/')) {
    rawPath.remove_prefix(kHostPrefix.size());
  }
  return splitSegments(rawPath, true);
}

// Compares pattern from pi on with path from si on; both must be used up together for a match.
// Callers start with 0 and 0, and the function calls itself only for "**".
bool matchSegments(const std::vector<std::string>& pattern, std::size_t pi, const std::vector<std::string>& path,
                   std::size_t si) {
  while (pi < pattern.size()) {
    if (pattern[pi] == "**") {
      for (std::size_t k = si; k <= path.size(); ++k) {
        if (matchSegments(pattern, pi + 1, path, k)) return true;
      }
      return false;
    }
    if (si >= path.size()) return false;
    if (pattern[pi] != "*" && pattern[pi] != path[si]) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

bool filterMatches(const RequestFilter& f, const RecordedRequest& r) {
  return requestMatches(f.method, f.path, f.serial, r.method, hostSegments(r.rawPath), r.serial);
}

// Works in three steps: mark every string value, serialise, then swap each mark for the two bytes.
// As the mark sits at the end of the value, the bytes land just before the closing quote and the
// JSON structure around them stays intact.
std::string withInvalidUtf8(const std::string& body) {
  OJson j = OJson::parse(body, nullptr, false);
  // A body that is not JSON has no string values to mark, so the bytes go at its very end.
  if (j.is_discarded()) return body + "\xff\xfe";
  markStrings(j);
  std::string out = j.dump(-1, ' ', false, OJson::error_handler_t::replace);
  std::string result;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = out.find(kInvalidMark, pos);
    result.append(out, pos, at == std::string::npos ? std::string::npos : at - pos);
    if (at == std::string::npos) break;
    result += "\xff\xfe";
    pos = at + kInvalidMark.size();
  }
  return result;
}

// Blanks go behind the first byte, so a JSON object or array stays valid: "{}" padded to 5 becomes
// "{", three blanks, "}". A body already long enough is returned unchanged, and an empty one
// becomes blanks only.
std::string padded(const std::string& body, std::size_t size) {
  if (body.size() >= size) return body;
  std::string out;
  out.reserve(size);
  if (!body.empty()) out.push_back(body[0]);
  out.append(size - body.size(), ' ');
  if (!body.empty()) out.append(body, 1, std::string::npos);
  return out;
}

// With the replace handler, text that is not valid UTF-8 gets replacement characters instead of
// making dump throw.
std::string detailBody(std::string_view text) {
  return OJson{{"detail", std::string(text)}}.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return {};
}

Json RecordedRequest::json() const { return Json::parse(body, nullptr, false); }

// --- Serving -----------------------------------------------------------------------

WireReply HostSim::State::serve(const WireRequest& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.rawPath = req.rawPath;
  rec.path = decodePath(req.rawPath);
  rec.rawQuery = req.rawQuery;
  rec.headers = req.headers;
  rec.body = req.body;
  auto segs = hostSegments(req.rawPath);
  rec.serial = serialOf(segs);

  MutexLock lk(mu);
  // Recording happens before any rule or wait, so a test can already see a request that is still
  // held. The limit is raised to at least 1, which keeps the request just added.
  recorded.push_back(rec);
  while (recorded.size() > std::max<std::size_t>(options.maxRecorded, 1)) recorded.pop_front();

  // A copy, not a pointer into rules: the waits below give up the lock, and clearScripts may empty
  // the list meanwhile.
  std::optional<Rule> rule;
  for (auto& r : rules) {
    // A count of 0 is a used-up rule, which stays in the list but is skipped; a negative count
    // never runs out.
    if (r.left == 0) continue;
    if (!requestMatches(r.rule.method, r.rule.path, r.rule.serial, req.method, segs, rec.serial)) continue;
    // The draw lies in [0, 1): with a share of 0.25, a draw of 0.1 takes the request and 0.6
    // passes it on. Rules with a full share draw nothing, so they do not shift the seeded sequence
    // for the others. The check precedes the countdown, so a request passed over costs no use.
    if (r.rule.share < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(draws) >= r.rule.share) continue;
    if (r.left > 0) --r.left;
    rule = r.rule;
    break;
  }

  Answer answer;
  if (!rule) {
    answer = route(req, lk);
  } else {
    const Rule& r = *rule;
    if (r.delay > std::chrono::milliseconds::zero()) {
      ++waiting;
      // Other requests and test calls can proceed during the delay. A false result means the wait
      // was cut short, and the connection is then closed without an answer.
      bool ok = sleepUntil(lk, now() + r.delay);
      --waiting;
      if (!ok) return toWire(Answer{.drop = true});
    }
    switch (r.action) {
      case Action::respond:
        answer.status = r.status != 0 ? r.status : 500;
        answer.body = r.body ? *r.body : detailBody("scripted failure");
        answer.contentType = r.contentType;
        break;
      case Action::drop:
        answer.drop = true;
        break;
      case Action::hold: {
        ++waiting;
        // A hold ends when the epoch differs from the one it saw on arrival. If it arrives at
        // epoch 3, the next releaseHeld makes it 4 and frees it, while a hold that arrives later
        // starts from 4 and keeps waiting. A plain flag would need someone to reset it.
        std::uint64_t epoch = releaseEpoch;
        // A caller that goes away ends its hold as well; its departure is
        // looked at between short waits, so no callback takes the lock.
        while (!cv.wait_for(lk, std::chrono::milliseconds(20),
                            [&]() REQUIRES(mu) { return stopping || releaseEpoch != epoch || req.gone.stop_requested(); })) {
        }
        --waiting;
        if (stopping || req.gone.stop_requested()) return toWire(Answer{.drop = true});
        // The endpoint runs only now, so the answer reflects the state at release, not at arrival.
        answer = route(req, lk);
        break;
      }
      default: {
        // The rule's own body starts as a 200 answer and leaves the endpoint unrun, which also
        // holds for pass.
        if (r.body) {
          answer.status = 200;
          answer.body = *r.body;
          answer.contentType = r.contentType;
        } else {
          answer = route(req, lk);
        }
        if (answer.drop) break;
        // Applied after the endpoint has run, so a replaced status does not undo its effects.
        if (r.status != 0) answer.status = r.status;
        switch (r.action) {
          case Action::invalidJson:
            answer.body = "<html><body><h1>upstream answered garbage</h1></body></html>";
            break;
          case Action::truncatedJson:
            // Integer division rounds down: a 7-byte body keeps 3 bytes, and a 1-byte body becomes
            // empty.
            answer.body = answer.body.substr(0, answer.body.size() / 2);
            break;
          case Action::invalidUtf8:
            answer.body = withInvalidUtf8(answer.body);
            break;
          case Action::hugeBody:
            answer.body = padded(answer.body, r.size);
            break;
          default:  // pass, dropMidBody
            break;
        }
      }
    }
  }
  // Drops during shutdown return before the log line below.
  if (answer.drop && stopping) return toWire(answer);
  WireReply reply = toWire(answer);
  // The body stays whole here; only the reply's kind tells the sender to cut it.
  if (rule && rule->action == Action::dropMidBody && !answer.drop) reply.kind = WireReply::Kind::dropMidBody;
  if (options.log) {
    std::string outcome = answer.drop                                  ? "closed without answer"
                          : reply.kind == WireReply::Kind::dropMidBody ? "cut off mid-body"
                                                                       : std::to_string(answer.status);
    std::string line = req.method + " " + req.target + " -> " + outcome;
    // The callback runs without the lock, so it may call HostSim methods that take the same mutex.
    // Everything it needs was copied into the line before.
    lk.unlock();
    options.log(line);
  }
  return reply;
}

// --- HostSim -------------------------------------------------------------------------

HostSim::HostSim(Options options) : state_(std::make_unique<State>(std::move(options))) {
  // No lock is needed here, as nothing else can reach the state before the constructor returns.
  // The capabilities repeat those of defaultCapabilities, so a change belongs in both.
  State& s = *state_;
  s.capabilities = OJson{{"protocolVersion", "1.0"},
                         {"artifactDownloader", "aria2"},
                         {"capabilities",
                          {{"artifactDownload", true},
                           {"cacheRestore", true},
                           {"cacheExport", true},
                           {"selectiveProcessStop", true}}}};
  s.users.emplace_back(kDefaultUser);
  for (Device d : {defaultDevice(kThorA, "Thor-01", std::string(kThorModel), "192.168.50.21", "10.77.0.1",
                                 std::string(kFabricInterface), 128 * kGiB),
                   defaultDevice(kThorB, "Thor-02", std::string(kThorModel), "192.168.50.22", "10.77.0.2",
                                 std::string(kFabricInterface), 128 * kGiB),
                   defaultDevice(kOrin, "Orin-Lab", "NVIDIA Jetson AGX Orin", "192.168.50.23", "", "", 64 * kGiB)}) {
    // deviceOrder and devices must always hold the same serial numbers: devices() walks the order
    // and looks each one up with at(), which throws on a missing key.
    s.deviceOrder.push_back(d.serialNumber);
    s.devices[d.serialNumber].info = d;
  }
}

HostSim::~HostSim() { stop(); }

bool HostSim::start(int port) {
  // The listener stays set after stop(), so an instance can be started successfully only once. A
  // failed bind resets it, and another port can then be tried.
  if (listener_) {
    error_ = "already started";
    return false;
  }
  State* s = state_.get();
  // The handler keeps a raw pointer to the state. state_ is declared before listener_ and is
  // therefore destroyed after it.
  listener_ = std::make_unique<Listener>([s](const WireRequest& req) { return s->serve(req); });
  int bound = listener_->start("127.0.0.1", port, &error_);
  if (bound < 0) {
    listener_.reset();
    return false;
  }
  port_ = bound;
  return true;
}

void HostSim::stop() {
  {
    MutexLock lk(state_->mu);
    // Set under the lock, so a waiter cannot check the flag, miss the change and then sleep
    // through the signal. It comes before the listener stops because waiting requests end only
    // once they see it.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (listener_) listener_->stop();
}

std::string HostSim::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string HostSim::url(std::string_view path) const {
  return baseURL() + std::string(kHostPrefix) + std::string(path);
}

void HostSim::addUser(const std::string& userId) {
  MutexLock lk(state_->mu);
  if (!userId.empty() && !state_->knownUser(userId)) state_->users.push_back(userId);
}

void HostSim::addDevice(Device device) {
  State& s = *state_;
  MutexLock lk(s.mu);
  if (!device.userId.empty() && !s.knownUser(device.userId)) s.users.push_back(device.userId);
  // An existing entry is reused and only its info replaced, so its services, images and processes
  // survive and its place in the order stays. The device is moved last, after its serial number
  // and user have been read.
  auto [it, inserted] = s.devices.try_emplace(device.serialNumber);
  if (inserted) s.deviceOrder.push_back(device.serialNumber);
  it->second.info = std::move(device);
}

void HostSim::removeDevice(const std::string& serial) {
  MutexLock lk(state_->mu);
  state_->devices.erase(serial);
  std::erase(state_->deviceOrder, serial);
  // Wakes waiting requests so that they check their condition against the changed device list.
  state_->cv.notify_all();
}

void HostSim::clearDevices() {
  MutexLock lk(state_->mu);
  state_->devices.clear();
  state_->deviceOrder.clear();
  state_->cv.notify_all();
}

bool HostSim::setOnline(const std::string& serial, bool online, std::string lastError) {
  MutexLock lk(state_->mu);
  auto it = state_->devices.find(serial);
  if (it == state_->devices.end()) return false;
  it->second.info.online = online;
  it->second.info.lastError = std::move(lastError);
  return true;
}

std::vector<Device> HostSim::devices() const {
  MutexLock lk(state_->mu);
  std::vector<Device> out;
  for (const auto& serial : state_->deviceOrder) out.push_back(state_->devices.at(serial).info);
  return out;
}

bool HostSim::addOllamaProcess(const std::string& serial, OllamaProcess process) {
  MutexLock lk(state_->mu);
  auto it = state_->devices.find(serial);
  if (it == state_->devices.end()) return false;
  it->second.ollama.push_back(std::move(process));
  return true;
}

bool HostSim::addService(const std::string& serial, const std::string& serviceId, std::uint64_t memoryBytes) {
  MutexLock lk(state_->mu);
  auto it = state_->devices.find(serial);
  if (it == state_->devices.end()) return false;
  // Creates the entry or updates the one there, leaving its other fields alone. No deploy is set,
  // so stallModel passes over a service that was only added this way.
  ServiceDir& svc = it->second.services[serviceId];
  svc.running = true;
  svc.memory = memoryBytes;
  return true;
}

bool HostSim::stallModel(const std::string& serial) { return setStalled(serial, true); }

bool HostSim::unstallModel(const std::string& serial) { return setStalled(serial, false); }

bool HostSim::setStalled(const std::string& serial, bool stalled) {
  MutexLock lk(state_->mu);
  // Brings deploys up to the present first, since the loop depends on which services run now.
  state_->advance(state_->now());
  auto it = state_->devices.find(serial);
  if (it == state_->devices.end()) return false;
  bool any = false;
  for (auto& [id, svc] : it->second.services) {
    // A stall takes the deployed services that run; an answer again, the
    // stalled ones.
    if (stalled ? svc.running && svc.deploy.has_value() : svc.stalled) {
      svc.stalled = stalled;
      any = true;
    }
  }
  return any;
}

bool HostSim::serviceRunning(const std::string& serial, const std::string& serviceId) const {
  MutexLock lk(state_->mu);
  // Even a const query moves the simulation forward; this compiles because constness does not
  // extend through the unique_ptr to the state.
  state_->advance(state_->now());
  auto it = state_->devices.find(serial);
  if (it == state_->devices.end()) return false;
  auto svc = it->second.services.find(serviceId);
  return svc != it->second.services.end() && svc->second.running;
}

bool HostSim::serviceDirectoryExists(const std::string& serial, const std::string& serviceId) const {
  MutexLock lk(state_->mu);
  auto it = state_->devices.find(serial);
  return it != state_->devices.end() && it->second.services.contains(serviceId);
}

bool HostSim::setImagePresent(const std::string& serial, const std::string& image, const std::string& imageId) {
  MutexLock lk(state_->mu);
  auto it = state_->devices.find(serial);
  if (it == state_->devices.end()) return false;
  it->second.images[image] = imageId;
  return true;
}

bool HostSim::imagePresent(const std::string& serial, const std::string& image) const {
  MutexLock lk(state_->mu);
  state_->advance(state_->now());
  auto it = state_->devices.find(serial);
  return it != state_->devices.end() && it->second.images.contains(image);
}

std::vector<HostSim::JobInfo> HostSim::jobs() const {
  MutexLock lk(state_->mu);
  state_->advance(state_->now());
  std::vector<JobInfo> out;
  for (const auto& [id, job] : state_->jobs) {
    out.push_back(JobInfo{id, job.kind == Job::Kind::prepare ? "prepare" : "load", job.serial, job.status});
  }
  return out;
}

// Filters the copy that jobs() returns, which was taken under the lock, so all statuses belong to
// the same moment.
std::vector<std::string> HostSim::runningJobs() const {
  std::vector<std::string> out;
  for (const auto& j : jobs()) {
    if (j.status == "running") out.push_back(j.id);
  }
  return out;
}

void HostSim::putDriveFile(DriveFile file) {
  MutexLock lk(state_->mu);
  if (!state_->knownUser(file.userId)) state_->users.push_back(file.userId);
  // The key is built before the file's contents move, because std::move is only a cast and the
  // assignment runs last.
  state_->drive[driveKey(file)] = std::move(file);
}

std::optional<DriveFile> HostSim::driveFile(const std::string& storagePath, const std::string& name,
                                            const std::string& userId) const {
  MutexLock lk(state_->mu);
  state_->advance(state_->now());
  auto it = state_->drive.find({userId, storagePath, name});
  if (it == state_->drive.end()) return std::nullopt;
  return it->second;
}

std::vector<DriveFile> HostSim::driveFiles() const {
  MutexLock lk(state_->mu);
  state_->advance(state_->now());
  std::vector<DriveFile> out;
  for (const auto& [key, f] : state_->drive) out.push_back(f);
  return out;
}

Json HostSim::defaultCapabilities() {
  return Json{{"protocolVersion", "1.0"},
              {"artifactDownloader", "aria2"},
              {"capabilities",
               {{"artifactDownload", true}, {"cacheRestore", true}, {"cacheExport", true}, {"selectiveProcessStop", true}}}};
}

void HostSim::setCapabilities(Json document) {
  MutexLock lk(state_->mu);
  // Converts between the two JSON types by way of text. dump() throws on a string that is not
  // valid UTF-8, and the old document then stays in place.
  state_->capabilities = OJson::parse(document.dump());
}

void HostSim::failNextArtifactPreparation(std::string error, int atPercent) {
  MutexLock lk(state_->mu);
  // The serial number is empty because a preparation is not tied to a device.
  state_->failures.push_back({PendingFailure::Kind::prepare, "", std::move(error), atPercent, ""});
}

void HostSim::failNextImageLoad(const std::string& serial, std::string error, int atPercent) {
  MutexLock lk(state_->mu);
  state_->failures.push_back({PendingFailure::Kind::load, serial, std::move(error), atPercent, ""});
}

void HostSim::failNextDeploy(const std::string& serial, std::string error, std::string stage) {
  MutexLock lk(state_->mu);
  state_->failures.push_back({PendingFailure::Kind::deploy, serial, std::move(error), 0, std::move(stage)});
}

void HostSim::script(Rule rule) {
  MutexLock lk(state_->mu);
  // Read before the rule is moved away. Zero adds nothing, as serve would treat it as used up, and
  // every negative count becomes kAlways.
  int left = rule.times;
  if (left == 0) return;
  state_->rules.push_back({std::move(rule), left < 0 ? Rule::kAlways : left});
}

void HostSim::clearScripts() {
  MutexLock lk(state_->mu);
  // A request already waiting under a rule finishes with its own copy of it.
  state_->rules.clear();
}

void HostSim::releaseHeld() {
  {
    MutexLock lk(state_->mu);
    // Frees the holds waiting now; one that begins later needs another call.
    ++state_->releaseEpoch;
  }
  state_->cv.notify_all();
}

int HostSim::waiting() const {
  MutexLock lk(state_->mu);
  return state_->waiting;
}

std::vector<RecordedRequest> HostSim::requests(const RequestFilter& filter) const {
  MutexLock lk(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->recorded) {
    if (filterMatches(filter, r)) out.push_back(r);
  }
  return out;
}

std::size_t HostSim::count(const RequestFilter& filter) const {
  MutexLock lk(state_->mu);
  return static_cast<std::size_t>(
      std::count_if(state_->recorded.begin(), state_->recorded.end(), [&](const auto& r) { return filterMatches(filter, r); }));
}

void HostSim::clearRequests() {
  MutexLock lk(state_->mu);
  // Requests still waiting were recorded on arrival, so they do not reappear when they finish.
  state_->recorded.clear();
}

}  // namespace vz::hostsim
