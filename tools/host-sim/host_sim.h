// The simulated Host: the platform's bridge service and the devices behind
// it, played by a real HTTP server on 127.0.0.1, for tests and the demo.
//
//   vz::hostsim::HostSim sim;           // default platform, see below
//   sim.start();                         // ephemeral port
//   backendURL = sim.baseURL();          // "http://127.0.0.1:PORT"
//   ... the service calls baseURL + "/model-host/v1/..." ...
//   EXPECT_EQ(sim.count({.method = "POST", .path = "/devices/*/services/deploy"}), 2);
//
// The default platform: user "user-1" with two online "NVIDIA Jetson AGX
// Thor" devices (kThorA, kThorB; 128 GiB each, with a fabric link) and one
// "NVIDIA Jetson AGX Orin" (kOrin; 64 GiB, none), nothing running, no image
// loaded, an empty network drive, and every capability switched on.
//
// Users. A request acts for the user named by its X-QX-User-ID header. Each
// device is bound to one user, and each user has a network drive of their
// own. GET /devices answers the user's devices, and an empty list for a
// user the simulator does not know (or no header). Every /devices/{sn}/...
// call for a device not bound to the requesting user answers 404
// {"detail":"device <sn> not found"}; an offline device answers 502
// {"detail":"device <sn> is offline"}. The calls that work on the drive alone
// (/artifacts/prepare, /runtime-caches/lookup) answer 401 without the header
// and 404 {"detail":"user <id> not found"} for an unknown user. Jobs belong
// to the user who started them: another user asking for one gets 404.
//
// Time. Jobs and deploys move on the time of Options::clock, computed when
// they are looked at: no thread runs between requests. Speeds are Options.
//
// Thread safety: every method may be called from any thread, also while
// requests are being served. The destructor stops the server and joins
// every thread it started; requests still waiting (delays, holds, deploys)
// end with their connection closed and no answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace vz::hostsim {

using Json = nlohmann::json;

class Listener;

// Every endpoint lives below this prefix.
inline constexpr std::string_view kHostPrefix = "/model-host/v1";

// The default platform.
inline constexpr std::string_view kDefaultUser = "user-1";
inline constexpr std::string_view kThorA = "1425023071001";  // "Thor-01", 192.168.50.21, fabric 10.77.0.1
inline constexpr std::string_view kThorB = "1425023071002";  // "Thor-02", 192.168.50.22, fabric 10.77.0.2
inline constexpr std::string_view kOrin = "1424122058003";   // "Orin-Lab", 192.168.50.23, no fabric link
inline constexpr std::string_view kThorModel = "NVIDIA Jetson AGX Thor";
inline constexpr std::string_view kFabricInterface = "enP2p1s0";
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A device as the platform knows it. The first nine fields are what
// GET /devices reports.
struct Device {
  std::string serialNumber;
  std::string name;
  std::string model{kThorModel};
  std::string ip;
  std::string fabricIp;         // "" when the device has no fabric link
  std::string fabricInterface;  // "" likewise
  int agentPort = 18630;
  bool online = true;
  std::string lastError;
  std::string userId{kDefaultUser};  // the user the device is bound to
  std::uint64_t memoryTotalBytes = 128 * kGiB;
  std::uint64_t memoryBaseUsedBytes = 6 * kGiB;  // the system's own use
};

// An Ollama model loaded on a device.
struct OllamaProcess {
  std::string pkgId;
  std::string name;
  std::string model;
  std::uint64_t memoryUsage = 0;
};

// A file on a user's network drive. Cache archives also carry their cache
// metadata; other files leave it empty.
struct DriveFile {
  std::string storagePath;  // folder, e.g. "AI 模型/Velkar 未审查版"
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::string fingerprint;
  std::string runtimeImageSha256;
  std::int64_t layoutVersion = 1;
  int rank = 0;
  std::string userId{kDefaultUser};  // whose drive it is on
};

struct Options {
  // Transfer speed of downloads to the drive, image loads and cache
  // restores and exports. The default moves a 161.5 GiB archive in 2 s.
  std::int64_t bytesPerSecond = 173359529984 / 2;
  // Length of each of the three deploy stages (preparing, pulling,
  // starting); a deploy answers after three of them.
  std::chrono::milliseconds deployStageTime{400};
  // After a deploy, the model API answers the health probe only once this
  // has passed (vLLM loading its weights).
  std::chrono::milliseconds healthDelay{0};
  // Memory a deployed (running) service holds on its device.
  std::uint64_t serviceMemoryBytes = 120259084288;  // 112 GiB
  // Seed of the draws of rules with a share below 1.
  std::uint64_t seed = 1;
  // At most this many requests are kept in the recording (oldest dropped).
  std::size_t maxRecorded = 100000;
  // Gets one line per answered request when set (the binary's --verbose).
  std::function<void(const std::string&)> log;
  // The clock that times jobs, deploys, scripted delays and the timestamps
  // of answers. Null: the real clock. A test that shares its simulated clock
  // with the service moves both together.
  vz::Clock* clock = nullptr;
};

// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;    // raw path and query, as sent
  std::string rawPath;   // path as sent, still escaped
  std::string path;      // path, decoded
  std::string rawQuery;  // query without "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string serial;  // decoded {sn} of a /devices/{sn}/... path, else ""

  // The first value of a header (case-insensitive name), or "".
  std::string header(std::string_view name) const;
  // The body parsed as JSON; a discarded value when it is not JSON.
  Json json() const;
};

// Selects requests, for the recording and for rules.
//
// path is a pattern matched segment by segment against the decoded path
// below "/model-host/v1" (a request outside the prefix is matched on its
// whole path): "*" matches one segment, "**" any number of segments (also
// none); every other segment must be equal. Examples: "/capabilities",
// "/devices/*/process/status", "**/process/status", "/artifacts/prepare/*".
// An escaped "/" inside one segment (a job ID) stays inside that segment.
struct RequestFilter {
  std::string method;  // "" any
  std::string path;    // "" any
  std::string serial;  // "" any; else the decoded {sn} must equal it
};

// What a scripted rule does with a request it matches.
enum class Action {
  pass,           // answer normally (with the rule's delay first)
  respond,        // answer status (0: 500) and body (absent: {"detail":"scripted failure"})
  invalidJson,    // answer with a body that is not JSON (Content-Type still JSON)
  truncatedJson,  // answer with the body cut to its first half (a complete answer)
  invalidUtf8,    // answer with bytes 0xFF 0xFE appended to every JSON string value
  hugeBody,       // answer with the body padded by blanks after its first byte to `size` bytes
  drop,           // close the connection without answering
  dropMidBody,    // send the head and half of the body, then close
  hold,           // answer nothing until stop() (closed) or releaseHeld() (answered normally)
};

// A scripted answer for requests that match method, path and serial (see
// RequestFilter). Rules are tried in the order they were added; the first
// one with uses left applies, and each use counts down `times`.
//
// respond, drop and hold replace the endpoint: the simulated state is left
// untouched. The other actions start from the endpoint's normal answer, so
// its effects take place (a deploy whose answer drops mid-body still
// deployed), or from the rule's own body when it gives one (the endpoint is
// then not run). A non-zero status replaces the answer's status.
//
// Note for drop: a plain libcurl client silently repeats a request once when
// a reused connection closes before any byte of the answer, so a single
// scripted drop may go unseen by it. vz::HttpClient refuses that resend: each
// drop is one failed exchange.
struct Rule {
  static constexpr int kAlways = -1;

  std::string method;  // "" any
  std::string path;    // pattern as in RequestFilter; "" any
  std::string serial;  // "" any
  int times = 1;       // matching requests it applies to, or kAlways
  std::chrono::milliseconds delay{0};  // waited before the action; ended by stop()
  Action action = Action::respond;
  int status = 0;                   // 0: the endpoint's own (respond: 500)
  std::optional<std::string> body;  // absent: the endpoint's own
  std::string contentType = "application/json";
  std::size_t size = std::size_t{4} << 20;  // hugeBody: the body's length at least
  // The share of matching requests the rule takes, drawn at random (1: all).
  // A request it passes over goes on to the next rule and uses nothing.
  double share = 1.0;
};

// {"detail": text}, for scripted error answers.
std::string detailBody(std::string_view text);

class HostSim {
 public:
  explicit HostSim(Options options = {});
  ~HostSim();
  HostSim(const HostSim&) = delete;
  HostSim& operator=(const HostSim&) = delete;

  // Starts serving on 127.0.0.1:port (0: a free port). False, with the
  // reason in error(), when the port cannot be bound.
  bool start(int port = 0);
  // Stops serving; idempotent; also done by the destructor.
  void stop();
  int port() const { return port_; }
  std::string error() const { return error_; }
  // "http://127.0.0.1:PORT": what the service takes as its backend URL.
  std::string baseURL() const;
  // baseURL() + "/model-host/v1" + path.
  std::string url(std::string_view path) const;

  // --- The platform ---------------------------------------------------------
  // A known user with no device and an empty drive.
  void addUser(const std::string& userId);
  // Adds the device, or replaces the one with the same serial number (its
  // processes, images and services stay). Its user becomes known.
  void addDevice(Device device);
  void removeDevice(const std::string& serial);
  // Removes every device (users stay known).
  void clearDevices();
  // The device-state calls below answer false for an unknown serial number.
  bool setOnline(const std::string& serial, bool online, std::string lastError = "");
  std::vector<Device> devices() const;

  // --- Device state ---------------------------------------------------------
  bool addOllamaProcess(const std::string& serial, OllamaProcess process);
  // A running service of any package, with the memory it holds.
  bool addService(const std::string& serial, const std::string& serviceId, std::uint64_t memoryBytes);
  bool serviceRunning(const std::string& serial, const std::string& serviceId) const;
  // The model services running on the device stop answering until they are
  // deployed again (the pair restarted): a stalled API service, or a
  // stalled headless rank of the same served model on any device, makes
  // the health probe of the model API fail. False when nothing runs there.
  bool stallModel(const std::string& serial);
  // The device's stalled services answer again, without a restart. False
  // when none was stalled.
  bool unstallModel(const std::string& serial);
  // The service's directory (compose file, restored caches) is on the device.
  bool serviceDirectoryExists(const std::string& serial, const std::string& serviceId) const;
  // Marks an image as loaded on the device.
  bool setImagePresent(const std::string& serial, const std::string& image, const std::string& imageId);
  bool imagePresent(const std::string& serial, const std::string& image) const;

  // --- The network drives ---------------------------------------------------
  // Adds or replaces (userId, storagePath, name); the user becomes known.
  void putDriveFile(DriveFile file);
  std::optional<DriveFile> driveFile(const std::string& storagePath, const std::string& name,
                                     const std::string& userId = std::string(kDefaultUser)) const;
  std::vector<DriveFile> driveFiles() const;  // every user's

  // --- Jobs ---------------------------------------------------------------
  // Every job started so far (artifact preparations and image loads), as
  // it stands now.
  struct JobInfo {
    std::string id;
    std::string kind;    // "prepare" or "load"
    std::string serial;  // load: the device
    std::string status;  // running, succeeded, failed, canceled
  };
  std::vector<JobInfo> jobs() const;
  // The IDs of the jobs still running now.
  std::vector<std::string> runningJobs() const;

  // --- Capabilities -------------------------------------------------------
  // The document GET /capabilities answers, as given (key case included).
  void setCapabilities(Json document);
  static Json defaultCapabilities();

  // --- Failures of long work ------------------------------------------------
  // The next artifact preparation ends "failed" with error at atPercent.
  void failNextArtifactPreparation(std::string error, int atPercent = 50);
  // The next image load on serial ("" any device) ends "failed" likewise.
  void failNextImageLoad(const std::string& serial, std::string error, int atPercent = 50);
  // The next deploy on serial ("" any device) fails when it reaches stage
  // ("preparing", "pulling" or "starting"): its progress shows stage
  // "failed" with the error, and the deploy call answers 500 {"detail": error}.
  void failNextDeploy(const std::string& serial, std::string error, std::string stage = "starting");

  // --- Scripting ------------------------------------------------------------
  void script(Rule rule);
  void clearScripts();
  // Lets every request held by a hold rule go on to its normal answer.
  void releaseHeld();
  // Requests waiting right now in a delay or a hold.
  int waiting() const;

  // --- Recording ------------------------------------------------------------
  std::vector<RecordedRequest> requests(const RequestFilter& filter = {}) const;
  std::size_t count(const RequestFilter& filter = {}) const;
  void clearRequests();

  // --- Scenario -------------------------------------------------------------
  // Applies a scenario document (format in README.md). Returns "" or the
  // reason it was refused; nothing is applied when it is refused.
  std::string applyScenario(const Json& scenario);

  struct State;  // the simulated platform (state.h)

 private:
  // stallModel and unstallModel: whether any service of the device changed.
  bool setStalled(const std::string& serial, bool stalled);

  std::unique_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::string error_;
};

}  // namespace vz::hostsim
