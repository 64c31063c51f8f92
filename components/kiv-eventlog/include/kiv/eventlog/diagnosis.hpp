// kiv::eventlog harness intervention diagnosis — recurring failures in an event-log tail,
// turned into typed fixes for the agent harness.
//
// Six signals are tallied per target: actions rejected before execution, failed actions,
// retried actions, exhausted replanning per proposal, completions that could not be grounded,
// and assistant loops that ended truncated, stalled or at their turn cap. A tally that reaches
// the threshold (min_occurrences, at least 1) becomes one `HarnessIntervention`; the list is
// ordered by evidence count (highest first), then by target (byte order), ties keeping the
// category order.
//
// The report's JSON (kiv::json::write) is {"interventions":[{"layer","target","trigger",
// "intervention","evidence_count"}...],"parse_errors":N}, compact, UTF-8 unescaped.
//
// Pure functions of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::eventlog {

enum class InterventionLayer : std::uint8_t {
  environment_contract,
  action_realization,
  trajectory_regulation,
  procedural_skill,
};

struct HarnessIntervention {
  std::string target;
  std::string trigger;
  std::string intervention;
  std::uint64_t evidence_count = 0;
  InterventionLayer layer = InterventionLayer::environment_contract;

  friend bool operator==(const HarnessIntervention&, const HarnessIntervention&) = default;
};

struct AdaptationReport {
  std::vector<HarnessIntervention> interventions;
  std::uint64_t parse_errors = 0;
};

KIV_JSON_DECLARE(InterventionLayer);
KIV_JSON_DECLARE(HarnessIntervention);
KIV_JSON_DECLARE(AdaptationReport);

// Reads the tail with read_events_jsonl, diagnoses the events and reports the unreadable lines.
AdaptationReport diagnose_interventions_jsonl(std::string_view events_jsonl, std::uint64_t min_occurrences);

// Diagnoses events given in log order; parse_errors is 0.
AdaptationReport diagnose_interventions(const std::vector<Event>& events, std::uint64_t min_occurrences);

// The string values of the data keys "error", "message", "reason" and
// "trajectory_persist_error", in that order, joined with "; "; empty when there is none.
std::string event_error_text(const Event& event);

}  // namespace kiv::eventlog
