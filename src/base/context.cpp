#include "base/context.h"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

namespace detail {

enum : int { kLive = 0, kCanceled = 1, kDeadline = 2 };

struct ContextState;

// One thread for every deadline in the process. Entries hold weak references,
// so a context that is gone never keeps its state alive through the timer.
class DeadlineTimer {
 public:
  using Key = std::pair<Context::SteadyTime, std::uint64_t>;

  // Never destroyed: threads that outlive the static destructors at exit
  // (a worker, an event hub's sender) may still make deadline contexts.
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  Key add(Context::SteadyTime when, std::weak_ptr<ContextState> s) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    Key key{when, next_++};
    bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(s));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    if (earliest) cv_.notify_one();
    return key;
  }

  void remove(const Key& key) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    entries_.erase(key);
  }

 private:
  void run(std::stop_token st) EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::weak_ptr<ContextState>> entries_ GUARDED_BY(mu_);
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  // Started by the first add(); it runs until the process ends.
  std::jthread thread_ GUARDED_BY(mu_);
};

struct ContextState {
  std::stop_source source;
  std::atomic<int> reason{kLive};
  std::optional<Context::SteadyTime> deadline;
  // Ends this context when the parent ends. Destroyed with the state, which
  // deregisters it (waiting for a callback that runs at that moment).
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  std::optional<DeadlineTimer::Key> timerKey;
  bool background = false;

  // Ends the context with the given reason; the first reason wins. Never
  // blocks: the timer's lock is a leaf lock held only for a map erase.
  void end(int why) {
    int expected = kLive;
    if (!reason.compare_exchange_strong(expected, why)) return;
    source.request_stop();
  }

  void release() {
    if (timerKey) DeadlineTimer::instance().remove(*timerKey);
  }
};

void DeadlineTimer::run(std::stop_token st) {
  MutexLock lk(mu_);
  while (!st.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lk, st, [&]() REQUIRES(mu_) { return !entries_.empty(); });
      continue;
    }
    auto first = entries_.begin();
    auto when = first->first.first;
    if (std::chrono::steady_clock::now() < when) {
      cv_.wait_until(lk, st, when, [&]() REQUIRES(mu_) {
        return entries_.empty() || entries_.begin()->first.first < when;
      });
      continue;
    }
    auto weak = std::move(first->second);
    entries_.erase(first);
    lk.unlock();
    if (auto s = weak.lock()) s->end(kDeadline);
    lk.lock();
  }
}

}  // namespace detail

namespace {

std::shared_ptr<detail::ContextState> backgroundState() {
  static auto s = [] {
    auto st = std::make_shared<detail::ContextState>();
    st->background = true;
    return st;
  }();
  return s;
}

}  // namespace

Context::Context() : s_(backgroundState()) {}

bool Context::done() const noexcept { return s_->reason.load(std::memory_order_acquire) != detail::kLive; }

std::optional<Error> Context::err() const {
  switch (s_->reason.load(std::memory_order_acquire)) {
    case detail::kCanceled:
      return Error::canceled();
    case detail::kDeadline:
      return Error::deadlineExceeded();
    default:
      return std::nullopt;
  }
}

std::stop_token Context::token() const noexcept { return s_->source.get_token(); }

std::optional<Context::SteadyTime> Context::deadline() const noexcept { return s_->deadline; }

bool Context::sleepFor(std::chrono::nanoseconds d) const {
  if (done()) return false;
  Mutex m;
  std::condition_variable_any cv;
  MutexLock lk(m);
  auto tok = token();
  cv.wait_for(lk, tok, d, [] { return false; });
  return !done();
}

void CancelFunc::operator()() const {
  if (!s_) return;
  s_->end(detail::kCanceled);
  s_->release();
}

void CancelFunc::expire() const {
  if (!s_) return;
  s_->end(detail::kDeadline);
  s_->release();
}

WithCancel withDeadline(const Context& parent, Context::SteadyTime when) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = when;
  if (auto pd = parent.deadline(); pd && *pd < when) s->deadline = *pd;
  auto* raw = s.get();
  const detail::ContextState& ps = *parent.s_;
  if (!ps.background) {
    // The parent's reason is already set when its token stops.
    auto parentState = parent.s_;
    s->parentLink.emplace(ps.source.get_token(), std::function<void()>([raw, parentState] {
                            raw->end(parentState->reason.load(std::memory_order_acquire));
                          }));
  }
  if (!raw->source.stop_requested()) {
    if (when <= std::chrono::steady_clock::now()) {
      raw->end(detail::kDeadline);
    } else {
      s->timerKey = detail::DeadlineTimer::instance().add(when, s);
    }
  }
  return WithCancel{Context(s), CancelFunc(s)};
}

WithCancel withCancel(const Context& parent) {
  auto s = std::make_shared<detail::ContextState>();
  s->deadline = parent.deadline();
  const detail::ContextState& ps = *parent.s_;
  if (!ps.background) {
    auto* raw = s.get();
    auto parentState = parent.s_;
    s->parentLink.emplace(ps.source.get_token(), std::function<void()>([raw, parentState] {
                            raw->end(parentState->reason.load(std::memory_order_acquire));
                          }));
  }
  return WithCancel{Context(s), CancelFunc(s)};
}

WithCancel withTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace vz
