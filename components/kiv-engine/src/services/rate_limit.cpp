/*
 * Limits how often each tool may be called, with one token bucket per tool name. set_rate_limit
 * stores the limit and a full bucket; acquire_rate_limit takes a token or sleeps and tries again.
 * Limits should pass check_rate_limit first, because set_rate_limit divides by the interval
 * without testing it.
 */
#include "kiv/engine/services/rate_limit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::engine {

namespace {

// The longest single sleep of a waiting caller. A longer wait is slept in slices (the bucket is
// looked at again after each), so that a deadline never lies beyond what the clock can express.
constexpr base::Clock::Duration max_sleep_slice = std::chrono::hours(24);

}  // namespace

std::optional<std::string> check_rate_limit(std::string_view tool, const ir::ToolRateLimit& limit) {
  if (limit.max_calls == 0) {
    return fmt::format("invalid rate limit for tool {}: max_calls must be at least 1",
                       base::utf8::quoted_excerpt(tool));
  }
  const double interval = limit.interval_secs;
  if (!std::isfinite(interval) || interval <= 0.0) {
    return fmt::format(
        "invalid rate limit for tool {}: interval_secs must be a positive finite number, got {}",
        base::utf8::quoted_excerpt(tool), interval);
  }
  const double calls = static_cast<double>(limit.max_calls);
  // A tiny interval can pass the test above and still overflow here: 10 calls in 1e-308 seconds
  // would be 1e309 per second, beyond the range of a double.
  if (!std::isfinite(calls / interval)) {
    return fmt::format(
        "invalid rate limit for tool {}: interval_secs {} gives an infinite refill rate",
        base::utf8::quoted_excerpt(tool), interval);
  }
  return std::nullopt;
}

boost::asio::awaitable<void> set_rate_limit(RateLimiter& limiter, std::string tool,
                                            ir::ToolRateLimit limit) {
  const double capacity = static_cast<double>(limit.max_calls);
  // For example, 5 calls per 10 seconds give a capacity of 5 and a refill of 0.5 tokens per
  // second.
  const double refill = capacity / limit.interval_secs;
  {
    // This lock is released at the end of the block, so the two locks are not held together.
    auto limits = co_await limiter.limits.lock();
    (*limits)[tool] = limit;
  }
  // Setting a limit again replaces the bucket, so the tool starts over with a full one.
  auto buckets = co_await limiter.buckets.lock();
  (*buckets)[std::move(tool)] = new_token_bucket(capacity, refill, *limiter.clock);
  // Set once the bucket is in place; the release pairs with the acquire load that lets
  // acquire_rate_limit skip the lock.
  limiter.any_limit.store(true, std::memory_order_release);
}

boost::asio::awaitable<void> acquire_rate_limit(RateLimiter& limiter, std::string_view tool) {
  if (!limiter.any_limit.load(std::memory_order_acquire)) co_return;
  for (;;) {
    double wait = 0.0;
    {
      // Held for this block only, so a sleeping caller does not block others. The bucket is looked
      // up afresh each round because it may have been replaced during the sleep.
      auto buckets = co_await limiter.buckets.lock();
      auto it = buckets->find(tool);
      if (it == buckets->end()) co_return;
      if (try_take_token(it->second, *limiter.clock)) co_return;
      wait = token_wait_secs(it->second, *limiter.clock);
    }
    co_await base::sleep_for(*limiter.clock, std::min(wait_duration(wait), max_sleep_slice));
  }
}

base::Clock::Duration wait_duration(double seconds) {
  using Duration = base::Clock::Duration;
  // Rounds up so that a sleeper does not wake just short of a whole token.
  const double ns = std::ceil(seconds * 1e9);
  // Written so that NaN saturates too.
  if (!(ns < static_cast<double>(Duration::max().count()))) return Duration::max();
  // At least one nanosecond, so the retry loop does not run on a zero sleep.
  if (ns < 1.0) return Duration(1);
  return Duration(static_cast<Duration::rep>(ns));
}

}  // namespace kiv::engine
