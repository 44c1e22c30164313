// Test support: runs one of the project's binaries as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vz::testing {

// The directory holding the built binaries (from VZ_TEST_BINARY_DIR).
std::string binaryDir();
// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

class ChildProcess {
 public:
  // Starts program with args; extraEnv entries ("NAME=value") are added to
  // (or replace in) the current environment. Standard error goes to a file
  // that stderrText() reads.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status, or nullopt when the child did not end in time. A child
  // killed by a signal reports 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string stderrText() const;
  // Waits until stderr contains text; false on timeout.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string stderrPath_;
  std::optional<int> status_;
};

// Starts the service binary on port over dataDir, talking to the Host at
// 127.0.0.1:hostPort. The caller waits for "listening" on its stderr.
std::unique_ptr<ChildProcess> startServiceBinary(int port, const std::string& dataDir, int hostPort,
                                                 const std::vector<std::string>& extraEnv = {});

}  // namespace vz::testing
