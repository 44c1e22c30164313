// The serving watchdog: looks again, every interval, at each deployment that
// succeeded, with one probe of its model API (rank 0, "/v1/models") as its
// owner, under a time limit of its own. The outcome goes to the record
// store, which keeps it in memory and logs the turns.
//
// The probes of one round run at once, and the next round waits for the
// last of them, so a deployment never has two probes in flight. A record
// that leaves "succeeded" is not probed, and is again once it returns.
// stop() cancels the probes running and returns when the thread has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "records/record_store.h"

namespace vz {

// Told of each probe's outcome once the store has it, on the thread that
// probed; the probes of one round run at once, one per record.
class ServingListener {
 public:
  virtual ~ServingListener() = default;
  virtual void probed(const DeploymentRecord& record, bool ok) = 0;
};

class ServingWatchdog {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{30};
  static constexpr std::chrono::seconds kProbeTimeout{10};

  // One probe of the record's model API; the error's text is the detail.
  using Probe = std::function<Status(const Context& ctx, const DeploymentRecord& record)>;

  // Starts the thread; the first round comes one interval from now.
  // listener (may be null) must outlive the watchdog.
  ServingWatchdog(RecordStore& store, Clock& clock, std::chrono::nanoseconds interval, Probe probe,
                  std::chrono::nanoseconds probeTimeout = kProbeTimeout, ServingListener* listener = nullptr);
  ~ServingWatchdog();
  ServingWatchdog(const ServingWatchdog&) = delete;
  ServingWatchdog& operator=(const ServingWatchdog&) = delete;

  void stop();
  // One round now, on the caller's thread; rounds never overlap, so it
  // waits for one the thread is running. Counted like the thread's.
  void roundNow() EXCLUDES(roundMu_);
  // Rounds completed so far.
  std::uint64_t rounds() const { return rounds_.load(std::memory_order_acquire); }

 private:
  void run();
  void round(const Context& ctx) EXCLUDES(roundMu_);

  RecordStore& store_;
  Clock& clock_;
  const std::chrono::nanoseconds interval_;
  const Probe probe_;
  const std::chrono::nanoseconds probeTimeout_;
  ServingListener* const listener_;
  const WithCancel root_;
  std::atomic<std::uint64_t> rounds_{0};
  // Held for a whole round.
  Mutex roundMu_;
  std::thread thread_;
};

}  // namespace vz
