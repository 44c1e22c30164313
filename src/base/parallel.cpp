#include "base/parallel.h"

#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vz {

Status runAll(const Context& ctx, std::size_t n, OnFailure onFailure,
              const std::function<Status(const Context&, std::size_t)>& task) {
  ScopedContext child(withCancel(ctx));
  // The first failure.
  struct {
    Mutex mu;
    std::optional<Error> error GUARDED_BY(mu);
  } first;
  auto run = [&](std::size_t i) {
    Status st = task(child.ctx(), i);
    if (st) return;
    {
      MutexLock lk(first.mu);
      if (!first.error) first.error = std::move(st).error();
    }
    if (onFailure == OnFailure::cancelOthers) child.cancel();
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(run, i);
  }  // joined here
  child.cancel();
  // Every thread has been joined: the lock is uncontended, taken because
  // the member is guarded.
  MutexLock lk(first.mu);
  if (first.error) return std::unexpected(std::move(*first.error));
  return {};
}

}  // namespace vz
