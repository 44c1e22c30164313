// The threads that run request handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vz {

// Threads for handlers, at most maxThreads of them, with a queue of at most
// maxQueued tasks in front. A thread is started when a task comes and none
// is idle, and ends after two seconds without work; when the last one ends,
// the allocator is asked to give back what it keeps free (threads allocate
// from arenas of their own, which keep what a burst freed). The state is
// shared with the threads, which may outlive the pool object by the moment
// it takes them to return. Every method may be called from any thread.
class HandlerPool {
 public:
  // Starts a detached thread that runs body, or throws std::system_error
  // when no thread can be started.
  using StartThread = std::function<void(std::function<void()> body)>;

  // start: empty for std::thread.
  HandlerPool(int maxThreads, std::size_t maxQueued, StartThread start);

  // Runs task on a handler thread: an idle one, a new one while fewer than
  // maxThreads run, or the first to be free while fewer than maxQueued tasks
  // wait. False, with task dropped, when none of these can be had, when no
  // thread could be started, or once the pool drains.
  bool run(std::function<void()> task);

  // Ends idle threads, refuses new tasks and waits until every thread has
  // returned (the tasks still queued run first).
  void drain();

  // Threads running a task now.
  int busy() const;
  // Threads alive now, busy or idle.
  int threads() const;

 private:
  struct State;
  static void loop(const std::shared_ptr<State>& s, std::function<void()> task);

  std::shared_ptr<State> s_;
  const int maxThreads_;
  const std::size_t maxQueued_;
  const StartThread start_;
};

}  // namespace vz
