/*
 * Drives sleeps with a clock that moves only when a test advances it, then once with the real
 * clock. The sleeps run on an AsyncRuntime, so where a test advances past several deadlines it
 * first waits until the sleepers are registered, then advances, then waits on a counter for the
 * resumed coroutines. The number of registered sleepers shows that finished and cancelled sleeps
 * leave nothing behind.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace clock_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::Counter;
using testing::two_workers;

TEST(ManualClock, TimeMovesOnlyWhenAdvanced) {
  ManualClock clock;
  const auto t0 = clock.now();
  const auto w0 = clock.system_now();
  EXPECT_EQ(w0, ManualClock::default_start());
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.now(), t0);
  clock.advance(90s);
  EXPECT_EQ(clock.now() - t0, 90s);
  EXPECT_EQ(clock.system_now() - w0, 90s);
  clock.advance(-5s);  // never backwards
  EXPECT_EQ(clock.now() - t0, 90s);
  // A wall-clock adjustment leaves monotonic time alone.
  clock.set_system_now(w0 - 1h);
  EXPECT_EQ(clock.system_now(), w0 - 1h);
  EXPECT_EQ(clock.now() - t0, 90s);
}

TEST(ManualClock, AdvancingWakesSleepersWhoseDeadlinePassed) {
  AsyncRuntime rt(two_workers());
  ManualClock clock;
  std::atomic<int> woke_mask{0};
  Counter woke;
  const std::chrono::seconds delays[] = {10s, 60s, 900s};
  for (int i = 0; i < 3; ++i) {
    rt.spawn(testing::task([&, i]() -> awaitable<void> {
      co_await sleep_for(clock, delays[i]);
      // The bit is set before the count goes up, so once wait_for(n) returns, the mask holds the
      // bits of those n sleepers.
      woke_mask |= 1 << i;
      woke.add();
    }));
  }
  // A coroutine that started its sleep after the first advance would count its delay from the
  // later time and miss the steps below.
  ASSERT_TRUE(clock.wait_for_sleepers(3, testing::kSoon));

  clock.advance(59s);
  ASSERT_TRUE(woke.wait_for(1));
  // Real time in which a sleeper woken too early would show its bit.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke_mask.load(), 0b001);
  EXPECT_EQ(clock.sleeper_count(), 2u);

  clock.advance(1s);  // exactly at the 60 s deadline
  ASSERT_TRUE(woke.wait_for(2));
  EXPECT_EQ(woke_mask.load(), 0b011);

  // 59 + 1 + 840 = 900, the last deadline exactly.
  clock.advance(840s);
  ASSERT_TRUE(woke.wait_for(3));
  EXPECT_EQ(woke_mask.load(), 0b111);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, SleepWithAPassedDeadlineCompletesAtOnce) {
  AsyncRuntime rt(two_workers());
  ManualClock clock;
  rt.block_on(sleep_for(clock, 0s));
  rt.block_on(sleep_until(clock, clock.now() - 1s));
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, CancelledSleepWithdrawsItsWakeUp) {
  AsyncRuntime rt(two_workers());
  ManualClock clock;
  // The time-out runs on the real clock; the sleep on the manual one never ends by itself.
  EXPECT_THROW(rt.block_on(with_timeout(sleep_for(clock, 1h), 20ms)), TimeoutError);
  EXPECT_EQ(clock.sleeper_count(), 0u);
  clock.advance(2h);  // nothing left to wake
}

TEST(RealClock, SleepsForAtLeastTheDuration) {
  AsyncRuntime rt(two_workers());
  const Clock& clock = real_clock();
  const auto start = clock.now();
  rt.block_on(sleep_for(clock, 20ms));
  const auto elapsed = clock.now() - start;
  EXPECT_GE(elapsed, 20ms);
  EXPECT_LT(elapsed, testing::kSoon);
  EXPECT_EQ(clock.sleep_scheduler(), nullptr);
}

}  // namespace
}  // namespace kiv::base
