// The Host's endpoints: routing, the checks a real bridge makes, and what
// each call does to the simulated platform.
#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "base/strings.h"
#include "http/http.h"
#include "state.h"

namespace vz::hostsim {

// --- Shared helpers ------------------------------------------------------------

Answer jsonAnswer(int status, const OJson& body) {
  Answer a;
  a.status = status;
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8. The default handler
  // throws, and names and paths taken from requests are echoed in answers.
  a.body = body.dump(-1, ' ', false, OJson::error_handler_t::replace);
  return a;
}

// Every refusal has the same shape, an object with the single key "detail" that carries the text.
Answer detailAnswer(int status, const std::string& text) { return jsonAnswer(status, OJson{{"detail", text}}); }

bool isHex64(std::string_view s) {
  // Digits of either case pass, so hashes are compared with equalFoldASCII later on. The lambda
  // takes unsigned char because std::isxdigit is undefined for negative values.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}



namespace {

// An absent key and a value of another type both read as an empty string, so callers need only
// test for empty. A required field sent as null or as a number is therefore reported as missing.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives 0 for an absent key and for anything that is not an integer, including 5.0 and "5".
// Callers that need a value refuse 0 along with the negatives.
std::int64_t integer(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return 0;
}

// Only a literal JSON true counts; 1 and "true" read as false.
bool boolean(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}


std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // The reverse search stops at the last character to keep, and base() is the position just after
  // it. An all-blank string is already empty here, so the second erase removes nothing.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// The value after a command-line flag inside a compose document:
// "--flag value", "--flag=value" or the list form "--flag", "value".
std::string flagValue(const std::string& compose, std::string_view flag) {
  std::size_t pos = 0;
  while ((pos = compose.find(flag, pos)) != std::string::npos) {
    std::size_t i = pos + flag.size();
    // The flag itself must end here ("--port" is not "--port-range").
    if (i < compose.size() && (std::isalnum(static_cast<unsigned char>(compose[i])) || compose[i] == '-')) {
      // The longer flag is skipped and the search goes on behind it, so a later exact match is
      // still found.
      pos = i;
      continue;
    }
    while (i < compose.size() && std::string_view(" =\"',\t").find(compose[i]) != std::string_view::npos) ++i;
    // The separators before this point cover all three forms: for "--port", "19038" the closing
    // quote, comma, space and opening quote are passed over, and the value starts at the 1. A line
    // break is not a separator, so a flag at the end of a line has no value.
    std::size_t start = i;
    while (i < compose.size() && std::string_view(" \t\r\n\"',\\]").find(compose[i]) == std::string_view::npos) ++i;
    if (i > start) return compose.substr(start, i - start);
    // The flag stood without a value here. i lies beyond the flag, so the search always moves
    // forward and ends.
    pos = i;
  }
  return {};
}

// Reads the first "image:" in the text without parsing the YAML, so the result is empty when there
// is none. For image: "repo/app:1" it returns repo/app:1.
std::string composeImage(const std::string& compose) {
  std::size_t pos = compose.find("image:");
  if (pos == std::string::npos) return {};
  std::size_t i = pos + 6;
  while (i < compose.size() && (compose[i] == ' ' || compose[i] == '"' || compose[i] == '\'')) ++i;
  std::size_t start = i;
  while (i < compose.size() && compose[i] != '\n' && compose[i] != '\r' && compose[i] != '"' && compose[i] != '\'') ++i;
  // The scan stops at a quote or a line break but not at a space, so blanks at the end of an
  // unquoted value are trimmed here.
  return trim(compose.substr(start, i - start));
}

// --- Request context ---------------------------------------------------------

struct Ctx {
  // Both references belong to the caller of State::route, so a Ctx must not outlive the request it
  // was built for.
  const WireRequest& req;
  // Handed to every wait. Other requests may change the state during a wait, so nothing looked up
  // before it can be relied on afterwards.
  MutexLock& lk;
  std::vector<std::string> segs;
  // Taken from the X-QX-User-ID header; may be empty, which the device and drive checks refuse.
  std::string user;
};

// A "{}" in the shape stands for exactly one segment of any content. The counts must agree, so a
// longer path never matches a shorter shape.
bool shapeMatches(const std::vector<std::string>& segs, std::initializer_list<std::string_view> shape) {
  if (segs.size() != shape.size()) return false;
  std::size_t i = 0;
  for (std::string_view s : shape) {
    if (s != "{}" && segs[i] != s) return false;
    ++i;
  }
  return true;
}

std::optional<Json> objectBody(const WireRequest& req, Answer* err) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. Arrays
  // and bare scalars parse but are refused as well, since the handlers look fields up by key.
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *err = detailAnswer(400, "request body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

OJson cacheArtifact(const DriveFile& f) {
  OJson j;
  // Rank 0 is left out of the answer, so a reader must take a missing rank as 0.
  if (f.rank != 0) j["rank"] = f.rank;
  j["name"] = f.name;
  j["size"] = f.size;
  j["sha256"] = f.sha256;
  j["fingerprint"] = f.fingerprint;
  j["runtimeImageSha256"] = f.runtimeImageSha256;
  j["layoutVersion"] = f.layoutVersion;
  return j;
}


// --- Routing -----------------------------------------------------------------------

class Endpoints {
 public:
  // One object serves one request; it holds only references, and what must last between requests
  // goes into the state.
  Endpoints(HostSim::State& s, Ctx& c) : s_(s), c_(c) {}

  Answer route() REQUIRES(s_.mu) {
    const auto& segs = c_.segs;
    const std::string& m = c_.req.method;
    bool known = false;  // the path exists for some method
    // Matches the path first and the method second, and remembers a path match in known. A GET on
    // /devices/x/services/deploy thus ends in 405, while a path that fits no shape ends in 404.
    auto on = [&](std::string_view method, std::initializer_list<std::string_view> shape) {
      if (!shapeMatches(segs, shape)) return false;
      known = true;
      return m == method;
    };
    if (on("GET", {"capabilities"})) return jsonAnswer(200, s_.capabilities);
    if (on("GET", {"devices"})) return listDevices();
    if (on("GET", {"devices", "{}", "process", "status"})) return processStatus();
    if (on("POST", {"devices", "{}", "process", "stop"})) return stopProcesses();
    if (on("GET", {"devices", "{}", "resources"})) return deviceResources();
    if (on("POST", {"devices", "{}", "services", "deploy"})) return deploy();
    if (on("GET", {"devices", "{}", "services", "progress"})) return deployProgress();
    if (on("POST", {"devices", "{}", "services", "health"})) return health();
    if (on("GET", {"devices", "{}", "services", "{}", "resources"})) return serviceResources();
    if (on("DELETE", {"devices", "{}", "services", "{}"})) return deleteService();
    if (on("POST", {"devices", "{}", "images", "status"})) return imageStatus();
    if (on("POST", {"devices", "{}", "images", "load"})) return imageLoad();
    // Reading and canceling share one handler, which differs only in whether it cancels before it
    // reports.
    if (on("GET", {"devices", "{}", "images", "load", "{}"})) return imageLoadJob(false);
    if (on("POST", {"devices", "{}", "images", "load", "{}", "cancel"})) return imageLoadJob(true);
    if (on("POST", {"devices", "{}", "cache", "restore"})) return cacheRestore();
    if (on("POST", {"devices", "{}", "cache", "export"})) return cacheExport();
    if (on("POST", {"runtime-caches", "lookup"})) return cacheLookup();
    if (on("POST", {"artifacts", "prepare"})) return prepare();
    if (on("GET", {"artifacts", "prepare", "{}"})) return prepareJob(false);
    if (on("POST", {"artifacts", "prepare", "{}", "cancel"})) return prepareJob(true);
    if (known) return detailAnswer(405, "method not allowed");
    return detailAnswer(404, "not found");
  }

 private:
  // The device of a /devices/{sn}/... path, bound to the requesting user and
  // online; nullptr with *err set otherwise.
  DeviceState* device(Answer* err) REQUIRES(s_.mu) {
    // Valid only for routes whose shape starts with "devices", "{}"; a shorter path would have no
    // second segment.
    const std::string& serial = c_.segs[1];
    auto it = s_.devices.find(serial);
    // A device of another user gets the same answer as one that does not exist, so the caller
    // cannot tell the two apart. A request without a user finds no device at all.
    if (it == s_.devices.end() || c_.user.empty() || it->second.info.userId != c_.user) {
      *err = detailAnswer(404, "device " + serial + " not found");
      return nullptr;
    }
    if (!it->second.info.online) {
      *err = detailAnswer(502, "device " + serial + " is offline");
      return nullptr;
    }
    // Points into the state, so it holds only until the next wait. Handlers that need the device
    // after a wait look it up again by serial.
    return &it->second;
  }

  // The drive-only calls need a known user: the drive is theirs.
  bool driveUser(Answer* err) REQUIRES(s_.mu) {
    // A missing header is 401 and an unknown user is 404; the device routes instead answer 404 in
    // both cases.
    if (c_.user.empty()) {
      *err = detailAnswer(401, "X-QX-User-ID is required");
      return false;
    }
    if (!s_.knownUser(c_.user)) {
      *err = detailAnswer(404, "user " + c_.user + " not found");
      return false;
    }
    return true;
  }

  // Waits for d; false (and the connection is to be dropped) on stop.
  bool sleep(Duration d) REQUIRES(s_.mu) {
    bool ok = s_.sleepUntil(c_.lk, s_.now() + d);
    // Time has passed during the wait, so jobs and deploys are brought up to date before the
    // caller reads them.
    if (ok) s_.advance(s_.now());
    return ok;
  }

  static Answer dropped() {
    Answer a;
    a.drop = true;
    return a;
  }

  // Lists offline devices too, unlike device(), which refuses them. Without a user the answer is
  // an empty list, not an error.
  Answer listDevices() REQUIRES(s_.mu) {
    OJson list = OJson::array();
    for (const auto& serial : s_.deviceOrder) {
      // at() throws on an unknown serial, so deviceOrder may only name devices that are also in
      // the map.
      const Device& d = s_.devices.at(serial).info;
      if (c_.user.empty() || d.userId != c_.user) continue;
      OJson j;
      j["serialNumber"] = d.serialNumber;
      j["name"] = d.name;
      j["model"] = d.model;
      j["ip"] = d.ip;
      putIf(j, "fabricIp", d.fabricIp);
      putIf(j, "fabricInterface", d.fabricInterface);
      j["agentPort"] = d.agentPort;
      j["online"] = d.online;
      putIf(j, "lastError", d.lastError);
      list.push_back(std::move(j));
    }
    return jsonAnswer(200, list);
  }

  Answer processStatus() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    OJson ollama = OJson::array();
    for (const auto& p : dev->ollama) {
      ollama.push_back(OJson{{"pkgId", p.pkgId}, {"name", p.name}, {"model", p.model}, {"memoryUsage", p.memoryUsage}});
    }
    OJson services = OJson::object();
    for (const auto& [id, svc] : dev->services) {
      // Services that have a directory but are not running are left out, so a missing id does not
      // mean that the service is unknown.
      if (svc.running) services[id] = OJson{{"memoryUsage", svc.memory}};
    }
    return jsonAnswer(200, OJson{{"ollamaPs", ollama}, {"services", services}});
  }

  // Takes each id as a service id and also as the package id or name of an Ollama process, so one
  // id can stop several things. Ids that stopped nothing are reported under notRunning and are not
  // an error.
  Answer stopProcesses() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::vector<std::string> ids;
    if (auto it = body->find("packageIds"); it != body->end() && it->is_array()) {
      for (const auto& v : *it) {
        // Blank and non-string entries are dropped without complaint; the request fails only when
        // nothing usable is left.
        if (v.is_string() && !trim(v.get<std::string>()).empty()) ids.push_back(trim(v.get<std::string>()));
      }
    }
    if (ids.empty()) return detailAnswer(400, "packageIds is required: refusing to stop every process");
    OJson stopped = OJson::array();
    OJson notRunning = OJson::array();
    for (const auto& id : ids) {
      bool any = false;
      if (auto it = dev->services.find(id); it != dev->services.end()) {
        ServiceDir& svc = it->second;
        // A service still deploying may not be running yet, but breaking off its deploy counts as
        // stopping it.
        if (svc.deploy && svc.deploy->status == "deploying") {
          interruptDeploy(s_, svc, "deployment interrupted: service stopped", s_.now());
          any = true;
        }
        // The old running flag must be read before the next line clears it. An id listed twice
        // shows this: a running service "a" in ["a", "a"] lands once in stopped and once in
        // notRunning.
        any = any || svc.running;
        svc.running = false;
        svc.memory = 0;
      }
      auto before = dev->ollama.size();
      std::erase_if(dev->ollama, [&](const OllamaProcess& p) { return p.pkgId == id || p.name == id; });
      // The list shrinks only when a process matched, so the size before and after tells whether
      // something was stopped.
      any = any || dev->ollama.size() != before;
      (any ? stopped : notRunning).push_back(id);
    }
    // Wakes deploy calls that wait for a stopped service, so they answer now and not at their next
    // stage.
    s_.cv.notify_all();
    return jsonAnswer(200, OJson{{"stopped", stopped}, {"notRunning", notRunning}});
  }

  Answer deviceResources() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    std::uint64_t used = dev->info.memoryBaseUsedBytes;
    // Only running services count, on top of the device's base use and the Ollama processes.
    for (const auto& [id, svc] : dev->services) used += svc.running ? svc.memory : 0;
    for (const auto& p : dev->ollama) used += p.memoryUsage;
    std::uint64_t total = dev->info.memoryTotalBytes;
    // The values are unsigned, so without the cap a use above the total would wrap the available
    // amount to a huge number. With a total of 100 and a sum of 120, used becomes 100 and
    // available 0.
    used = std::min(used, total);
    OJson j;
    j["memoryTotalBytes"] = total;
    j["memoryUsedBytes"] = used;
    j["memoryAvailableBytes"] = total - used;
    // Thor's GPU shares the system memory.
    j["vramTotalBytes"] = total;
    j["vramUsedBytes"] = used;
    j["vramAvailableBytes"] = total - used;
    j["capturedAt"] = s_.unixNow();
    return jsonAnswer(200, j);
  }

  Answer serviceResources() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto it = dev->services.find(c_.segs[3]);
    if (it == dev->services.end()) return detailAnswer(404, "service directory not found");
    std::int64_t disk = 64 * 1024;  // compose file and logs
    for (const auto& [name, f] : it->second.caches) disk += f.size;
    // A compiled cache adds a flat 2 GiB on top of the restored archives. A service with one
    // restored archive of 1 GiB and a built cache reports 3 GiB plus the 64 KiB base.
    if (it->second.cacheBuilt) disk += static_cast<std::int64_t>(2 * kGiB);
    return jsonAnswer(200, OJson{{"diskUsageBytes", disk}, {"reclaimableBytes", disk}, {"estimated", false}});
  }

  Answer deleteService() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    // Refers to the request's path segment and not to the map's key, so it can still be used in
    // the answer after the entry is erased.
    const std::string& id = c_.segs[3];
    auto it = dev->services.find(id);
    if (it == dev->services.end()) return detailAnswer(404, "service directory not found");
    dev->services.erase(it);  // a deploy waiting for it sees it gone
    s_.cv.notify_all();
    return jsonAnswer(200, OJson{{"serviceId", id}, {"removed", true}});
  }

  Answer deploy() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::string id = trim(str(*body, "serviceId"));
    std::string compose = str(*body, "compose");
    if (id.empty()) return detailAnswer(400, "serviceId is required");
    if (trim(compose).empty()) return detailAnswer(400, "compose is required");
    // Creates the directory on the first deploy. On a later one the fields below are overwritten,
    // while restored caches and the built-cache flag stay as they were.
    ServiceDir& svc = dev->services[id];
    svc.compose = compose;
    svc.headless = compose.find("--headless") != std::string::npos;
    std::string served = flagValue(compose, "--served-model-name");
    // This name is what the health check lists as the model, and what ties a headless service to
    // its API service.
    svc.servedModel = served.empty() ? "velkar-uncensored" : served;
    std::string port = flagValue(compose, "--port");
    // Without the flag the service listens on 19038; health() compares this port with the one in
    // the request.
    svc.apiPort = port.empty() ? 19038 : std::atoi(port.c_str());
    std::string maxLen = flagValue(compose, "--max-model-len");
    svc.maxModelLen = maxLen.empty() ? 1048576 : std::atoll(maxLen.c_str());
    svc.image = composeImage(compose);
    // The new deploy replaces whatever ran before, so the service uses no memory and answers no
    // health check until it runs again.
    svc.running = false;
    svc.stalled = false;
    svc.memory = 0;
    Deploy d;
    // Numbers are never reused within a state, so a waiting call can tell its own deploy from a
    // later one of the same service.
    d.generation = s_.nextDeploy++;
    d.start = s_.now();
    d.startedAt = s_.unixNow();
    d.status = "deploying";
    // A planned failure for this device is taken out of the state and spent on this deploy.
    if (auto f = s_.takeFailure(PendingFailure::Kind::deploy, c_.segs[1])) {
      auto at = std::find(std::begin(kStages), std::end(kStages), f->stage);
      // A stage name that is not in kStages makes the deploy fail at the last stage.
      d.failStage = at == std::end(kStages) ? kStageCount - 1 : static_cast<int>(at - std::begin(kStages));
      d.failError = f->error;
    }
    // Kept apart from the service because a newer request may replace svc.deploy during the wait.
    // If this call has generation 5 and the entry then shows 6, it answers 409.
    std::uint64_t generation = d.generation;
    svc.deploy = d;
    // An earlier call still waiting for this service wakes here and finds itself superseded.
    s_.cv.notify_all();

    // The call answers when the service runs, or when its deploy fails.
    const std::string serial = c_.segs[1];
    auto stageTime = std::chrono::duration_cast<Duration>(s_.options.deployStageTime);
    for (;;) {
      auto now = s_.now();
      // Moves the deploy through its stages as far as the time allows; the checks below read the
      // outcome.
      s_.advance(now);
      if (s_.stopping) return dropped();
      auto devIt = s_.devices.find(serial);
      if (devIt == s_.devices.end()) return detailAnswer(500, "deployment aborted: device removed");
      auto svcIt = devIt->second.services.find(id);
      if (svcIt == devIt->second.services.end()) return detailAnswer(500, "deployment aborted: service removed");
      const Deploy& cur = *svcIt->second.deploy;
      if (cur.generation != generation) return detailAnswer(409, "deployment superseded by a newer request");
      if (cur.status == "succeeded") {
        return jsonAnswer(200, OJson{{"serviceId", id}, {"status", "running"}, {"startedAt", cur.startedAt}});
      }
      if (cur.status == "failed") return detailAnswer(500, cur.error);
      auto elapsed = now - cur.start;
      // Sleeps until the next stage boundary after now. With stages of 2 s and 5 s elapsed, 5 / 2
      // gives 2, plus 1 is 3, so it wakes at start + 6 s. The test for zero avoids a division by
      // zero.
      auto next = cur.start + stageTime * (stageTime > Duration::zero() ? elapsed / stageTime + 1 : 1);
      s_.waitUntil(c_.lk, next);
    }
  }

  Answer deployProgress() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    std::string id = queryValue(c_.req.rawQuery, "serviceId");
    if (id.empty()) return detailAnswer(400, "serviceId is required");
    auto it = dev->services.find(id);
    // A directory can exist without a deploy, for example when cacheRestore() created it, and this
    // too answers 404.
    if (it == dev->services.end() || !it->second.deploy) {
      return detailAnswer(404, "no deployment of " + id + " on this device");
    }
    return jsonAnswer(200, deployReport(s_, id, it->second, s_.now()));
  }

  // Plays the device's own probe of a local service. The call itself answers 200 whatever the
  // probe finds; a bad result is healthy: false in the body.
  Answer health() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::int64_t port = integer(*body, "port");
    std::string path = str(*body, "path");
    // A missing or non-integer port arrives as 0 and is refused here too.
    if (port <= 0 || port > 65535) return detailAnswer(400, "port must be between 1 and 65535");
    // An empty path becomes "/" and "health" becomes "/health".
    if (path.empty() || path[0] != '/') path = "/" + path;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto now = s_.now();
    // Stays null until a service on this port has been deployed for at least healthDelay. Headless
    // services are passed over, as they offer no API. Until then the port looks closed.
    const ServiceDir* api = nullptr;
    for (const auto& [id, svc] : dev->services) {
      if (svc.running && !svc.headless && svc.apiPort == port && svc.deploy && svc.deploy->status == "succeeded" &&
          now >= svc.deploy->end + s_.options.healthDelay) {
        api = &svc;
      }
    }
    if (api == nullptr) {
      return jsonAnswer(200, OJson{{"healthy", false},
                                   {"error", "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                                 ": connect: connection refused"}});
    }
    bool stalled = api->stalled;
    for (const auto& [serial, other] : s_.devices) {
      for (const auto& [id, svc] : other.services) {
        // The API service also hangs when a headless service of the same model stalls on any
        // device, since both serve one model together.
        if (svc.running && svc.headless && svc.stalled && svc.servedModel == api->servedModel) stalled = true;
      }
    }
    if (stalled) {
      return jsonAnswer(200, OJson{{"healthy", false},
                                   {"error", "Get \"" + url +
                                                 "\": context deadline exceeded (Client.Timeout exceeded while "
                                                 "awaiting headers)"}});
    }
    if (path == "/v1/models") {
      OJson model;
      model["id"] = api->servedModel;
      model["object"] = "model";
      model["created"] = api->deploy->finishedAt;
      model["owned_by"] = "vllm";
      model["root"] = "/models/velkar";
      model["parent"] = nullptr;
      model["max_model_len"] = api->maxModelLen;
      OJson list{{"object", "list"}, {"data", OJson::array({model})}};
      // The model list is a JSON text inside the JSON answer, as the probe returns the body it
      // received and does not unpack it.
      return jsonAnswer(200, OJson{{"healthy", true}, {"statusCode", 200}, {"body", list.dump()}});
    }
    if (path == "/health") return jsonAnswer(200, OJson{{"healthy", true}, {"statusCode", 200}});
    // The service was reached but does not know the path, so the answer carries a status code,
    // unlike the refused and timed-out cases above.
    return jsonAnswer(200, OJson{{"healthy", false}, {"statusCode", 404}, {"body", "{\"detail\":\"Not Found\"}"}});
  }

  Answer imageStatus() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::string image = str(*body, "image");
    // Trimming serves only to spot a blank name; the lookup below uses the name exactly as sent.
    if (trim(image).empty()) return detailAnswer(400, "image is required");
    OJson j;
    j["image"] = image;
    if (auto it = dev->images.find(image); it != dev->images.end()) {
      putIf(j, "imageId", it->second);
      j["ready"] = true;
    } else {
      j["ready"] = false;
      // A missing image is a normal finding with status 200; error codes are kept for bad requests
      // and unreachable devices.
      j["reason"] = "image not present on device";
    }
    return jsonAnswer(200, j);
  }

  // Checks the request against the drive, then either finds the image in place or starts a job.
  // With "async" it answers at once with 202; without it the call stays open until the job ends.
  Answer imageLoad() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::string storagePath = str(*body, "storagePath");
    std::string name = str(*body, "name");
    std::int64_t size = integer(*body, "size");
    std::string sha = str(*body, "sha256");
    if (trim(storagePath).empty()) return detailAnswer(400, "storagePath is required");
    if (trim(name).empty()) return detailAnswer(400, "name is required");
    if (size <= 0) return detailAnswer(400, "size must be positive");
    if (!isHex64(sha)) return detailAnswer(400, "sha256 must be 64 hexadecimal digits");
    // The user is part of the drive's key, so an archive of another user at the same path and name
    // is not found.
    auto file = s_.drive.find({c_.user, storagePath, name});
    if (file == s_.drive.end()) {
      return detailAnswer(404, "archive not found on network drive: " + storagePath + "/" + name);
    }
    if (file->second.size != size) {
      return detailAnswer(409, "archive size mismatch: the network drive holds " + std::to_string(file->second.size) +
                                   " bytes, the request says " + std::to_string(size));
    }
    if (!equalFoldASCII(file->second.sha256, sha)) return detailAnswer(409, "archive SHA-256 mismatch");
    std::string image = str(*body, "image");
    if (image.empty()) image = name;
    std::string imageId = str(*body, "imageId");
    // Derived from the archive's hash, so the same archive always gives the same id and a repeated
    // load is recognized below. Lowercasing keeps the case of the hash from changing the id.
    if (imageId.empty()) imageId = "sha256:" + sha256Hex(toLowerASCII(sha) + "/image").value_or("");
    // Name and id must both match. An image under the same name with another id is loaded again.
    if (auto it = dev->images.find(image); it != dev->images.end() && equalFoldASCII(it->second, imageId)) {
      OJson j;
      j["status"] = "succeeded";
      j["phase"] = "completed";
      j["message"] = "image already present";
      j["name"] = name;
      j["size"] = size;
      j["loaded"] = true;
      j["reused"] = true;
      j["progress"] = 100;
      j["currentBytes"] = size;
      j["totalBytes"] = size;
      return jsonAnswer(200, j);
    }
    Job job;
    job.kind = Job::Kind::load;
    job.id = s_.newJobId("load");
    job.user = c_.user;
    job.serial = c_.segs[1];
    job.start = s_.now();
    job.storagePath = storagePath;
    job.image = image;
    job.imageId = imageId;
    job.name = name;
    job.size = size;
    if (auto f = s_.takeFailure(PendingFailure::Kind::load, job.serial)) {
      // The planned percentage is limited to 0 to 100 so that the failure falls within the job's
      // progress.
      job.failAtPercent = std::clamp(f->percent, 0, 100);
      job.failError = f->error;
    }
    std::string id = job.id;
    s_.jobs[id] = job;
    if (boolean(*body, "async")) {
      OJson j = loadReport(s_, s_.jobs[id], job.start);
      // Changes only the report just built; the stored job keeps its own status.
      markQueued(j);
      return jsonAnswer(202, j);
    }
    // A synchronous load answers when the job has ended.
    for (;;) {
      s_.advance(s_.now());
      if (s_.stopping) return dropped();
      // Looked up again in every pass, since other requests can touch the jobs while this one
      // sleeps.
      Job& cur = s_.jobs[id];
      if (cur.status == "succeeded") return jsonAnswer(200, loadReport(s_, cur, s_.now()));
      // Another request may cancel the job meanwhile. A canceled job with no error text answers
      // "image load canceled".
      if (cur.status != "running") return detailAnswer(500, cur.error.empty() ? "image load " + cur.status : cur.error);
      if (!sleep(std::chrono::milliseconds(20))) return dropped();
    }
  }

  Job* findJob(Job::Kind kind, const std::string& id, const std::string& serial) REQUIRES(s_.mu) {
    auto it = s_.jobs.find(id);
    // Kind, user and device must all match. A job of another user or device is reported as not
    // found, like an id that never existed.
    if (it == s_.jobs.end() || it->second.kind != kind || it->second.user != c_.user || it->second.serial != serial) {
      return nullptr;
    }
    return &it->second;
  }

  // A running job ends "canceled" now; an ended one stays as it ended.
  void cancelJob(Job& job) REQUIRES(s_.mu) {
    if (job.status != "running") return;
    job.status = "canceled";
    job.ended = s_.now();
    s_.cv.notify_all();
  }

  Answer imageLoadJob(bool cancel) REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    Job* job = findJob(Job::Kind::load, c_.segs[4], c_.segs[1]);
    if (job == nullptr) return detailAnswer(404, "image load job " + c_.segs[4] + " not found");
    // Canceling a job that has already ended changes nothing, and the answer is then its final
    // report.
    if (cancel) cancelJob(*job);
    return jsonAnswer(200, loadReport(s_, *job, s_.now()));
  }

  // Checks every listed file before anything is stored, so a refused request leaves no job behind.
  // Files already on the drive are not fetched again.
  Answer prepare() REQUIRES(s_.mu) {
    Answer err;
    if (!driveUser(&err)) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::string storagePath = str(*body, "storagePath");
    if (trim(storagePath).empty()) return detailAnswer(400, "storagePath is required");
    bool verify = boolean(*body, "verifySha256");
    auto artifacts = body->find("artifacts");
    if (artifacts == body->end() || !artifacts->is_object() || artifacts->empty()) {
      return detailAnswer(400, "artifacts is required");
    }
    Job job;
    job.kind = Job::Kind::prepare;
    job.user = c_.user;
    job.storagePath = storagePath;
    job.verify = verify;
    for (const auto& [group, list] : artifacts->items()) {
      if (!list.is_array()) return detailAnswer(400, "artifacts." + group + " must be a list of files");
      for (const auto& f : list) {
        if (!f.is_object()) return detailAnswer(400, "artifacts." + group + " must be a list of files");
        JobFile jf;
        jf.group = group;
        jf.name = str(f, "name");
        jf.size = integer(f, "size");
        jf.sha256 = str(f, "sha256");
        bool hasURL = !trim(str(f, "url")).empty();
        // Either a non-blank "url" or a non-empty "urls" list is enough; the contents of the list
        // are not looked at.
        if (auto urls = f.find("urls"); urls != f.end() && urls->is_array() && !urls->empty()) hasURL = true;
        if (trim(jf.name).empty() || jf.name.find('/') != std::string::npos) {
          return detailAnswer(400, "artifact name is invalid: \"" + jf.name + "\"");
        }
        if (jf.size <= 0) return detailAnswer(400, "artifact " + jf.name + " has no size");
        if (verify && !isHex64(jf.sha256)) return detailAnswer(400, "artifact " + jf.name + " has an invalid sha256");
        if (!hasURL) return detailAnswer(400, "artifact " + jf.name + " has no download URL");
        auto onDrive = s_.drive.find({c_.user, storagePath, jf.name});
        // Size must match; the hash is compared only if the request gives one. Without a hash, a
        // file of the same name and size counts as present.
        jf.present = onDrive != s_.drive.end() && onDrive->second.size == jf.size &&
                     (jf.sha256.empty() || equalFoldASCII(onDrive->second.sha256, jf.sha256));
        // Offsets count only bytes to be fetched. For files of 100 (missing), 50 (present) and 200
        // (missing), the offsets are 0, 100 and 100, fetchBytes ends at 300 and totalBytes at 350.
        jf.offset = job.fetchBytes;
        if (!jf.present) job.fetchBytes += jf.size;
        job.totalBytes += jf.size;
        job.files.push_back(std::move(jf));
      }
    }
    // Reached when every group is an empty list; an empty "artifacts" object was refused earlier.
    if (job.files.empty()) return detailAnswer(400, "artifacts lists no file");
    job.id = s_.newJobId("prepare");
    job.start = s_.now();
    // Nothing to fetch, so the job ends the moment it starts. It returns before a planned failure
    // is taken, which stays for a later job.
    if (job.fetchBytes == 0) {
      job.status = "succeeded";
      job.ended = job.start;
      // Stored although finished, so that its id can still be queried.
      s_.jobs[job.id] = job;
      OJson j = prepareReport(s_, job, job.start);
      j["message"] = "all files already on the network drive";
      return jsonAnswer(200, j);
    }
    // Preparation belongs to the drive and not to a device, hence the empty serial.
    if (auto f = s_.takeFailure(PendingFailure::Kind::prepare, "")) {
      job.failAtPercent = std::clamp(f->percent, 0, 100);
      job.failError = f->error;
    }
    s_.jobs[job.id] = job;
    OJson j = prepareReport(s_, job, job.start);
    markQueued(j);
    return jsonAnswer(202, j);
  }

  Answer prepareJob(bool cancel) REQUIRES(s_.mu) {
    // Needs no separate user check: findJob() compares the user, and prepare() never stores a job
    // without one.
    Job* job = findJob(Job::Kind::prepare, c_.segs[2], "");
    if (job == nullptr) return detailAnswer(404, "artifact job " + c_.segs[2] + " not found");
    if (cancel) cancelJob(*job);
    return jsonAnswer(200, prepareReport(s_, *job, s_.now()));
  }

  // Looks up by names or by fingerprint; names win when both are given. With neither, the answer
  // is an empty list.
  Answer cacheLookup() REQUIRES(s_.mu) {
    Answer err;
    if (!driveUser(&err)) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::string storagePath = str(*body, "storagePath");
    if (trim(storagePath).empty()) return detailAnswer(400, "storagePath is required");
    std::string fingerprint = str(*body, "fingerprint");
    std::vector<std::string> names;
    if (auto it = body->find("names"); it != body->end() && it->is_array()) {
      for (const auto& n : *it) {
        // A repeated name is kept once, at its first place, so the answer follows the order of the
        // request without duplicates.
        if (n.is_string() && std::find(names.begin(), names.end(), n.get<std::string>()) == names.end()) {
          names.push_back(n.get<std::string>());
        }
      }
    }
    OJson caches = OJson::array();
    if (!names.empty()) {
      for (const auto& n : names) {
        // Names that are not on the drive are left out without an error; the caller must compare
        // the answer with what it asked for.
        if (auto it = s_.drive.find({c_.user, storagePath, n}); it != s_.drive.end()) {
          caches.push_back(cacheArtifact(it->second));
        }
      }
    } else if (!fingerprint.empty()) {
      for (const auto& [key, f] : s_.drive) {
        // The fingerprint is not part of the drive's key, so the whole drive is searched, limited
        // to this user and path.
        if (f.userId == c_.user && f.storagePath == storagePath && equalFoldASCII(f.fingerprint, fingerprint)) {
          caches.push_back(cacheArtifact(f));
        }
      }
    }
    return jsonAnswer(200, OJson{{"caches", caches}});
  }

  Answer cacheRestore() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::string storagePath = str(*body, "storagePath");
    std::string serviceId = trim(str(*body, "serviceId"));
    std::string name = str(*body, "name");
    std::int64_t size = integer(*body, "size");
    std::string sha = str(*body, "sha256");
    if (trim(storagePath).empty()) return detailAnswer(400, "storagePath is required");
    if (serviceId.empty()) return detailAnswer(400, "serviceId is required");
    if (trim(name).empty()) return detailAnswer(400, "name is required");
    auto file = s_.drive.find({c_.user, storagePath, name});
    if (file == s_.drive.end()) {
      return detailAnswer(404, "cache archive not found on network drive: " + storagePath + "/" + name);
    }
    // Copied because the drive may change during the wait below; what is restored is the archive
    // that was checked.
    DriveFile archive = file->second;
    // Size and hash are optional here: a size of 0 or less, or an empty hash, skips its check.
    if (size > 0 && archive.size != size) return detailAnswer(409, "cache archive size mismatch");
    if (!sha.empty() && !equalFoldASCII(archive.sha256, sha)) return detailAnswer(409, "cache archive SHA-256 mismatch");
    if (auto svc = dev->services.find(serviceId); svc != dev->services.end()) {
      // Only the same name with the same hash counts as restored already; a different archive
      // under that name is replaced.
      if (auto c = svc->second.caches.find(name);
          c != svc->second.caches.end() && equalFoldASCII(c->second.sha256, archive.sha256)) {
        return jsonAnswer(200, OJson{{"name", name}, {"size", archive.size}, {"restored", false}, {"reused", true}});
      }
    }
    // Unpacking takes as long as copying the archive.
    const std::string serial = c_.segs[1];
    if (!sleep(s_.transferTime(archive.size))) return dropped();
    // dev may no longer hold after the wait, so the device is found again by the serial copied
    // before it.
    auto devIt = s_.devices.find(serial);
    if (devIt == s_.devices.end()) return detailAnswer(404, "device " + serial + " not found");
    // Creates the service directory if the service was never deployed, so a cache can be put in
    // place before the first deploy.
    devIt->second.services[serviceId].caches[name] = archive;
    return jsonAnswer(200, OJson{{"name", name}, {"size", archive.size}, {"restored", true}});
  }

  Answer cacheExport() REQUIRES(s_.mu) {
    Answer err;
    DeviceState* dev = device(&err);
    if (dev == nullptr) return err;
    auto body = objectBody(c_.req, &err);
    if (!body) return err;
    std::string storagePath = str(*body, "storagePath");
    std::string serviceId = trim(str(*body, "serviceId"));
    std::string name = str(*body, "name");
    std::string fingerprint = str(*body, "fingerprint");
    std::string imageSha = str(*body, "runtimeImageSha256");
    if (trim(storagePath).empty()) return detailAnswer(400, "storagePath is required");
    if (serviceId.empty()) return detailAnswer(400, "serviceId is required");
    if (trim(name).empty() || name.find('/') != std::string::npos) return detailAnswer(400, "name is invalid");
    auto svc = dev->services.find(serviceId);
    if (svc == dev->services.end()) return detailAnswer(404, "service directory not found");
    // Exporting needs a cache the service has built; archives that were merely restored do not set
    // this by themselves.
    if (!svc->second.cacheBuilt) return detailAnswer(409, "no compiled cache in the service directory");
    // A headless service is rank 1 and the one with the API is rank 0. The rank also enters the
    // content hash, so the two export different archives.
    int rank = svc->second.headless ? 1 : 0;
    // The archive's bytes follow from what it packs, so the same cache
    // exported twice is the same archive.
    std::string content = serviceId + "\n" + name + "\n" + toLowerASCII(fingerprint) + "\n" + toLowerASCII(imageSha) + "\n" +
                          std::to_string(rank);
    DriveFile f;
    f.storagePath = storagePath;
    f.name = name;
    f.sha256 = sha256Hex(content).value_or("");
    // The size also follows from the hash: 1.5 GiB plus the value of its first seven hex digits.
    // "000000a" adds 10 bytes, and the most that can be added is 268435455.
    f.size = static_cast<std::int64_t>(3 * kGiB / 2) + std::stoll(f.sha256.substr(0, 7), nullptr, 16);
    f.fingerprint = fingerprint;
    f.runtimeImageSha256 = imageSha;
    f.layoutVersion = 1;
    f.rank = rank;
    f.userId = c_.user;
    bool reused = false;
    // The same key with the same hash means the archive is already there, so the call answers
    // without waiting. Another hash under that key is overwritten.
    if (auto existing = s_.drive.find(driveKey(f));
        existing != s_.drive.end() && equalFoldASCII(existing->second.sha256, f.sha256)) {
      reused = true;
    } else {
      if (!sleep(s_.transferTime(f.size))) return dropped();
      // Written only after the transfer time has passed, so lookups do not see the archive early,
      // and a stop during the wait leaves the drive unchanged.
      s_.drive[driveKey(f)] = f;
    }
    OJson j = cacheArtifact(f);
    j["exported"] = !reused;
    if (reused) j["reused"] = true;
    return jsonAnswer(200, j);
  }

  HostSim::State& s_;
  Ctx& c_;
};

// Routes with the lock of the endpoints' state held by the caller, which
// the analysis cannot tell from the state the caller locked.
Answer routeHeld(Endpoints& endpoints) NO_THREAD_SAFETY_ANALYSIS { return endpoints.route(); }

}  // namespace

Answer HostSim::State::route(const WireRequest& req, MutexLock& lk) {
  // Brings jobs and deploys up to the present first, so that handlers that never wait also see
  // current states.
  advance(now());
  std::string_view raw = req.rawPath;
  // The prefix must end the path or be followed by a slash; a path that merely begins with the
  // same letters is not the Host's.
  if (raw.substr(0, kHostPrefix.size()) != kHostPrefix ||
      (raw.size() > kHostPrefix.size() && raw[kHostPrefix.size()] != '/')) {
    return detailAnswer(404, "not found");
  }
  Ctx c{req, lk, hostSegments(req.rawPath), req.header("X-QX-User-ID")};
  Endpoints endpoints(*this, c);
  return routeHeld(endpoints);
}

}  // namespace vz::hostsim
