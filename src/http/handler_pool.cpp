#include "http/handler_pool.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

namespace {
// A handler thread with no work for this long ends.
constexpr auto kIdleThreadLife = std::chrono::seconds(2);
}  // namespace

struct HandlerPool::State {
  mutable Mutex mu;
  std::condition_variable_any cv;    // work or stopping
  std::condition_variable_any done;  // a thread ended
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  std::size_t idle GUARDED_BY(mu) = 0;
  int busy GUARDED_BY(mu) = 0;
  int threads GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
};

HandlerPool::HandlerPool(int maxThreads, std::size_t maxQueued, StartThread start)
    : s_(std::make_shared<State>()),
      maxThreads_(std::max(maxThreads, 1)),
      maxQueued_(maxQueued),
      start_(start ? std::move(start) : StartThread([](std::function<void()> body) {
        std::thread(std::move(body)).detach();
      })) {}

bool HandlerPool::run(std::function<void()> task) {
  MutexLock lk(s_->mu);
  if (s_->stopping) return false;
  if (s_->idle > s_->tasks.size()) {
    s_->tasks.push_back(std::move(task));
    lk.unlock();
    s_->cv.notify_one();
    return true;
  }
  if (s_->threads >= maxThreads_) {
    if (s_->tasks.size() - std::min(s_->idle, s_->tasks.size()) >= maxQueued_) return false;
    s_->tasks.push_back(std::move(task));
    return true;
  }
  ++s_->threads;
  ++s_->busy;
  lk.unlock();
  // The task stays here until the thread has started: a thread that could
  // not be started leaves it to be dropped by its caller's answer.
  auto first = std::make_shared<std::function<void()>>(std::move(task));
  try {
    start_([s = s_, first] { loop(s, std::move(*first)); });
    return true;
  } catch (const std::system_error&) {
    lk.lock();
    --s_->threads;
    --s_->busy;
    s_->done.notify_all();
    return false;
  }
}

void HandlerPool::drain() {
  MutexLock lk(s_->mu);
  s_->stopping = true;
  s_->cv.notify_all();
  s_->done.wait(lk, [&]() REQUIRES(s_->mu) { return s_->threads == 0; });
}

int HandlerPool::busy() const {
  MutexLock lk(s_->mu);
  return s_->busy;
}

int HandlerPool::threads() const {
  MutexLock lk(s_->mu);
  return s_->threads;
}

void HandlerPool::loop(const std::shared_ptr<State>& s, std::function<void()> task) {
  task();
  task = nullptr;
  MutexLock lk(s->mu);
  --s->busy;
  for (;;) {
    ++s->idle;
    s->cv.wait_for(lk, kIdleThreadLife, [&]() REQUIRES(s->mu) { return !s->tasks.empty() || s->stopping; });
    --s->idle;
    if (s->tasks.empty()) break;
    task = std::move(s->tasks.front());
    s->tasks.pop_front();
    ++s->busy;
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
    --s->busy;
  }
  bool last = --s->threads == 0 && !s->stopping;
  lk.unlock();
  // The pool is idle: free pages go back to the system (from every arena).
  if (last) ::malloc_trim(0);
  lk.lock();
  s->done.notify_all();
}

}  // namespace vz
