/*
 * Checks how errors, cancellable contexts, one-shot signals and a token lock behave together,
 * including across threads. Contexts form a tree: ending a parent ends its descendants, and the
 * reason is kept as an Error whose code tells cancellation from deadline. The blocking calls on
 * contexts, signals and locks report an early end through their result, so tests check that result
 * as well as the state. Long sleeps and one-hour timeouts are paired with much shorter waits, so a
 * missed wake-up shows as a failed expectation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "base/token_lock.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsTheCauseAndItsCode) {
  Error root = Error::canceled();
  // Without an explicit code, the wrapper matches the code of its innermost cause. Texts are
  // joined outermost first with ": ", giving three segments here.
  Error wrapped = Error::wrap("停止模型服务失败", Error::wrap("inner step", root));
  EXPECT_EQ(wrapped.text(), "停止模型服务失败: inner step: context canceled");
  EXPECT_TRUE(wrapped.is(Code::canceled));
  EXPECT_TRUE(wrapped.isContextEnd());
  EXPECT_FALSE(wrapped.is(Code::deadline));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "inner step: context canceled");

  // An explicit code replaces the wrapper's own code, yet is() still finds the deadline code
  // further down the cause chain.
  Error recoded = Error::wrap("host said", Error::deadlineExceeded(), Code::transport);
  EXPECT_EQ(recoded.code(), Code::transport);
  EXPECT_TRUE(recoded.is(Code::deadline));
  EXPECT_FALSE(Error("plain").isContextEnd());
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_TRUE(bg.sleepFor(1ms));
}

TEST(Context, CancelEndsTheContextAndEveryDescendant) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  // One hour cannot elapse during the test, so only the parent's cancel, passed down two levels,
  // can end this context.
  auto grandchild = withTimeout(child.ctx, 1h);
  auto sibling = withCancel(Context::background());
  parent.cancel();
  for (const Context* c : {&parent.ctx, &child.ctx, &grandchild.ctx}) {
    EXPECT_TRUE(c->done());
    ASSERT_TRUE(c->err().has_value());
    EXPECT_TRUE(c->err()->is(Code::canceled));
    EXPECT_EQ(c->err()->text(), "context canceled");
  }
  EXPECT_FALSE(sibling.ctx.done());
  sibling.cancel();
  grandchild.cancel();
  child.cancel();
}

TEST(Context, CancellingAChildLeavesTheParentLive) {
  auto parent = withCancel(Context::background());
  auto child = withCancel(parent.ctx);
  child.cancel();
  child.cancel();  // again: harmless
  EXPECT_TRUE(child.ctx.done());
  EXPECT_FALSE(parent.ctx.done());
  parent.cancel();
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto d = withTimeout(Context::background(), 30ms);
  ASSERT_TRUE(d.ctx.deadline().has_value());
  // sleepFor returns false when the context ends first and true when the full duration passes.
  EXPECT_FALSE(d.ctx.sleepFor(10s));  // woken by the deadline, not the 10 s
  ASSERT_TRUE(d.ctx.err().has_value());
  EXPECT_TRUE(d.ctx.err()->is(Code::deadline));
  EXPECT_EQ(d.ctx.err()->text(), "context deadline exceeded");
  // A cancel after the deadline does not change the reason.
  d.cancel();
  EXPECT_TRUE(d.ctx.err()->is(Code::deadline));
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto parent = withTimeout(Context::background(), 40ms);
  auto child = withTimeout(parent.ctx, 1h);
  // The effective deadline is the earlier of the two: 40 ms from the parent beats the child's own
  // hour.
  EXPECT_EQ(child.ctx.deadline(), parent.ctx.deadline());
  EXPECT_FALSE(child.ctx.sleepFor(10s));
  EXPECT_TRUE(child.ctx.err()->is(Code::deadline));
  auto late = withCancel(parent.ctx);  // derived from an ended parent
  EXPECT_TRUE(late.ctx.done());
  EXPECT_TRUE(late.ctx.err()->is(Code::deadline));
  // A deadline one second in the past must end the context at creation, with no sleep or wait
  // needed.
  auto past = withDeadline(Context::background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.ctx.done());
  child.cancel();
  parent.cancel();
}

TEST(Context, CancelWakesWaitersOnOtherThreads) {
  auto c = withCancel(Context::background());
  std::vector<std::future<bool>> sleepers;
  for (int i = 0; i < 8; ++i) {
    // Each task captures its own Context copy, which must still see the cancel made through c.
    sleepers.push_back(std::async(std::launch::async, [ctx = c.ctx] { return ctx.sleepFor(60s); }));
  }
  std::this_thread::sleep_for(20ms);
  c.cancel();
  for (auto& s : sleepers) {
    ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(s.get());
  }
}

TEST(Context, ConcurrentCancelAndDeriveIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto root = withCancel(Context::background());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        auto child = withTimeout(root.ctx, 1h);
        // Only a wake-up by cancellation counts, since a full 5 s sleep returns true. The child
        // may be derived before or after root is cancelled, and both orders must give false.
        if (child.ctx.sleepFor(5s) == false) ended.fetch_add(1);
        child.cancel();
      });
    }
    threads.emplace_back([&] { root.cancel(); });
    threads.emplace_back([&] { root.cancel(); });
    // The threads use root and ended by reference, so they must finish before the count is read
    // and the round's locals are destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 4);
  }
}

TEST(Signal, ClosedOnceAndWaitedOnByMany) {
  auto s = std::make_shared<Signal>();
  EXPECT_FALSE(s->closed());
  EXPECT_FALSE(s->waitFor(5ms));
  std::vector<std::future<void>> waiters;
  // Capturing the shared_ptr by value keeps the Signal alive for each waiter. A waiter that starts
  // after close() must return too.
  for (int i = 0; i < 4; ++i) waiters.push_back(std::async(std::launch::async, [s] { s->wait(); }));
  s->close();
  s->close();
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(s->closed());
  EXPECT_TRUE(s->wait(Context::background()));
}

TEST(Signal, WaitEndsWithTheContext) {
  Signal s;
  auto c = withTimeout(Context::background(), 20ms);
  // Nothing closes this signal, so only the 20 ms timeout can end the wait, reported as false.
  EXPECT_FALSE(s.wait(c.ctx));
  c.cancel();
}

TEST(TokenLock, OneHolderAtATimeAndWaitingEndsOnCancel) {
  TokenLock lock;
  ASSERT_TRUE(lock.acquire(Context::background()));
  // The lock is not reentrant: a second attempt fails even on the thread that holds the token.
  EXPECT_FALSE(lock.tryAcquire());

  auto waiter = withCancel(Context::background());
  auto blocked = std::async(std::launch::async, [&] { return lock.acquire(waiter.ctx); });
  EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  waiter.cancel();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto st = blocked.get();
  // The abandoned acquire yields a failed result carrying the context's error, and the token stays
  // with the first holder.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Code::canceled));

  auto next = std::async(std::launch::async, [&] { return lock.acquire(Context::background()); });
  std::this_thread::sleep_for(10ms);
  lock.release();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  // The token was acquired in the async task and is released here, so ownership is not tied to a
  // thread.
  lock.release();
  EXPECT_TRUE(lock.tryAcquire());
  lock.release();
}

TEST(TokenLock, SerialisesHolders) {
  TokenLock lock;
  // Plain ints suffice because they are touched only while the token is held, or after the joins.
  int inside = 0, maxInside = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        ASSERT_TRUE(lock.acquire(Context::background()));
        // The guard takes over a token already acquired and gives it back at the end of each
        // iteration, so acquire must come first.
        TokenGuard g(lock);
        ++inside;
        maxInside = std::max(maxInside, inside);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each pass raises inside from 0 to 1 and back; a maximum of 2 would mean two holders
  // overlapped.
  EXPECT_EQ(maxInside, 1);
}

}  // namespace
}  // namespace vz
