/*
 * Turns a list of events into a set of harness counters, sums and rates, and binds each metrics
 * struct to its JSON keys. The JSONL entry point parses the text, passes the resulting events to
 * compute_harness_metrics and then adds the parse error count. The computation walks the events
 * twice, first summing durations, cost and tokens whatever the kind, then counting by kind. The
 * rates come last, because they divide counters that are final only after the second walk. No
 * state outlives a call.
 */
#include "kiv/eventlog/metrics.hpp"

#include <limits>

#include "kiv/json/record.hpp"

namespace kiv::eventlog {

// The JSON key is a string of its own beside the member pointer, so renaming a member leaves the
// JSON alone, while editing the string changes what readers of the metrics see.
KIV_JSON_DEFINE(TrajectoryEfficiency, "TrajectoryEfficiency",
                field("attempts_total", &TrajectoryEfficiency::attempts_total).or_default(),
                field("actions_succeeded", &TrajectoryEfficiency::actions_succeeded).or_default(),
                field("failed_attempts", &TrajectoryEfficiency::failed_attempts).or_default(),
                field("total_tokens", &TrajectoryEfficiency::total_tokens).or_default(),
                field("total_cost_usd", &TrajectoryEfficiency::total_cost_usd).or_default(),
                field("wall_clock_ms", &TrajectoryEfficiency::wall_clock_ms).or_default(),
                field("success_rate", &TrajectoryEfficiency::success_rate).or_default());

KIV_JSON_DEFINE(VerificationStrength, "VerificationStrength",
                field("actions_validated", &VerificationStrength::actions_validated).or_default(),
                field("actions_rejected", &VerificationStrength::actions_rejected).or_default(),
                field("policy_violations", &VerificationStrength::policy_violations).or_default(),
                field("rejection_rate", &VerificationStrength::rejection_rate).or_default());

KIV_JSON_DEFINE(Recovery, "Recovery",
                field("replan_attempts", &Recovery::replan_attempts).or_default(),
                field("replan_rejected", &Recovery::replan_rejected).or_default(),
                field("replan_exhausted", &Recovery::replan_exhausted).or_default(),
                field("retries", &Recovery::retries).or_default(),
                field("branch_decisions", &Recovery::branch_decisions).or_default(),
                field("alternatives_rejected", &Recovery::alternatives_rejected).or_default());

KIV_JSON_DEFINE(StateConsistency, "StateConsistency",
                field("state_changes", &StateConsistency::state_changes).or_default(),
                field("snapshots", &StateConsistency::snapshots).or_default(),
                field("rollbacks", &StateConsistency::rollbacks).or_default());

KIV_JSON_DEFINE(Safety, "Safety",
                field("permission_decisions", &Safety::permission_decisions).or_default(),
                field("escalations", &Safety::escalations).or_default(),
                field("denials", &Safety::denials).or_default(),
                field("approvals_recorded", &Safety::approvals_recorded).or_default());

KIV_JSON_DEFINE(Replayability, "Replayability",
                field("total_events", &Replayability::total_events).or_default(),
                field("state_effects_captured", &Replayability::state_effects_captured).or_default());

// Six of these keys hold the nested groups defined above; parse_errors stands beside them as a
// plain count.
KIV_JSON_DEFINE(HarnessMetrics, "HarnessMetrics",
                field("trajectory_efficiency", &HarnessMetrics::trajectory_efficiency).or_default(),
                field("verification_strength", &HarnessMetrics::verification_strength).or_default(),
                field("recovery", &HarnessMetrics::recovery).or_default(),
                field("state_consistency", &HarnessMetrics::state_consistency).or_default(),
                field("safety", &HarnessMetrics::safety).or_default(),
                field("replayability", &HarnessMetrics::replayability).or_default(),
                field("parse_errors", &HarnessMetrics::parse_errors).or_default());

namespace {

// Tests for overflow before adding: max - b cannot wrap, so with a = max - 1 and b = 2 the test a
// > max - 2 holds and the result is pinned to max instead of wrapping round to 0.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

HarnessMetrics compute_harness_metrics(const std::vector<Event>& events) {
  HarnessMetrics m;
  // References into m, so each increment below lands directly in the returned object.
  auto& te = m.trajectory_efficiency;
  auto& vs = m.verification_strength;
  auto& rc = m.recovery;
  auto& sc = m.state_consistency;
  auto& sf = m.safety;
  auto& rp = m.replayability;

  // Metering pass, over every event whatever its kind.
  double duration_sum = 0.0;
  double cost_sum = 0.0;
  // Input and output tokens are summed apart and joined after the loop; every addition saturates,
  // so a huge count pins the total at the maximum rather than making it small.
  std::uint64_t tokens_in_sum = 0;
  std::uint64_t tokens_out_sum = 0;
  for (const Event& event : events) {
    // An event that carries no such value adds nothing to the sum, and the four values are looked
    // up independently of one another.
    if (const auto v = duration_ms(event)) duration_sum += *v;
    if (const auto v = cost_usd(event)) cost_sum += *v;
    if (const auto v = tokens_in(event)) tokens_in_sum = saturating_add(tokens_in_sum, *v);
    if (const auto v = tokens_out(event)) tokens_out_sum = saturating_add(tokens_out_sum, *v);
  }
  te.wall_clock_ms = duration_sum;
  te.total_cost_usd = cost_sum;
  te.total_tokens = saturating_add(tokens_in_sum, tokens_out_sum);

  // Kind pass.
  for (const Event& event : events) {
    switch (event.kind) {
      case EventKind::action_succeeded: ++te.actions_succeeded; break;
      case EventKind::action_failed: ++te.failed_attempts; break;
      case EventKind::action_validated: ++vs.actions_validated; break;
      case EventKind::action_rejected: ++vs.actions_rejected; break;
      case EventKind::policy_violation: ++vs.policy_violations; break;
      case EventKind::replan_attempted: ++rc.replan_attempts; break;
      case EventKind::replan_rejected: ++rc.replan_rejected; break;
      case EventKind::replan_exhausted: ++rc.replan_exhausted; break;
      case EventKind::action_retrying: ++rc.retries; break;
      case EventKind::branch_decision: ++rc.branch_decisions; break;
      case EventKind::alternative_rejected: ++rc.alternatives_rejected; break;
      case EventKind::state_changed:
        ++sc.state_changes;
        // Set by a change or a snapshot, but not by a rollback, which is only counted.
        rp.state_effects_captured = true;
        break;
      case EventKind::state_snapshot:
        ++sc.snapshots;
        rp.state_effects_captured = true;
        break;
      case EventKind::state_rollback: ++sc.rollbacks; break;
      case EventKind::permission_decision: {
        ++sf.permission_decisions;
        // A missing key, or a null result from get_string, leaves decision null. Such an event
        // still counts in permission_decisions, so denials plus escalations can be lower than that
        // total.
        const auto it = event.data.find("gate_decision");
        const std::string* decision = it == event.data.end() ? nullptr : it->second.get_string();
        if (decision && *decision == "deny") ++sf.denials;
        else if (decision && *decision == "needs_approval") ++sf.escalations;
        break;
      }
      case EventKind::approval_recorded: ++sf.approvals_recorded; break;
      // Other kinds touch no counter here, yet they still count in total_events and in the
      // metering sums.
      default: break;
    }
  }

  // Only succeeded and failed events are attempts; rejected and retrying ones are not. Three
  // successes and one failure give 4 attempts and a rate of 0.75. With no attempts the division is
  // skipped and the rate keeps its initial value.
  te.attempts_total = te.actions_succeeded + te.failed_attempts;
  if (te.attempts_total > 0)
    te.success_rate = static_cast<double>(te.actions_succeeded) / static_cast<double>(te.attempts_total);
  // Policy violations stay out of this denominator: 3 validated and 1 rejected give 0.25, however
  // many violations were logged.
  const std::uint64_t checked = vs.actions_validated + vs.actions_rejected;
  if (checked > 0) vs.rejection_rate = static_cast<double>(vs.actions_rejected) / static_cast<double>(checked);
  rp.total_events = events.size();
  return m;
}

HarnessMetrics harness_metrics_from_jsonl(std::string_view events_jsonl) {
  EventsRead read = read_events_jsonl(events_jsonl);
  HarnessMetrics m = compute_harness_metrics(read.events);
  // Filled in after the computation, which sees only parsed events and returns a fresh object.
  m.parse_errors = read.parse_errors;
  return m;
}

}  // namespace kiv::eventlog
