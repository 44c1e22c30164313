#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/thread_annotations.h"

namespace vz {
namespace {

// Whether another thread can take mu at this moment.
bool freeElsewhere(Mutex& mu) {
  return std::async(std::launch::async, [&] {
           if (!mu.try_lock()) return false;
           mu.unlock();
           return true;
         }).get();
}

TEST(MutexLockTest, GivesTheLockUpAndTakesItAgain) {
  Mutex mu;
  {
    MutexLock lk(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    lk.unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lk.lock();
    EXPECT_FALSE(freeElsewhere(mu));
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

TEST(MutexLockTest, EndingAfterGivingTheLockUpReleasesNothingMore) {
  Mutex mu;
  {
    MutexLock lk(mu);
    lk.unlock();
  }
  // A second unlock at the end of the scope would be reported by the TSan
  // build (an unlock of an unlocked mutex); the mutex works on as before.
  MutexLock again(mu);
  EXPECT_FALSE(freeElsewhere(mu));
}

TEST(ReaderLockTest, ReadersShareTheLock) {
  // Each of two readers, holding the lock, counts itself in and waits (for a
  // bounded time) until the other has come in too. A lock that lets in one
  // reader at a time keeps the first one waiting alone until the bound.
  struct Shared {
    SharedMutex lock;
    Mutex mu;
    std::condition_variable_any cv;
    int entered GUARDED_BY(mu) = 0;
  } s;
  auto reader = [&s] {
    ReaderLock held(s.lock);
    MutexLock lk(s.mu);
    ++s.entered;
    s.cv.notify_all();
    return s.cv.wait_for(lk, std::chrono::seconds(30), [&]() REQUIRES(s.mu) { return s.entered == 2; });
  };
  auto first = std::async(std::launch::async, reader);
  auto second = std::async(std::launch::async, reader);
  EXPECT_TRUE(first.get()) << "a reader held the lock alone";
  EXPECT_TRUE(second.get()) << "a reader held the lock alone";
}

TEST(MutexLockTest, ConditionVariableWaitsOnTheHolder) {
  struct Shared {
    Mutex mu;
    std::condition_variable_any cv;
    bool ready GUARDED_BY(mu) = false;
    int seenByWaiter GUARDED_BY(mu) = 0;
  } s;
  std::thread waiter([&] {
    MutexLock lk(s.mu);
    s.cv.wait(lk, [&]() REQUIRES(s.mu) { return s.ready; });
    s.seenByWaiter = 1;
  });
  {
    MutexLock lk(s.mu);
    s.ready = true;
  }
  s.cv.notify_all();
  waiter.join();
  MutexLock lk(s.mu);
  EXPECT_EQ(s.seenByWaiter, 1);
}

}  // namespace
}  // namespace vz
