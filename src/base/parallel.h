// Runs the two halves of a pair (or any small fixed set of tasks) at once and
// reports the first failure.
#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace vz {

enum class OnFailure {
  cancelOthers,  // the first failure cancels the context the others run in
  letOthersRun,  // every task runs to its end regardless
};

// Runs task(child, i) for i in [0, n), each on its own thread, where child is
// a context derived from ctx. Waits for all of them. Returns the first error
// a task returned (in the order they failed, not by index), or success. With
// cancelOthers the first failure cancels child, so the other tasks end with
// a cancellation, which is never the error returned in place of the first
// failure. child is cancelled before the call returns.
Status runAll(const Context& ctx, std::size_t n, OnFailure onFailure,
              const std::function<Status(const Context&, std::size_t)>& task);

}  // namespace vz
