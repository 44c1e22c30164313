// The worker registry: completion signals and cancel functions kept per
// record and forgotten when a worker ends, and a shutdown that cancels
// every worker through the root context before it waits for them.
#include "pipeline/worker_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vz {
namespace {

using namespace std::chrono_literals;

TEST(WorkerRegistry, AnOlderWorkerLeavesTheNewerEntryAlone) {
  WorkerRegistry r;
  SignalPtr first = r.expect("a");
  SignalPtr second = r.expect("a");
  r.complete("a", first);
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(r.ending("a"));
  EXPECT_EQ(r.doneSignal("a"), second);
  r.complete("a", second);
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(r.ending("a"));
  EXPECT_EQ(r.doneSignal("a"), nullptr);
  r.complete("a", nullptr);
  EXPECT_EQ(r.expectedCount(), 0u);
}

TEST(WorkerRegistry, AWorkerThatEndsIsForgotten) {
  WorkerRegistry r;
  SignalPtr done = r.expect("a");
  WithCancel wc = withCancel(r.root());
  const std::uint64_t ticket = r.attach("a", wc.cancel);
  EXPECT_TRUE(r.attached("a"));
  EXPECT_TRUE(r.ending("a"));

  // A stale ticket detaches nothing.
  const std::uint64_t newer = r.attach("a", wc.cancel);
  r.detach("a", ticket);
  EXPECT_TRUE(r.attached("a"));

  r.detach("a", newer);
  r.complete("a", done);
  EXPECT_FALSE(r.attached("a"));
  EXPECT_FALSE(r.ending("a"));
  EXPECT_EQ(r.attachedCount(), 0u);
  EXPECT_EQ(r.expectedCount(), 0u);
  EXPECT_TRUE(done->closed());
  EXPECT_FALSE(wc.ctx.done()) << "ending a worker's registration does not cancel it";
  wc.cancel();
}

TEST(WorkerRegistry, CancelEndsTheAttachedWorkerOnly) {
  WorkerRegistry r;
  WithCancel a = withCancel(r.root()), b = withCancel(r.root());
  (void)r.attach("a", a.cancel);
  (void)r.attach("b", b.cancel);
  r.cancel("a");
  r.cancel("nobody");
  EXPECT_TRUE(a.ctx.done());
  EXPECT_FALSE(b.ctx.done());
  r.forget("b");
  r.cancel("b");
  EXPECT_FALSE(b.ctx.done()) << "a forgotten worker is no longer reached";
  EXPECT_EQ(r.attachedCount(), 1u);
  b.cancel();
}

TEST(WorkerRegistry, ShutdownCancelsEveryWorkerThenWaitsForThem) {
  auto r = std::make_unique<WorkerRegistry>();
  constexpr int kWorkers = 3;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < kWorkers; ++i) {
    r->start([&] {
      WithCancel wc = withCancel(r->root());
      ++started;
      // Runs until cancelled, then takes a while to wind down.
      while (!wc.ctx.done()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      ++finished;
      wc.cancel();
    });
  }
  while (started.load() < kWorkers) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(r->running(), kWorkers);
  EXPECT_EQ(finished.load(), 0);
  r->shutdown();
  EXPECT_EQ(finished.load(), kWorkers) << "shutdown returned before every worker ended";
  EXPECT_EQ(r->running(), 0);
  EXPECT_TRUE(r->root().done());
  // A worker that begins after the cancel is born cancelled.
  WithCancel late = withCancel(r->root());
  EXPECT_TRUE(late.ctx.done());
  late.cancel();
}

TEST(WorkerRegistry, CancelAllDoesNotWait) {
  WorkerRegistry r;
  Signal release;
  std::atomic<bool> sawCancel{false};
  r.start([&] {
    WithCancel wc = withCancel(r.root());
    while (!wc.ctx.done()) std::this_thread::sleep_for(1ms);
    sawCancel = true;
    release.wait();
    wc.cancel();
  });
  r.cancelAll();
  // cancelAll returned with the worker still held.
  EXPECT_EQ(r.running(), 1);
  while (!sawCancel.load()) std::this_thread::sleep_for(1ms);
  release.close();
  r.shutdown();
  EXPECT_EQ(r.running(), 0);
}

}  // namespace
}  // namespace vz
