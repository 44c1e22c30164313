/*
 * Probes succeeded deployments in rounds, from its own thread or a caller of roundNow. Each round
 * picks the due records, probes them in parallel, and passes each result to the store and then the
 * listener. Cancelling root_ ends both the sleep and the probes, and roundMu_ keeps rounds apart.
 */
#include "pipeline/serving_watchdog.h"

#include <string>
#include <vector>

#include "base/parallel.h"

namespace vz {

// thread_ is declared last, so the members run() uses are built before it starts.
ServingWatchdog::ServingWatchdog(RecordStore& store, Clock& clock, std::chrono::nanoseconds interval, Probe probe,
                                 std::chrono::nanoseconds probeTimeout, ServingListener* listener)
    : store_(store),
      clock_(clock),
      interval_(interval),
      probe_(std::move(probe)),
      probeTimeout_(probeTimeout),
      listener_(listener),
      root_(withCancel(Context::background())),
      thread_([this] { run(); }) {}

ServingWatchdog::~ServingWatchdog() { stop(); }

void ServingWatchdog::stop() {
  root_.cancel();
  // The joinable test lets the destructor call stop() again after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void ServingWatchdog::run() {
  while (clock_.sleep(root_.ctx, interval_)) {
    round(root_.ctx);
    if (root_.ctx.done()) break;  // a round cut short is no round
    rounds_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void ServingWatchdog::roundNow() {
  round(root_.ctx);
  if (!root_.ctx.done()) rounds_.fetch_add(1, std::memory_order_acq_rel);
}

void ServingWatchdog::round(const Context& ctx) {
  MutexLock lk(roundMu_);
  std::vector<DeploymentRecord> due;
  for (DeploymentRecord& r : store_.all()) {
    if (r.Status == RecordStatus::succeeded) due.push_back(std::move(r));
  }
  if (due.empty()) return;
  (void)runAll(ctx, due.size(), OnFailure::letOthersRun, [&](const Context& child, std::size_t i) -> Status {
    const DeploymentRecord& r = due[i];
    Status probed = [&] {
      ScopedContext limited(clock_.withTimeout(child, probeTimeout_));
      return probe_(limited.ctx(), r);
    }();
    // A probe cut short by shutdown says nothing of the model.
    if (ctx.done()) return {};
    store_.noteServing(r.ID, ServingCheck{.ok = probed.has_value(),
                                          .checkedAt = clock_.now(),
                                          .detail = probed ? std::string() : probed.error().text()});
    if (listener_ != nullptr) listener_->probed(r, probed.has_value());
    return {};
  });
}

}  // namespace vz
