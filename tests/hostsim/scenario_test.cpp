// Scenario documents, and the velkar-host-sim binary that loads them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "sim_fixture.h"
#include "support/child_process.h"
#include "support/loopback.h"

// POSIX leaves this declaration to the program. It must stay outside the namespace, where it would
// name a different variable; SimProcess passes it on so that the child gets the test's
// environment.
extern char** environ;

namespace vz::hostsim::test {
namespace {

using ::testing::HasSubstr;

// Used both in the test process and through the binary. It leaves out some members, such as the
// model and the archive's checksum, so that the defaults are exercised too.
const char* kScenario = R"({
  "users": ["user-2"],
  "devices": [
    {"serialNumber": "SIM-A", "name": "Lab Thor A", "ip": "10.1.0.1", "fabricIp": "10.77.1.1",
     "fabricInterface": "enP2p1s0", "user": "user-2",
     "ollamaPs": [{"pkgId": "com.example.ollama", "name": "qwen3", "model": "qwen3:32b", "memoryUsage": 1024}],
     "services": {"velkar-debug": 2048},
     "images": {"registry.example.com/velkar/velkar:runtime-0.2.0-arm64": "sha256:abc"}},
    {"serialNumber": "SIM-B", "name": "Lab Thor B", "ip": "10.1.0.2", "online": false, "user": "user-2"}
  ],
  "timing": {"bytesPerSecond": 1000000000, "deployStageMs": 10, "healthDelayMs": 0},
  "capabilities": {"protocolVersion": "1.0", "capabilities": {"artifactDownload": true}},
  "drive": [{"storagePath": "AI 模型/Velkar 未审查版", "name": "velkar-runtime-0.2.0-arm64.tar", "size": 4096}],
  "failures": [{"kind": "deploy", "serial": "SIM-A", "error": "compose up failed", "stage": "pulling"}],
  "rules": [
    {"method": "GET", "path": "**/resources", "serial": "SIM-A", "times": "always", "status": 500,
     "body": {"error": "agent timeout"}},
    {"path": "/capabilities", "times": 1, "delayMs": 1, "action": "pass"}
  ]
})";

using ScenarioTest = SimTest;

TEST_F(ScenarioTest, AppliesPlatformTimingCapabilitiesDriveFailuresAndRules) {
  // An empty string means the scenario was applied; otherwise the text gives the reason it was
  // refused.
  ASSERT_EQ(sim().applyScenario(Json::parse(kScenario)), "");

  // The scenario's devices replace the default ones.
  EXPECT_EQ(get("/devices").json, Json::array());
  Reply list = get("/devices", "user-2");
  ASSERT_EQ(list.json.size(), 2u) << list.body;
  EXPECT_EQ(list.json[0]["serialNumber"], "SIM-A");
  // The scenario names no model, so the device gets the default one.
  EXPECT_EQ(list.json[0]["model"], std::string(kThorModel));
  EXPECT_FALSE(list.json[1]["online"].get<bool>());

  Reply status = get("/devices/SIM-A/process/status", "user-2");
  EXPECT_EQ(status.json["ollamaPs"][0]["pkgId"], "com.example.ollama");
  EXPECT_EQ(status.json["services"]["velkar-debug"]["memoryUsage"], 2048);
  EXPECT_TRUE(sim().imagePresent("SIM-A", "registry.example.com/velkar/velkar:runtime-0.2.0-arm64"));

  // The rule takes this path over, and its body is sent as written: it has "error" where the
  // simulator's own failures have "detail".
  Reply resources = get("/devices/SIM-A/resources", "user-2");
  EXPECT_EQ(resources.status, 500);
  EXPECT_EQ(resources.json, Json({{"error", "agent timeout"}}));

  // The rule for this path has the action "pass": it delays the request by 1 ms and lets the
  // normal answer through, so the scenario's capabilities must appear.
  EXPECT_EQ(get("/capabilities").json, Json::parse(R"({"protocolVersion":"1.0","capabilities":{"artifactDownload":true}})"));
  // The constants name the same path and file as the scenario's drive entry.
  auto archive = sim().driveFile(kStoragePath, kImageName);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->sha256.size(), 64u);  // given a stand-in checksum

  Reply deploy = post("/devices/SIM-A/services/deploy", deployBody(0), "user-2");
  // Comes from the "deploy" entry under failures, which is bound to SIM-A.
  EXPECT_EQ(deploy.status, 500);
  EXPECT_EQ(deploy.json["detail"], "compose up failed");
}

TEST_F(ScenarioTest, RefusedScenarioChangesNothing) {
  struct Case {
    const char* name;
    const char* doc;
    const char* reason;
  };
  // The reason is a word the error text must contain, so that the author of a scenario can find
  // the faulty member.
  for (const Case& c : {
           Case{"unknown member", R"({"devices": [], "rulez": []})", "rulez"},
           Case{"device without serial", R"({"devices": [{"name": "x"}]})", "serialNumber"},
           Case{"unknown action", R"({"devices": [], "rules": [{"path": "/x", "action": "explode"}]})", "explode"},
           Case{"bad timing", R"({"timing": {"bytesPerSecond": "fast"}})", "bytesPerSecond"},
           Case{"bad failure kind", R"({"failures": [{"kind": "meteor"}]})", "kind"},
       }) {
    SCOPED_TRACE(c.name);
    std::string err = sim().applyScenario(Json::parse(c.doc));
    EXPECT_THAT(err, HasSubstr(c.reason));
    // Some documents hold an empty device list next to their fault. Had that list been applied
    // before the rest was checked, the three default devices would be gone.
    EXPECT_EQ(get("/devices").json.size(), 3u);
  }
  EXPECT_EQ(get("/capabilities").status, 200);
}

// --- The binary -----------------------------------------------------------------

// Runs velkar-host-sim with its standard output on a pipe.
class SimProcess {
 public:
  // If a step fails, pid_ stays or becomes -1 and started() returns false; a constructor cannot
  // use ASSERT to report it.
  explicit SimProcess(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. Only the copy that dup2 makes as its
    // standard output survives, because dup2 does not carry the flag over.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string program = testing::binaryDir() + "/velkar-host-sim";
    std::vector<char*> argv{program.data()};
    // argv needs writable char pointers, hence the copy. It is filled before any pointer is taken
    // and is not changed afterwards, so the pointers hold until the spawn has returned.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits the signal mask. Starting it with an empty one makes sure that SIGTERM and
    // SIGINT reach it even if the test runs with them blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // With the parent's write end closed above, the child holds the only one, so reading ends as
    // soon as the child exits. Otherwise firstLine would wait out its whole timeout.
    out_ = fds[0];
  }

  ~SimProcess() {
    // Kills and reaps a child that stop() has not collected. The test for a positive pid_ matters,
    // since kill with -1 would signal every process it may reach; exited_ keeps a reused process
    // ID from being hit.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Tells only that the process was created. That it listens is known once firstLine returns its
  // message.
  bool started() const { return pid_ > 0; }

  // The first line of standard output, or "" after the timeout.
  std::string firstLine(std::chrono::milliseconds timeout) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      // Waits in slices of 100 ms so that the deadline is checked again even when nothing arrives.
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // End of file or an error: the child has closed its output, so there is nothing more to wait
      // for.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    // The newline is kept, and the pattern in the test expects it. Text after it is dropped;
    // without a newline, whatever has arrived is returned.
    return text.substr(0, text.find('\n') == std::string::npos ? text.size() : text.find('\n') + 1);
  }

  // The exit status after sig, or -1 when it did not end in time.
  int stop(int sig, std::chrono::milliseconds timeout) {
    ::kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG returns at once, so a child that ignores the signal runs into the deadline and
      // does not block the test.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is reported as a shell does it, as 128 plus the number: SIGTERM, 15,
        // gives 143. That keeps it apart from a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // exited_ is still false here, so the destructor kills and reaps the child.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
};

TEST(HostSimBinary, ServesTheScenarioUntilSignalled) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testing::TempDir dir;
    std::string path = dir.path() + "/scenario.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child opens it.
    std::ofstream(path) << kScenario;
    // Port 0 lets the system choose a free port; the line the program prints is the only way to
    // learn which.
    SimProcess proc({"--port", "0", "--scenario", path});
    ASSERT_TRUE(proc.started());
    std::string line = proc.firstLine(20s);
    std::smatch m;
    // The match keeps iterators into line, so line must be a named variable that outlives m.
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(velkar-host-sim listening on http://127\.0\.0\.1:(\d+)\n)")))
        << line;
    int port = std::stoi(m[1]);
    std::string answer = testing::rawExchange(
        port, "GET /model-host/v1/devices HTTP/1.1\r\nHost: x\r\nX-QX-User-ID: user-2\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("\"serialNumber\":\"SIM-A\""));
    // 0 means the program caught the signal and left in order. Without a handler the results would
    // be 143 for SIGTERM and 130 for SIGINT.
    EXPECT_EQ(proc.stop(sig, 20s), 0);
  }
}

TEST(HostSimBinary, RefusesABadScenarioOrPort) {
  testing::TempDir dir;
  std::string path = dir.path() + "/scenario.json";
  std::ofstream(path) << R"({"devices": [{"name": "no serial"}]})";
  // A faulty scenario with a valid port, a port that is not a number, and no arguments at all.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "0", "--scenario", path},
                                               std::vector<std::string>{"--port", "x"},
                                               std::vector<std::string>{}}) {
    SimProcess proc(args);
    ASSERT_TRUE(proc.started());
    // Returns as soon as the child exits and its pipe closes, so the 20 s are only an upper limit.
    EXPECT_EQ(proc.firstLine(20s), "");  // nothing on standard output: it never listened
    // Signal 0 delivers nothing, so stop() merely waits for the status with which the child ends
    // by itself.
    EXPECT_NE(proc.stop(0, 20s), 0);
  }
}

}  // namespace
}  // namespace vz::hostsim::test
