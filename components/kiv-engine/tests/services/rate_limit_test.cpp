// Token buckets and the rate limiter's waits, on a manual clock (no real sleeping).

#include "kiv/engine/services/rate_limit.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::engine {
namespace rate_limit_test {

using namespace std::chrono_literals;
using kiv::testing::run;

// The first tests work a TokenBucket by hand and read its fields, while the fixture tests go
// through set_rate_limit and acquire_rate_limit. In the waiting tests a call is started in the
// background, the test waits until it is registered as a sleeper, and only then advances the
// clock. That order matters, because an advance made before the call sleeps would change when it
// wakes. settle gives woken calls a chance to run before a test claims that one is still waiting.
TEST(TokenBucket, NewBucketIsFullAndGrantsCapacityCalls) {
  base::ManualClock clock;
  TokenBucket bucket = new_token_bucket(3, 0.5, clock);
  EXPECT_EQ(bucket.tokens, 3.0);
  EXPECT_EQ(bucket.last_refill, clock.now());
  EXPECT_TRUE(try_take_token(bucket, clock));
  EXPECT_TRUE(try_take_token(bucket, clock));
  EXPECT_TRUE(try_take_token(bucket, clock));
  EXPECT_FALSE(try_take_token(bucket, clock));
}

TEST(TokenBucket, WaitIsTheTimeToTheNextWholeTokenAndTakesNothing) {
  base::ManualClock clock;
  // The rate is 0.2 tokens per second, so an empty bucket needs 1 / 0.2 = 5 s for its next token
  // and not the whole 10 s.
  TokenBucket bucket = new_token_bucket(2, 2.0 / 10.0, clock);  // 2 calls per 10 s
  ASSERT_TRUE(try_take_token(bucket, clock));
  ASSERT_TRUE(try_take_token(bucket, clock));
  EXPECT_DOUBLE_EQ(token_wait_secs(bucket, clock), 5.0);
  EXPECT_DOUBLE_EQ(token_wait_secs(bucket, clock), 5.0);  // nothing was taken

  clock.advance(2500ms);  // half a token back
  // Still 0 although time has passed, because refilling happens inside the bucket functions and
  // not when the clock moves. The next call adds 2.5 * 0.2 = 0.5 tokens, which leaves 0.5 / 0.2 =
  // 2.5 s to wait.
  EXPECT_DOUBLE_EQ(bucket.tokens, 0.0);
  EXPECT_DOUBLE_EQ(token_wait_secs(bucket, clock), 2.5);
  EXPECT_DOUBLE_EQ(bucket.tokens, 0.5);

  clock.advance(2500ms);
  EXPECT_EQ(token_wait_secs(bucket, clock), 0.0);
  EXPECT_DOUBLE_EQ(bucket.tokens, 1.0);  // refilled, not taken
  EXPECT_TRUE(try_take_token(bucket, clock));
  EXPECT_FALSE(try_take_token(bucket, clock));
}

TEST(TokenBucket, RefillNeverExceedsCapacityAndIgnoresTimeGoingBackwards) {
  base::ManualClock clock;
  TokenBucket bucket = new_token_bucket(2, 1.0, clock);
  // At one token per second a year would add about 31.5 million tokens, but the capacity caps the
  // bucket at 2.
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(token_wait_secs(bucket, clock), 0.0);
  EXPECT_EQ(bucket.tokens, 2.0);

  // A last refill in the future counts as no elapsed time.
  bucket.tokens = 0.25;
  // A negative elapsed time must not take tokens away: 0.25 stays, and the wait is (1 - 0.25) /
  // 1.0 = 0.75 s.
  bucket.last_refill = clock.now() + 10s;
  EXPECT_DOUBLE_EQ(token_wait_secs(bucket, clock), 0.75);
  EXPECT_DOUBLE_EQ(bucket.tokens, 0.25);
}

TEST(TokenBucket, InfiniteRateKeepsTheBucketFull) {
  base::ManualClock clock;
  TokenBucket bucket = new_token_bucket(1, std::numeric_limits<double>::infinity(), clock);
  // The clock stands still, and infinity times zero elapsed seconds is NaN, so an infinite rate
  // cannot go through the ordinary refill sum. Five takes from a capacity of 1 show that the
  // bucket is simply kept full.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(try_take_token(bucket, clock)) << i;
}

TEST(WaitDuration, RoundsUpAndSaturates) {
  EXPECT_EQ(wait_duration(0.5), 500ms);
  EXPECT_EQ(wait_duration(0.0), base::Clock::Duration(1));  // never a zero sleep
  EXPECT_EQ(wait_duration(1e-12), base::Clock::Duration(1));
  // One tick is a nanosecond, so this is 1000000000.1 ticks and rounds up. Rounding down would
  // wake the caller just before its token is due.
  EXPECT_EQ(wait_duration(1.0000000001), base::Clock::Duration(1'000'000'001));
  EXPECT_EQ(wait_duration(1e300), base::Clock::Duration::max());
  // Converting infinity or NaN to an integer is undefined, so both have to be caught before the
  // conversion.
  EXPECT_EQ(wait_duration(std::numeric_limits<double>::infinity()), base::Clock::Duration::max());
  EXPECT_EQ(wait_duration(std::numeric_limits<double>::quiet_NaN()), base::Clock::Duration::max());
}

class RateLimiterTest : public ::testing::Test {
 protected:
  // Declared before the limiter that is built from it, so it is constructed first and destroyed
  // last.
  base::ManualClock clock;
  RateLimiter limiter{clock};

  void limit(const char* tool, std::uint32_t calls, double interval) {
    run(set_rate_limit(limiter, tool, ir::ToolRateLimit{calls, interval}));
  }
};

TEST_F(RateLimiterTest, ToolWithoutLimitNeverWaits) {
  // Nobody advances the clock here, so a single sleep would keep the loop from finishing.
  for (int i = 0; i < 100; ++i) run(acquire_rate_limit(limiter, "free"));
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(RateLimiterTest, ThirdCallWaitsForTheRefill) {
  limit("search", 2, 1.0);
  run(acquire_rate_limit(limiter, "search"));
  run(acquire_rate_limit(limiter, "search"));

  auto third = kiv::testing::start(acquire_rate_limit(limiter, "search"));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));
  EXPECT_FALSE(kiv::testing::is_ready(third));

  clock.advance(499ms);
  kiv::testing::settle();
  EXPECT_FALSE(kiv::testing::is_ready(third));  // (1 - 0) / 2 tokens per second = 0.5 s

  clock.advance(1ms);
  ASSERT_EQ(third.wait_for(kiv::testing::kSoon), std::future_status::ready);
  // Readiness alone does not show success; get() rethrows anything the call threw.
  third.get();

  // Another tool is not held up by the first one's empty bucket.
  run(acquire_rate_limit(limiter, "other"));
}

TEST_F(RateLimiterTest, SlowLimitWaitsTheWholeInterval) {
  // The rate is 0.1 tokens per second, so the wait is (1 - 0) / 0.1 = 10 s, and 1 ms less must not
  // be enough.
  limit("slow", 1, 10.0);
  run(acquire_rate_limit(limiter, "slow"));
  auto second = kiv::testing::start(acquire_rate_limit(limiter, "slow"));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));
  clock.advance(9999ms);
  kiv::testing::settle();
  EXPECT_FALSE(kiv::testing::is_ready(second));
  clock.advance(1ms);
  EXPECT_EQ(second.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST_F(RateLimiterTest, WaitersThatLoseTheRaceSleepAgain) {
  limit("one", 1, 1.0);
  run(acquire_rate_limit(limiter, "one"));
  auto a = kiv::testing::start(acquire_rate_limit(limiter, "one"));
  auto b = kiv::testing::start(acquire_rate_limit(limiter, "one"));
  // Both calls saw the same empty bucket and sleep for the same 1 s. Sleeping reserves no token,
  // so each has to look again on waking.
  ASSERT_TRUE(clock.wait_for_sleepers(2, kiv::testing::kSoon));

  clock.advance(1s);  // one token for two waiters
  ASSERT_TRUE(kiv::testing::eventually([&] { return kiv::testing::is_ready(a) || kiv::testing::is_ready(b); }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));  // the loser sleeps again
  kiv::testing::settle();
  // Either waiter may win, so the check is only that they are not both done.
  EXPECT_FALSE(kiv::testing::is_ready(a) && kiv::testing::is_ready(b));

  clock.advance(1s);
  EXPECT_EQ(a.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_EQ(b.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST_F(RateLimiterTest, ReplacedBucketIsHonouredAfterASleep) {
  limit("search", 1, 100.0);
  run(acquire_rate_limit(limiter, "search"));
  auto waiting = kiv::testing::start(acquire_rate_limit(limiter, "search"));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));

  limit("search", 5, 1.0);  // a new full bucket
  // The waiter looks again only when its own sleep ends.
  clock.advance(100s);
  EXPECT_EQ(waiting.wait_for(kiv::testing::kSoon), std::future_status::ready);
  auto buckets = run(limiter.buckets.lock());
  // The new bucket was full at 5 and the waiter took one. The 100 s of refill added nothing,
  // because the bucket was already at its capacity.
  EXPECT_DOUBLE_EQ(buckets->at("search").tokens, 4.0);
}

TEST_F(RateLimiterTest, CancelledWaitTakesNoToken) {
  limit("search", 1, 10.0);
  run(acquire_rate_limit(limiter, "search"));
  // The waiter gives up after 1 s of the manual clock.
  auto bounded =
      kiv::testing::start(base::with_timeout(clock, acquire_rate_limit(limiter, "search"), 1s));
  // Two sleepers: the limiter's own wait and the timer of the timeout around it.
  ASSERT_TRUE(clock.wait_for_sleepers(2, kiv::testing::kSoon));
  clock.advance(1s);
  ASSERT_EQ(bounded.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_THROW(bounded.get(), base::TimeoutError);

  // With the 1 s before, this makes the 10 s that one token takes. Had the cancelled call claimed
  // that token, the next acquire would not return.
  clock.advance(9s);
  // The token that refilled meanwhile was left for the next caller ...
  run(acquire_rate_limit(limiter, "search"));
  // ... and it was the only one.
  auto next = kiv::testing::start(acquire_rate_limit(limiter, "search"));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));
  EXPECT_FALSE(kiv::testing::is_ready(next));
  clock.advance(10s);
  EXPECT_EQ(next.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

TEST_F(RateLimiterTest, VeryLongWaitsAreSleptInSlices) {
  limit("glacial", 1, 1e12);  // one call per ~31700 years
  run(acquire_rate_limit(limiter, "glacial"));
  auto waiting = kiv::testing::start(acquire_rate_limit(limiter, "glacial"));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));
  // A day is nowhere near the 1e12 s still due, yet the waiter has to wake and look at its bucket
  // again. Those looks are how it notices a limit that was set while it slept.
  clock.advance(std::chrono::hours(24));
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));  // looked again, sleeps again
  EXPECT_FALSE(kiv::testing::is_ready(waiting));
  // Register a fast limit so that the waiter can finish at its next look.
  limit("glacial", 1, 1.0);
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(waiting.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

}  // namespace
}  // namespace kiv::engine
