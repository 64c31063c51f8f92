/*
 * Exercises cancellation tokens, time-outs and until_cancelled on a real runtime, with coroutines
 * on its workers and assertions mostly on the test thread. A recurring check is that an abandoned
 * operation has unwound before its caller sees the error; never_completes() makes this visible
 * through a flag set when its frame goes away. Short real sleeps give wrong behaviour a chance to
 * show, and generous limits turn a hang into a failure.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace async_cancel_timeout_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::Counter;
using testing::SetOnExit;

class AsyncCancel : public ::testing::Test {
 protected:
  AsyncRuntime rt{testing::two_workers()};
};

TEST_F(AsyncCancel, CancelWakesEveryWaiter) {
  CancellationToken token;
  Counter woke;
  for (int i = 0; i < 3; ++i) {
    rt.spawn(testing::task([&, t = token]() -> awaitable<void> {
      co_await t.cancelled();
      woke.add();
    }));
  }
  // Gives the tasks time to reach their wait. The test does not depend on it: a task that gets
  // there after the cancel completes at once and is still counted.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.value(), 0);
  token.cancel();
  ASSERT_TRUE(woke.wait_for(3));
  EXPECT_TRUE(token.is_cancelled());
  // Waiting on a cancelled token completes at once.
  rt.block_on(token.cancelled());
}

// Cancellation flows down the line and never up. Each case builds a fresh three-level chain,
// cancels the token picked by index and checks all three; cancelling index 1 must leave the root
// untouched.
TEST_F(AsyncCancel, ChildTokensFollowTheirParentOnly) {
  struct Case {
    const char* name;
    int cancel;  // 0 root, 1 child, 2 grandchild
    bool root, child, grandchild;
  };
  const Case cases[] = {
      {"root cancels the whole line", 0, true, true, true},
      {"child cancels itself and below", 1, false, true, true},
      {"grandchild cancels only itself", 2, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancellationToken root;
    CancellationToken child = root.child_token();
    CancellationToken grandchild = child.child_token();
    const CancellationToken* tokens[] = {&root, &child, &grandchild};
    tokens[c.cancel]->cancel();
    EXPECT_EQ(root.is_cancelled(), c.root);
    EXPECT_EQ(child.is_cancelled(), c.child);
    EXPECT_EQ(grandchild.is_cancelled(), c.grandchild);
  }
  CancellationToken cancelled;
  cancelled.cancel();
  // A child made after the cancel has missed the event, so it must start out cancelled.
  EXPECT_TRUE(cancelled.child_token().is_cancelled());
}

TEST_F(AsyncCancel, CopiesShareOneFlag) {
  CancellationToken a;
  CancellationToken b = a;
  EXPECT_TRUE(a == b);
  // Equality means the same shared flag, not the same state: both tokens here are uncancelled, yet
  // they differ.
  EXPECT_FALSE(a == a.child_token());
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
}

TEST_F(AsyncCancel, CallbacksRunOnceAndCanBeWithdrawn) {
  CancellationToken token;
  std::atomic<int> kept{0};
  std::atomic<int> withdrawn{0};
  // The registration has to be kept in a variable, because its destruction withdraws the callback,
  // as the inner scope below shows.
  auto keep = token.on_cancel([&] { ++kept; });
  {
    auto gone = token.on_cancel([&] { ++withdrawn; });
  }
  auto reset = token.on_cancel([&] { ++withdrawn; });
  reset.reset();
  token.cancel();
  // The second cancel must not run the callback again, so `kept` stays at 1.
  token.cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(withdrawn.load(), 0);

  // Registering on a cancelled token runs the callback at once, on this thread.
  const auto self = std::this_thread::get_id();
  std::thread::id ran_on;
  auto late = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
  // `ran_on` starts as the id of no thread, so equality also proves that the callback ran before
  // on_cancel() returned.
  EXPECT_EQ(ran_on, self);
}

TEST_F(AsyncCancel, ChildDroppedBeforeItsParentLeavesNoLink) {
  CancellationToken root;
  std::atomic<int> calls{0};
  {
    auto child = root.child_token();
    auto reg = child.on_cancel([&] { ++calls; });
  }
  root.cancel();  // nothing of the child is left to run
  EXPECT_EQ(calls.load(), 0);
}

// An operation that never completes on its own; it records that its frame unwound.
awaitable<int> never_completes(std::atomic<bool>& unwound) {
  SetOnExit guard(unwound);
  // Nobody else holds this token, so the wait can end only by being abandoned. The co_return after
  // it is not reached and merely gives the operation an int result.
  CancellationToken never;
  co_await never.cancelled();
  co_return 1;
}

// Drops the int result so that the operation can be passed to until_cancelled as an
// awaitable<void>.
awaitable<void> discard(awaitable<int> op) { co_await std::move(op); }

TEST_F(AsyncCancel, TimeoutCancelsANeverCompletingOperation) {
  std::atomic<bool> unwound{false};
  const auto start = std::chrono::steady_clock::now();
  try {
    rt.block_on(with_timeout(never_completes(unwound), 30ms));
    FAIL() << "expected TimeoutError";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "operation timed out after 30ms");
    EXPECT_EQ(e.limit(), 30ms);
  }
  // By the time the error arrives, the operation has unwound: its cleanup ran.
  EXPECT_TRUE(unwound.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kSoon);
}

// Covers the three ways an operation can finish within its limit: with a value after a suspension,
// with no value and no suspension, and by throwing.
TEST_F(AsyncCancel, TimeoutLetsAFastOperationThrough) {
  auto value = rt.block_on(with_timeout(
      []() -> awaitable<std::string> {
        co_await testing::yield();
        co_return "fast";
      }(),
      10s));
  EXPECT_EQ(value, "fast");

  rt.block_on(with_timeout([]() -> awaitable<void> { co_return; }(), 10s));

  // The operation's own failure is reported, not a time-out.
  EXPECT_THROW(rt.block_on(with_timeout(
                   []() -> awaitable<int> {
                     co_await testing::yield();
                     throw std::out_of_range("no such key");
                   }(),
                   10s)),
               std::out_of_range);
}

TEST_F(AsyncCancel, TimeoutOnAManualClockFollowsSimulatedTime) {
  ManualClock clock;
  std::atomic<bool> unwound{false};
  std::atomic<bool> timed_out{false};
  Counter done;
  rt.spawn(testing::task([&]() -> awaitable<void> {
    try {
      co_await with_timeout(clock, never_completes(unwound), 60s);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    done.add();
  }));
  // The sleep has to be registered before time moves, since its deadline is counted from the
  // clock's time at its start. Advancing 59s too early would put the deadline at 119s, and the
  // later 1s would not reach it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, testing::kSoon));
  clock.advance(59s);
  // Real time, not simulated: it lets a worker deliver a time-out that fired too early.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(timed_out.load());
  // Brings the total to exactly 60s, so a deadline counts as reached when the clock equals it.
  clock.advance(1s);
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_TRUE(timed_out.load());
  EXPECT_TRUE(unwound.load());
}

TEST_F(AsyncCancel, TimeoutCancelsAnAsioOperation) {
  std::atomic<bool> aborted{false};
  auto slow_timer = [&]() -> awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    try {
      co_await timer.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // Records how the timer wait ended, then rethrows so that the operation really ends. The
      // caller still gets TimeoutError, not the abort seen in here.
      aborted = e.code() == boost::asio::error::operation_aborted;
      throw;
    }
  };
  EXPECT_THROW(rt.block_on(with_timeout(slow_timer(), 20ms)), TimeoutError);
  EXPECT_TRUE(aborted.load());
}

TEST_F(AsyncCancel, TimedOutLockWaitLeavesTheMutexUsable) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  EXPECT_THROW(rt.block_on(with_timeout(mutex.lock(), 20ms)), TimeoutError);
  // The abandoned wait must have left the queue. Otherwise the unlock below could hand the only
  // permit to a waiter nobody resumes, and the next lock would run into its 10s limit.
  EXPECT_EQ(mutex.waiting(), 0u);
  held->unlock();
  auto again = rt.block_on(with_timeout(mutex.lock(), 10s));
  EXPECT_TRUE(again.owns_lock());
}

TEST_F(AsyncCancel, CancelledWaitOnATokenThrowsOperationAborted) {
  CancellationToken token;
  // The abort stays inside the operation; what reaches the caller is the TimeoutError.
  EXPECT_THROW(rt.block_on(with_timeout(token.cancelled(), 10ms)), TimeoutError);
  // The withdrawn wait does not disturb later ones.
  token.cancel();
  rt.block_on(with_timeout(token.cancelled(), 10s));
}

TEST_F(AsyncCancel, UntilCancelledAbandonsTheOperationAndWaitsForItToUnwind) {
  // Cancelled while the operation waits: it unwinds and the call throws operation_aborted.
  CancellationToken token;
  std::atomic<bool> unwound{false};
  // Cancels from a plain thread outside the runtime, using its own copy of the token, after the
  // operation has had 30ms to start waiting.
  std::jthread canceller([token] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    rt.block_on(until_cancelled(discard(never_completes(unwound)), token));
    ADD_FAILURE() << "expected operation_aborted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  canceller.join();
  EXPECT_TRUE(unwound.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kSoon);

  // An operation that ends first keeps its outcome; one started on a cancelled token never runs
  // past its first wait.
  CancellationToken quiet;
  rt.block_on(until_cancelled([]() -> awaitable<void> { co_return; }(), quiet));
  EXPECT_THROW(rt.block_on(until_cancelled(
                   []() -> awaitable<void> { throw std::runtime_error("own failure"); co_return; }(), quiet)),
               std::runtime_error);
  // The flag is set by a guard created inside the operation's body, so finding it true shows that
  // the operation did start, although `token` was already cancelled, and was then unwound.
  std::atomic<bool> unwound_again{false};
  EXPECT_THROW(rt.block_on(until_cancelled(discard(never_completes(unwound_again)), token)), boost::system::system_error);
  EXPECT_TRUE(unwound_again.load());
}

}  // namespace
}  // namespace kiv::base
