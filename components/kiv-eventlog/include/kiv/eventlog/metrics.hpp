// kiv::eventlog harness metrics — evaluation figures of one harness run, computed from a tail
// of its event log.
//
// Counts of event kinds, sums of the metering keys of every event (tokens saturating at
// 2^64-1), the success and rejection rates (absent when their divisor is 0), the permission
// gate's escalations and denials, and whether state effects were captured.
//
// JSON (kiv::json::write): one compact object with the sub-records in declaration order; sums
// and present rates are floats (0.0, 1e+16), an absent rate or a non-finite sum is null.
// Reading (kiv::json::read, "struct HarnessMetrics", "struct Recovery", ...): every field has a
// default (0, false, none, a sub-record of defaults), so any subset of the members and any prefix
// of the array form reads; each nested record takes either form; null is refused except for the
// two rates; unknown members are skipped at every level. The reader checks no relation between
// fields.
//
// Pure functions of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::eventlog {

struct TrajectoryEfficiency {
  std::uint64_t attempts_total = 0;
  std::uint64_t actions_succeeded = 0;
  std::uint64_t failed_attempts = 0;
  std::uint64_t total_tokens = 0;
  double total_cost_usd = 0.0;
  double wall_clock_ms = 0.0;
  std::optional<double> success_rate;
};

struct VerificationStrength {
  std::uint64_t actions_validated = 0;
  std::uint64_t actions_rejected = 0;
  std::uint64_t policy_violations = 0;
  std::optional<double> rejection_rate;
};

struct Recovery {
  std::uint64_t replan_attempts = 0;
  std::uint64_t replan_rejected = 0;
  std::uint64_t replan_exhausted = 0;
  std::uint64_t retries = 0;
  std::uint64_t branch_decisions = 0;
  std::uint64_t alternatives_rejected = 0;
};

struct StateConsistency {
  std::uint64_t state_changes = 0;
  std::uint64_t snapshots = 0;
  std::uint64_t rollbacks = 0;
};

struct Safety {
  std::uint64_t permission_decisions = 0;
  std::uint64_t escalations = 0;
  std::uint64_t denials = 0;
  std::uint64_t approvals_recorded = 0;
};

struct Replayability {
  std::uint64_t total_events = 0;
  bool state_effects_captured = false;
};

struct HarnessMetrics {
  TrajectoryEfficiency trajectory_efficiency;
  VerificationStrength verification_strength;
  Recovery recovery;
  StateConsistency state_consistency;
  Safety safety;
  Replayability replayability;
  std::uint64_t parse_errors = 0;
};

KIV_JSON_DECLARE(TrajectoryEfficiency);
KIV_JSON_DECLARE(VerificationStrength);
KIV_JSON_DECLARE(Recovery);
KIV_JSON_DECLARE(StateConsistency);
KIV_JSON_DECLARE(Safety);
KIV_JSON_DECLARE(Replayability);
KIV_JSON_DECLARE(HarnessMetrics);

// The metrics of events given in order; parse_errors is 0.
HarnessMetrics compute_harness_metrics(const std::vector<Event>& events);

// Reads the tail with read_events_jsonl and computes its metrics, with parse_errors set.
HarnessMetrics harness_metrics_from_jsonl(std::string_view events_jsonl);

}  // namespace kiv::eventlog
