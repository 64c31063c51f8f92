/*
 * Turns settings into decisions without keeping state: whether a tool or state key may be used,
 * how often an action is tried and how long to wait between tries. An empty allow list permits
 * everything that is not denied.
 */
#include "kiv/engine/settings.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace kiv::engine {

bool is_tool_allowed(const Capabilities& capabilities, std::string_view tool) {
  // Checked first, so a tool in both sets is refused.
  if (capabilities.denied_tools.contains(tool)) return false;
  if (capabilities.allowed_tools.empty()) return true;
  return capabilities.allowed_tools.contains(tool);
}

bool is_state_key_allowed(const Capabilities& capabilities, std::string_view key) {
  return capabilities.allowed_state_keys.empty() || capabilities.allowed_state_keys.contains(key);
}

std::uint64_t attempt_count(const ir::Action& action, const std::optional<RetryPolicy>& policy) {
  if (action.failure_behavior != ir::FailureBehavior::retry) return 1;
  std::uint32_t retries = action.max_retries;
  // A policy can lower the action's own number but not raise it: 5 retries under a policy of 2
  // make 3 attempts.
  if (policy) retries = std::min(retries, policy->max_retries);
  // Widened before adding, so the largest 32-bit count does not wrap to zero attempts.
  return std::uint64_t{retries} + 1;
}

// The wait doubles with each n from 1 up: a base of 100 ms gives 100, 200, 400 and so on.
base::Clock::Duration retry_backoff(const std::optional<RetryPolicy>& policy, std::uint64_t n) {
  using Duration = base::Clock::Duration;
  if (n == 0) return Duration::zero();
  std::uint64_t base_ms = default_backoff_base_ms;
  if (policy && policy->backoff_base_ms != 0) base_ms = policy->backoff_base_ms;

  constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t shift = n - 1;
  std::uint64_t ms = max_u64;
  // A shift of 64 or more is undefined, and the second test catches bits that would be lost. In
  // both cases ms keeps its maximum and the result saturates below.
  if (shift < 64 && base_ms <= (max_u64 >> shift)) ms = base_ms << shift;

  // Milliseconds to nanoseconds without overflow.
  constexpr auto max_ns = static_cast<std::uint64_t>(Duration::max().count());
  if (ms > max_ns / 1'000'000) return Duration::max();
  return Duration(static_cast<Duration::rep>(ms * 1'000'000));
}

}  // namespace kiv::engine
