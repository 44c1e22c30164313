// Background tasks that their owner can wait for: each runs on a thread of
// its own, and wait() returns once every task started so far has ended.
#pragma once

#include <condition_variable>
#include <functional>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void start(std::function<void()> task) EXCLUDES(mu_);
  void wait() EXCLUDES(mu_);
  int running() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace vz
