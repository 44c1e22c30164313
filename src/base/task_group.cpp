#include "base/task_group.h"

#include <thread>

namespace vz {

void TaskGroup::start(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    // The last act of the thread: after the notification the group may be
    // destroyed, so nothing of it is touched afterwards.
    std::lock_guard lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }).detach();
}

void TaskGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

int TaskGroup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace vz
