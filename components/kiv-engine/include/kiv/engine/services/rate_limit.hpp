// RateLimiter: per-tool call rates, one token bucket per rate-limited tool.
//
// A call of a rate-limited tool first waits for a token (`acquire_rate_limit`); it is never
// refused for going too fast. Limits that could never grant a call at a finite pace are refused
// when they are registered (`check_rate_limit`), so every stored bucket yields finite waits. A
// wait longer than a day is slept in day-long slices, the bucket being looked at after each.
//
// Shared by reference count between a `Runtime` and whoever clones the handle; the clock it was
// built with must outlive it. Texts passed to the async operations are borrowed until the
// operation completes (co_await it at once). Thread-safe: `limits` and `buckets` are async
// mutexes, never held together and never held while a caller sleeps.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/locked.hpp"
#include "kiv/engine/services/token_bucket.hpp"
#include "kiv/ir/tool_schema.hpp"

namespace kiv::engine {

struct RateLimiter {
  explicit RateLimiter(const base::Clock& clock) : clock(&clock) {}

  // The configured limit of each tool, kept as the record of what was registered.
  base::Locked<std::map<std::string, ir::ToolRateLimit, std::less<>>> limits;
  // The bucket of each rate-limited tool.
  base::Locked<std::map<std::string, TokenBucket, std::less<>>> buckets;
  // Set once any tool has been given a limit: until then no call takes a lock.
  std::atomic<bool> any_limit{false};
  const base::Clock* clock;
};

// Why `limit` cannot be used for tool `tool`, or nullopt when it can. Refused: max_calls 0
// (a bucket that never fills), an interval_secs that is not a positive finite number, and an
// interval so short that max_calls / interval_secs is infinite.
std::optional<std::string> check_rate_limit(std::string_view tool, const ir::ToolRateLimit& limit);

// Stores `limit` under the tool in `limits` and a new full bucket in `buckets` (capacity
// max_calls, refill max_calls / interval_secs per second), replacing earlier ones. The limit must
// have passed `check_rate_limit`.
boost::asio::awaitable<void> set_rate_limit(RateLimiter& limiter, std::string tool,
                                            ir::ToolRateLimit limit);

// Completes when a call of `tool` may go ahead: at once for a tool without a bucket, otherwise
// once a token was taken. While none is there it releases the lock, sleeps the computed wait on
// the limiter's clock and tries again (waiting callers are not queued). Cancellable while it
// waits or sleeps (it then throws operation_aborted and has taken nothing).
boost::asio::awaitable<void> acquire_rate_limit(RateLimiter& limiter, std::string_view tool);

// The sleep for a wait of `seconds`: rounded up to whole nanoseconds, at least 1 ns, and
// saturated at the largest duration.
base::Clock::Duration wait_duration(double seconds);

}  // namespace kiv::engine
