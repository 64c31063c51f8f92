// The engine runtime's settings records: capability limits, replanning settings, the cost
// budget and the retry policy, with the small predicates and computations over them.
//
// Plain values; the `Runtime` keeps each behind its own readers-writer lock. All functions are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kiv/base/clock.hpp"
#include "kiv/ir/plan.hpp"

namespace kiv::engine {

// Limits on what a proposal may do. Empty `allowed_tools` / `allowed_state_keys` allow
// everything; `denied_tools` always wins. Names compare as exact byte-equal texts.
struct Capabilities {
  // A proposal with more actions is refused whole.
  std::optional<std::uint32_t> max_actions;
  std::set<std::string, std::less<>> allowed_tools;
  std::set<std::string, std::less<>> denied_tools;
  std::set<std::string, std::less<>> allowed_state_keys;

  bool operator==(const Capabilities&) const = default;
};

// False when `denied_tools` holds the name; otherwise true when `allowed_tools` is empty or
// holds it.
bool is_tool_allowed(const Capabilities& capabilities, std::string_view tool);
// True when `allowed_state_keys` is empty or holds the key.
bool is_state_key_allowed(const Capabilities& capabilities, std::string_view key);

// Replanning settings.
struct ReplanConfig {
  // Pause before each replanning attempt, none when 0.
  std::uint64_t delay_ms = 0;
  // Replanning attempts allowed; 0 turns replanning off.
  std::uint32_t max_replans = 0;
  // Check every revised plan before it runs.
  bool verify_before_execute = true;
  // Count a rejected action like a failed one for abort and replanning.
  bool replan_on_rejected = false;

  bool operator==(const ReplanConfig&) const = default;
};

// Limits on one proposal run; an absent member sets no limit. Once the run's accumulated cost
// reaches a limit, the remaining actions are skipped with "cost budget exceeded".
struct CostBudget {
  std::optional<double> max_duration_ms;
  std::optional<std::uint32_t> max_tool_calls;
  std::optional<std::uint32_t> max_executed_actions;

  bool operator==(const CostBudget&) const = default;
};

// How actions whose failure behaviour is "retry" are retried.
struct RetryPolicy {
  // Base of the exponential back-off in milliseconds; 0 means the default of 100.
  std::uint64_t backoff_base_ms = 0;
  // Ceiling on every action's own max_retries.
  std::uint32_t max_retries = 0;

  bool operator==(const RetryPolicy&) const = default;
};

// The back-off base used when no policy is set or its base is 0.
inline constexpr std::uint64_t default_backoff_base_ms = 100;

// Number of attempts an action gets: 1 + min(action.max_retries, the policy's ceiling) for
// failure behaviour retry (no ceiling without a policy), 1 otherwise. Never wraps around.
std::uint64_t attempt_count(const ir::Action& action, const std::optional<RetryPolicy>& policy);

// The wait before retry `n` (n >= 1, the second attempt being retry 1):
// base × 2^(n−1) milliseconds. Saturates at the largest representable duration instead of
// overflowing, however large `n` or the base.
base::Clock::Duration retry_backoff(const std::optional<RetryPolicy>& policy, std::uint64_t n);

}  // namespace kiv::engine
