/*
 * Runs a program through posix_spawn with its standard error sent to a temporary file, so that a
 * test can signal it, wait for it and search what it has logged. The constructor spawns the child,
 * and wait() reaps it and stores the result in status_. Signalling, later waits and the destructor
 * check status_ first, because a reaped pid may already belong to another process.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace vz::testing {

std::string binaryDir() {
  const char* dir = std::getenv("VZ_TEST_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("VZ_TEST_BINARY_DIR is not set");
  return dir;
}

std::unique_ptr<ChildProcess> startServiceBinary(int port, const std::string& dataDir, int hostPort,
                                                 const std::vector<std::string>& extraEnv) {
  return std::make_unique<ChildProcess>(
      binaryDir() + "/velkar-zax",
      std::vector<std::string>{"-port", std::to_string(port), "-data-dir", dataDir, "-backend-url",
                               "http://127.0.0.1:" + std::to_string(hostPort)},
      extraEnv);
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port field stays zero, so bind() lets the system choose one and getsockname() reads the
  // choice back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
  char tmpl[] = "/tmp/vz-child-stderr-XXXXXX";
  int errFd = ::mkstemp(tmpl);
  if (errFd < 0) throw std::runtime_error("mkstemp failed");
  stderrPath_ = tmpl;

  std::vector<std::string> env;
  // Inherited entries that extraEnv names are dropped before its entries are appended. With "A=2"
  // in extraEnv an inherited "A=1" goes, so the child does not see both.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());

  // These arrays hold pointers into program, args and env, so none of those strings may change or
  // move before posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child must not inherit the test's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag the signal mask set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(errFd);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    // A killed child stays a zombie until it is reaped, hence the wait after the kill.
    wait(std::chrono::seconds(10));
  }
  std::error_code ec;
  std::filesystem::remove(stderrPath_, ec);
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // waitpid() can reap a child just once, so later calls answer from the stored status.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 is returned as 3, and death by SIGKILL, signal 9, as 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is checked after the poll, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::stderrText() const {
  std::ifstream in(stderrPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Each round rereads the whole file, so text written before the call counts as well.
  while (std::chrono::steady_clock::now() < until) {
    if (stderrText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vz::testing
