// Background tasks that their owner can wait for: each runs on a thread of
// its own, and wait() returns once every task started so far has ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vz {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void start(std::function<void()> task);
  void wait();
  int running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;  // guarded by mu_
};

}  // namespace vz
