// A lock with one token whose acquisition waits on a context: the network
// drive's one-download-at-a-time lock. acquire() gives up with the context's
// error when the context ends first.
#pragma once

#include <condition_variable>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

class TokenLock {
 public:
  Status acquire(const Context& ctx) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (!ctx.wait(cv_, lk, [&]() REQUIRES(mu_) { return available_; })) {
      return std::unexpected(ctx.err().value_or(Error::canceled()));
    }
    available_ = false;
    return {};
  }

  bool tryAcquire() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    if (!available_) return false;
    available_ = false;
    return true;
  }

  // Puts the token back. REQUIRES: the caller holds the token.
  void release() EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      available_ = true;
    }
    cv_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool available_ GUARDED_BY(mu_) = true;
};

// Holds the token for a scope.
class TokenGuard {
 public:
  explicit TokenGuard(TokenLock& lock) : lock_(&lock) {}
  ~TokenGuard() { lock_->release(); }
  TokenGuard(const TokenGuard&) = delete;
  TokenGuard& operator=(const TokenGuard&) = delete;

 private:
  TokenLock* lock_;
};

}  // namespace vz
