#include "http/handler_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <system_error>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their thread until the gate opens, and a count of the
// tasks that ran.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      MutexLock lk(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lk, [&]() REQUIRES(mu_) { return open_; });
    };
  }
  void open() {
    MutexLock lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (for up to 10 s, a safety net) until n tasks have started.
  bool started(int n) {
    MutexLock lk(mu_);
    return cv_.wait_for(lk, 10s, [&]() REQUIRES(mu_) { return started_ >= n; });
  }
  int startedNow() {
    MutexLock lk(mu_);
    return started_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int started_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// Two threads busy and one task queued: the next task is refused, and the
// queued one runs once a thread is free. A drained pool has no thread left
// and refuses every task.
TEST(HandlerPoolTest, RunsUpToItsThreadsAndQueueAndRefusesBeyond) {
  Gate gate;
  HandlerPool pool(2, 1, {});
  ASSERT_TRUE(pool.run(gate.task()));
  ASSERT_TRUE(pool.run(gate.task()));
  ASSERT_TRUE(gate.started(2));
  EXPECT_EQ(pool.busy(), 2);
  EXPECT_TRUE(pool.run(gate.task())) << "one task may wait";
  EXPECT_FALSE(pool.run(gate.task())) << "the queue is full";
  EXPECT_EQ(pool.threads(), 2);
  EXPECT_EQ(gate.startedNow(), 2);

  gate.open();
  EXPECT_TRUE(gate.started(3));
  pool.drain();
  EXPECT_EQ(pool.threads(), 0);
  EXPECT_EQ(pool.busy(), 0);
  EXPECT_FALSE(pool.run([] {}));
  EXPECT_EQ(gate.startedNow(), 3);
}

// A thread that cannot be started leaves the pool as it was: the task is
// refused and not run, and the next start is tried anew.
TEST(HandlerPoolTest, AThreadThatCannotStartRefusesItsTask) {
  bool fail = true;
  HandlerPool pool(1, 4, [&fail](std::function<void()> body) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  });
  Gate gate;
  EXPECT_FALSE(pool.run(gate.task()));
  EXPECT_EQ(pool.threads(), 0);
  EXPECT_EQ(pool.busy(), 0);
  fail = false;
  EXPECT_TRUE(pool.run(gate.task()));
  EXPECT_TRUE(gate.started(1));
  EXPECT_EQ(gate.startedNow(), 1);
  gate.open();
  pool.drain();
  EXPECT_EQ(pool.threads(), 0);
}

}  // namespace
}  // namespace vz
