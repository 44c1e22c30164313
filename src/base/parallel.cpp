#include "base/parallel.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vz {

Status runAll(const Context& ctx, std::size_t n, OnFailure onFailure,
              const std::function<Status(const Context&, std::size_t)>& task) {
  ScopedContext child(withCancel(ctx));
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
  auto run = [&](std::size_t i) {
    Status st = task(child.ctx(), i);
    if (st) return;
    {
      std::lock_guard lk(mu);
      if (!first) first = std::move(st).error();
    }
    if (onFailure == OnFailure::cancelOthers) child.cancel();
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(run, i);
  }  // joined here
  child.cancel();
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace vz
