// Scenario documents: a platform, timings and scripted rules in one JSON
// file, for the binary (--scenario) and for tests. The format is described
// in README.md. A document is read whole before anything is applied, so a
// refused one leaves the simulator as it was.
#include <initializer_list>
#include <set>

#include "state.h"

namespace vz::hostsim {

namespace {

// Reads one scenario member, or records why it cannot.
class Reader {
 public:

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Keeps the first error alone. The readers return their fallback after a failure, so reading can
  // go on to the next check and the reason reported is still the earliest one.
  void fail(const std::string& what) {
    if (error_.empty()) error_ = what;
  }

  // Refuses members outside `allowed` (a misspelt key would otherwise be
  // ignored without a word).
  void only(const Json& obj, const std::string& where, std::initializer_list<std::string_view> allowed) {
    if (!obj.is_object()) {
      fail(where + " must be an object");
      return;
    }
    for (const auto& [key, value] : obj.items()) {
      bool ok = false;
      for (auto a : allowed) ok = ok || key == a;
      if (!ok) fail(where + ": unknown member \"" + key + "\"");
    }
  }

  std::string str(const Json& obj, const char* key, const std::string& where, std::string fallback = "") {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_string()) {
      fail(where + "." + key + " must be a string");
      return fallback;
    }
    return it->get<std::string>();
  }

  std::int64_t num(const Json& obj, const char* key, const std::string& where, std::int64_t fallback = 0) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    // A number written with a fraction or an exponent, such as 1.0, is a float to the parser and
    // is refused here.
    if (!it->is_number_integer()) {
      fail(where + "." + key + " must be an integer");
      return fallback;
    }
    return it->get<std::int64_t>();
  }

  bool flag(const Json& obj, const char* key, const std::string& where, bool fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) {
      fail(where + "." + key + " must be true or false");
      return fallback;
    }
    return it->get<bool>();
  }

  // Null stands both for a missing member and for one of the wrong type; only the second records
  // an error. The pointer leads into obj, so the document must outlive it.
  const Json* list(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    if (!it->is_array()) {
      fail(std::string(key) + " must be a list");
      return nullptr;
    }
    return &*it;
  }

 private:
  std::string error_;
};

// One parsed device with what belongs to it, held back until the whole document has been read.
// Processes, services and images are added by serial number, after the device itself.
struct ScenarioDevice {
  Device device;
  std::vector<OllamaProcess> ollama;
  std::map<std::string, std::uint64_t> services;
  std::map<std::string, std::string> images;
};

// An unknown name gives nullopt instead of an error, so the caller can report which rule holds it.
std::optional<Action> actionNamed(const std::string& name) {
  static const std::map<std::string, Action> names = {
      {"pass", Action::pass},
      {"respond", Action::respond},
      {"invalidJson", Action::invalidJson},
      {"truncatedJson", Action::truncatedJson},
      {"invalidUtf8", Action::invalidUtf8},
      {"hugeBody", Action::hugeBody},
      {"drop", Action::drop},
      {"dropMidBody", Action::dropMidBody},
      {"hold", Action::hold},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Reads everything into local lists first, then applies them. An empty result means success, any
// other is the first error. Devices may be replaced, while users, drive files and failures are
// added to what is there, so applying one document twice, as a repeated SIGUSR1 does, queues its
// failures twice.
std::string HostSim::applyScenario(const Json& doc) {
  Reader r;
  r.only(doc, "scenario",
         {"users", "devices", "keepDefaultDevices", "timing", "capabilities", "drive", "failures", "rules",
          "stallModels"});
  // A document that is not an object, or that has an unknown member, stops here, before any member
  // is looked up.
  if (r.failed()) return r.error();

  std::vector<std::string> users;
  if (const Json* list = r.list(doc, "users")) {
    for (const auto& u : *list) {
      if (!u.is_string() || u.get<std::string>().empty()) {
        r.fail("users must hold non-empty strings");
      } else {
        users.push_back(u.get<std::string>());
      }
    }
  }

  std::vector<ScenarioDevice> devices;
  // The old devices go only if the document brings its own list and does not ask to keep them:
  // without "devices" they stay, and an empty list clears them all.
  bool replaceDevices = doc.contains("devices") && !r.flag(doc, "keepDefaultDevices", "scenario", false);
  if (const Json* list = r.list(doc, "devices")) {
    std::set<std::string> serials;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& d = (*list)[i];
      std::string where = "devices[" + std::to_string(i) + "]";
      r.only(d, where,
             {"serialNumber", "name", "model", "ip", "fabricIp", "fabricInterface", "agentPort", "online", "lastError",
              "user", "memoryTotalBytes", "memoryUsedBytes", "ollamaPs", "services", "images"});
      // Errors are never cleared, so one recorded for an earlier device also ends the loop here.
      // The members below are thus read only from an object whose keys are all known.
      if (r.failed()) break;
      ScenarioDevice sd;
      Device& dev = sd.device;
      dev.serialNumber = r.str(d, "serialNumber", where);
      if (dev.serialNumber.empty()) r.fail(where + ".serialNumber is required");
      // insert() tells whether the serial is new. A repeat within the document is refused, since
      // the serial is what the processes, services and images are added by.
      if (!serials.insert(dev.serialNumber).second) r.fail(where + ": serial number " + dev.serialNumber + " twice");
      dev.name = r.str(d, "name", where);
      dev.model = r.str(d, "model", where, std::string(kThorModel));
      dev.ip = r.str(d, "ip", where);
      dev.fabricIp = r.str(d, "fabricIp", where);
      dev.fabricInterface = r.str(d, "fabricInterface", where);
      dev.agentPort = static_cast<int>(r.num(d, "agentPort", where, dev.agentPort));
      dev.online = r.flag(d, "online", where, true);
      dev.lastError = r.str(d, "lastError", where);
      dev.userId = r.str(d, "user", where, std::string(kDefaultUser));
      dev.memoryTotalBytes = static_cast<std::uint64_t>(
          r.num(d, "memoryTotalBytes", where, static_cast<std::int64_t>(dev.memoryTotalBytes)));
      dev.memoryBaseUsedBytes = static_cast<std::uint64_t>(
          r.num(d, "memoryUsedBytes", where, static_cast<std::int64_t>(dev.memoryBaseUsedBytes)));
      if (const Json* procs = r.list(d, "ollamaPs")) {
        for (const auto& p : *procs) {
          r.only(p, where + ".ollamaPs[]", {"pkgId", "name", "model", "memoryUsage"});
          // This leaves the process list alone. The rest of this device is still read, and the
          // check at the next device, or the last one before applying, ends the work.
          if (r.failed()) break;
          sd.ollama.push_back({r.str(p, "pkgId", where), r.str(p, "name", where), r.str(p, "model", where),
                               static_cast<std::uint64_t>(r.num(p, "memoryUsage", where))});
        }
      }
      if (auto it = d.find("services"); it != d.end()) {
        if (!it->is_object()) {
          r.fail(where + ".services must map service IDs to memory bytes");
        } else {
          for (const auto& [id, mem] : it->items()) {
            // Tested before the conversion below, so a fraction, a string or a negative count is
            // reported under its service ID.
            if (!mem.is_number_integer() || mem.get<std::int64_t>() < 0) {
              r.fail(where + ".services." + id + " must be a byte count");
            } else {
              sd.services[id] = mem.get<std::uint64_t>();
            }
          }
        }
      }
      if (auto it = d.find("images"); it != d.end()) {
        if (!it->is_object()) {
          r.fail(where + ".images must map image references to image IDs");
        } else {
          for (const auto& [ref, id] : it->items()) {
            if (!id.is_string()) {
              r.fail(where + ".images." + ref + " must be a string");
            } else {
              sd.images[ref] = id.get<std::string>();
            }
          }
        }
      }
      devices.push_back(std::move(sd));
    }
  }

  std::optional<Json> timing;
  if (auto it = doc.find("timing"); it != doc.end()) {
    r.only(*it, "timing", {"bytesPerSecond", "deployStageMs", "healthDelayMs", "serviceMemoryBytes"});
    timing = *it;
  }
  // Starts from the values in force, copied under the lock, so a timing object changes just the
  // members it names: {"deployStageMs": 0} leaves the transfer rate alone. The copy is written
  // back below even without a timing member.
  Options options;
  {
    MutexLock lk(state_->mu);
    options.bytesPerSecond = state_->options.bytesPerSecond;
    options.deployStageTime = state_->options.deployStageTime;
    options.healthDelay = state_->options.healthDelay;
    options.serviceMemoryBytes = state_->options.serviceMemoryBytes;
  }
  if (timing && !r.failed()) {
    options.bytesPerSecond = r.num(*timing, "bytesPerSecond", "timing", options.bytesPerSecond);
    options.deployStageTime =
        std::chrono::milliseconds(r.num(*timing, "deployStageMs", "timing", options.deployStageTime.count()));
    options.healthDelay = std::chrono::milliseconds(r.num(*timing, "healthDelayMs", "timing", options.healthDelay.count()));
    options.serviceMemoryBytes = static_cast<std::uint64_t>(
        r.num(*timing, "serviceMemoryBytes", "timing", static_cast<std::int64_t>(options.serviceMemoryBytes)));
    // A rate of zero is refused, as transferTime() would take it to mean that transfers need no
    // time. Zero durations are accepted: with a zero stage time, advance() settles a deploy at its
    // first call.
    if (options.bytesPerSecond <= 0) r.fail("timing.bytesPerSecond must be positive");
    if (options.deployStageTime.count() < 0 || options.healthDelay.count() < 0) r.fail("timing: negative duration");
  }

  std::optional<Json> capabilities;
  if (auto it = doc.find("capabilities"); it != doc.end()) {
    if (!it->is_object()) r.fail("capabilities must be an object");
    capabilities = *it;
  }

  std::vector<DriveFile> drive;
  if (const Json* list = r.list(doc, "drive")) {
    for (std::size_t i = 0; i < list->size() && !r.failed(); ++i) {
      const Json& f = (*list)[i];
      std::string where = "drive[" + std::to_string(i) + "]";
      r.only(f, where,
             {"user", "storagePath", "name", "size", "sha256", "fingerprint", "runtimeImageSha256", "layoutVersion",
              "rank"});
      if (r.failed()) break;
      DriveFile d;
      d.storagePath = r.str(f, "storagePath", where);
      d.name = r.str(f, "name", where);
      d.size = r.num(f, "size", where);
      d.sha256 = r.str(f, "sha256", where);
      d.fingerprint = r.str(f, "fingerprint", where);
      d.runtimeImageSha256 = r.str(f, "runtimeImageSha256", where);
      d.layoutVersion = r.num(f, "layoutVersion", where, 1);
      d.rank = static_cast<int>(r.num(f, "rank", where));
      d.userId = r.str(f, "user", where, std::string(kDefaultUser));
      if (d.storagePath.empty() || d.name.empty()) r.fail(where + ": storagePath and name are required");
      // Without a given hash, one is derived from the path and name, not from any contents, so the
      // same entry gets the same value on every run.
      if (d.sha256.empty()) d.sha256 = sha256Hex(d.storagePath + "/" + d.name).value_or("");
      drive.push_back(std::move(d));
    }
  }

  std::vector<PendingFailure> failures;
  if (const Json* list = r.list(doc, "failures")) {
    for (std::size_t i = 0; i < list->size() && !r.failed(); ++i) {
      const Json& f = (*list)[i];
      std::string where = "failures[" + std::to_string(i) + "]";
      r.only(f, where, {"kind", "serial", "error", "atPercent", "stage"});
      if (r.failed()) break;
      PendingFailure p;
      std::string kind = r.str(f, "kind", where);
      if (kind == "artifactPreparation") {
        p.kind = PendingFailure::Kind::prepare;
      } else if (kind == "imageLoad") {
        p.kind = PendingFailure::Kind::load;
      } else if (kind == "deploy") {
        p.kind = PendingFailure::Kind::deploy;
      } else {
        r.fail(where + ".kind must be artifactPreparation, imageLoad or deploy");
      }
      // If left out, the serial is empty, which takeFailure() matches to any device.
      p.serial = r.str(f, "serial", where);
      p.error = r.str(f, "error", where, "simulated failure");
      p.percent = static_cast<int>(r.num(f, "atPercent", where, 50));
      p.stage = r.str(f, "stage", where, "starting");
      failures.push_back(std::move(p));
    }
  }

  std::vector<Rule> rules;
  if (const Json* list = r.list(doc, "rules")) {
    for (std::size_t i = 0; i < list->size() && !r.failed(); ++i) {
      const Json& j = (*list)[i];
      std::string where = "rules[" + std::to_string(i) + "]";
      r.only(j, where, {"method", "path", "serial", "times", "delayMs", "action", "status", "body", "contentType", "size",
                       "share"});
      if (r.failed()) break;
      Rule rule;
      rule.method = r.str(j, "method", where);
      rule.path = r.str(j, "path", where);
      rule.serial = r.str(j, "serial", where);
      // times is either the word "always" or a count, 1 if missing. Another string records an
      // error, so the kAlways set after it never takes effect.
      if (auto t = j.find("times"); t != j.end() && t->is_string()) {
        if (t->get<std::string>() != "always") r.fail(where + ".times must be a count or \"always\"");
        rule.times = Rule::kAlways;
      } else {
        rule.times = static_cast<int>(r.num(j, "times", where, 1));
      }
      rule.delay = std::chrono::milliseconds(r.num(j, "delayMs", where));
      std::string action = r.str(j, "action", where, "respond");
      if (auto a = actionNamed(action)) {
        rule.action = *a;
      } else {
        r.fail(where + ".action \"" + action + "\" is unknown");
      }
      rule.status = static_cast<int>(r.num(j, "status", where));
      // A string is kept as written and anything else becomes its JSON text: "abc" gives abc, and
      // {"a": 1} gives {"a":1}. A body meant to be a JSON string must therefore carry its own
      // quotes inside the string.
      if (auto b = j.find("body"); b != j.end()) rule.body = b->is_string() ? b->get<std::string>() : b->dump();
      rule.contentType = r.str(j, "contentType", where, rule.contentType);
      if (auto sh = j.find("share"); sh != j.end()) {
        if (!sh->is_number() || sh->get<double>() < 0 || sh->get<double>() > 1) {
          r.fail(where + ".share must be a number from 0 to 1");
        } else {
          rule.share = sh->get<double>();
        }
      }
      rule.size = static_cast<std::size_t>(r.num(j, "size", where, static_cast<std::int64_t>(rule.size)));
      rules.push_back(std::move(rule));
    }
  }
  std::vector<std::string> stalls;
  if (const Json* list = r.list(doc, "stallModels")) {
    for (const auto& serial : *list) {
      if (!serial.is_string()) {
        r.fail("stallModels must list serial numbers");
        break;
      }
      stalls.push_back(serial.get<std::string>());
    }
  }
  // The last point at which the document can be refused: no step below reports an error.
  if (r.failed()) return r.error();

  // Everything was read: apply it.
  {
    State& s = *state_;
    MutexLock lk(s.mu);
    for (const auto& u : users) {
      // Each name is checked against the list as it grows, so one given twice in the document is
      // added once.
      if (!s.knownUser(u)) s.users.push_back(u);
    }
    // Both are cleared together, so that deviceOrder does not name devices that are gone. Jobs are
    // left in place; advance() allows for a job whose device is missing.
    if (replaceDevices) {
      s.devices.clear();
      s.deviceOrder.clear();
    }
    s.options.bytesPerSecond = options.bytesPerSecond;
    s.options.deployStageTime = options.deployStageTime;
    s.options.healthDelay = options.healthDelay;
    s.options.serviceMemoryBytes = options.serviceMemoryBytes;
    // Replaces the whole set instead of merging into it. Going through text converts the value
    // from Json to OJson.
    if (capabilities) s.capabilities = OJson::parse(capabilities->dump());
    for (auto& f : drive) {
      // The owner of a file becomes a known user even if "users" does not list it. A file under a
      // key already in use replaces the old entry.
      if (!s.knownUser(f.userId)) s.users.push_back(f.userId);
      s.drive[driveKey(f)] = f;
    }
    // Appended in document order, which is the order takeFailure() searches, so matching failures
    // still waiting from before are used first.
    for (auto& f : failures) s.failures.push_back(f);
  }
  // Runs after the lock above has been released. Each device goes in before its processes,
  // services and images, which are attached to it by serial number.
  for (auto& sd : devices) {
    std::string serial = sd.device.serialNumber;
    addDevice(sd.device);
    for (auto& p : sd.ollama) addOllamaProcess(serial, p);
    for (auto& [id, mem] : sd.services) addService(serial, id, mem);
    for (auto& [ref, id] : sd.images) setImagePresent(serial, ref, id);
  }
  for (auto& rule : rules) script(std::move(rule));
  // The result is dropped: whatever stallModel() returns, the scenario counts as applied.
  for (const auto& serial : stalls) (void)stallModel(serial);
  return {};
}

}  // namespace vz::hostsim
