// Cancellation contexts.
//
// A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends; err() then tells which. Contexts are cheap handles to shared
// state and may be copied freely between threads.
//
// Callbacks registered on a context's stop token run on the thread that
// cancels it, which may be the listener's I/O thread (a request's client
// went away). They must never block and never take a lock of ours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace vz {

namespace detail {
struct ContextState;
}

class Context;
class CancelFunc;
struct WithCancel;
WithCancel withCancel(const Context& parent);
WithCancel withDeadline(const Context& parent, std::chrono::steady_clock::time_point when);

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The background context: never ends.
  Context();
  static Context background() { return Context(); }

  bool done() const noexcept;
  // The reason the context ended: Error::canceled() or
  // Error::deadlineExceeded(); nullopt while it has not ended.
  std::optional<Error> err() const;
  // A token that is stopped when the context ends.
  std::stop_token token() const noexcept;
  std::optional<SteadyTime> deadline() const noexcept;

  // Sleeps for d or until the context ends. True when the whole duration
  // passed with the context still live.
  bool sleepFor(std::chrono::nanoseconds d) const;

  // Waits on cv until pred holds or the context ends. Returns pred().
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, token(), std::move(pred));
  }

 private:
  friend class CancelFunc;
  friend struct WithCancel;
  friend WithCancel withCancel(const Context& parent);
  friend WithCancel withDeadline(const Context& parent, SteadyTime when);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels the context it came with (and every context derived from it), and
// releases its deadline timer and its link to the parent. Calling it again
// does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context as a passed deadline does (Code::deadline), for a
  // clock that keeps the deadlines it hands out itself. After a cancel it
  // does nothing: the first reason wins.
  void expire() const;

 private:
  friend WithCancel withCancel(const Context& parent);
  friend WithCancel withDeadline(const Context& parent, Context::SteadyTime when);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

struct [[nodiscard]] WithCancel {
  Context ctx;
  CancelFunc cancel;
};

// A child of parent that ends when cancel is called or the parent ends.
WithCancel withCancel(const Context& parent);
// Like withCancel; the child also ends with Code::deadline once the deadline
// passes (or at once when it already has). A parent's earlier deadline wins.
WithCancel withDeadline(const Context& parent, Context::SteadyTime when);
WithCancel withTimeout(const Context& parent, std::chrono::nanoseconds d);

// A step's own context, released when the scope ends.
class ScopedContext {
 public:
  explicit ScopedContext(WithCancel wc) : wc_(std::move(wc)) {}
  ~ScopedContext() { wc_.cancel(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const Context& ctx() const { return wc_.ctx; }
  void cancel() const { wc_.cancel(); }

 private:
  WithCancel wc_;
};

}  // namespace vz
