#include "base/task_group.h"

#include <thread>

namespace vz {

void TaskGroup::start(std::function<void()> task) {
  {
    MutexLock lk(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    // The last act of the thread: after the notification the group may be
    // destroyed, so nothing of it is touched afterwards.
    MutexLock lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

void TaskGroup::wait() {
  MutexLock lk(mu_);
  cv_.wait(lk, [&]() REQUIRES(mu_) { return running_ == 0; });
}

int TaskGroup::running() const {
  MutexLock lk(mu_);
  return running_;
}

}  // namespace vz
