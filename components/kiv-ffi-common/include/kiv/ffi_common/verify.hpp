// The plan verification bridges: static verification, optimisation, simulation, equivalence,
// the symbolic plan check, goal evaluation, Monte Carlo rollouts and proposal ranking, each from
// JSON texts to a JSON text (a truth value for `equivalent_json`) or a value error.
//
// Arguments are decoded in parameter order; the first failure is reported with the argument's
// label ("invalid proposal JSON: {}", "invalid state JSON: {}", ...) and nothing is analysed.
// Findings of the analyses are never errors. Pure functions: no state, no I/O, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ffi_common/result.hpp"

namespace kiv::ffi_common {

// The report of static verification. With a tool-schema text the schemas decide tool existence
// and parameter checks (the names are ignored); otherwise the names (when given, even empty).
BridgeResult verify_json(std::string_view proposal_json,
                         std::optional<std::string_view> initial_state_json,
                         std::optional<std::vector<std::string>> tool_names,
                         std::uint64_t max_actions,
                         std::optional<std::string_view> tool_schemas_json);
// The proposal without state dependencies on keys no action writes.
BridgeResult optimize_json(std::string_view proposal_json);
// The final state of a symbolic run.
BridgeResult simulate_json(std::string_view proposal_json,
                           std::optional<std::string_view> initial_state_json);
// Whether both proposals reach equal states from the built-in probe states.
Result<bool> equivalent_json(std::string_view proposal1_json, std::string_view proposal2_json);

BridgeResult check_plan_json(std::string_view request_json);
BridgeResult evaluate_goal_json(std::string_view request_json);
// Seeded rollouts; a run over the work limit is a value error with the limit's text.
BridgeResult simulate_monte_carlo_json(std::string_view proposal_json,
                                       std::optional<std::string_view> initial_state_json,
                                       std::optional<std::string_view> tool_success_rates_json,
                                       std::optional<std::string_view> goal_json,
                                       std::optional<std::string_view> config_json);

// Candidates ranked best first as a JSON array of ScoredProposal. A candidates text that is not
// an array of proposals fails with the reader's message alone.
BridgeResult rank_proposals_json(std::string_view candidates_json,
                                 std::optional<std::vector<std::string>> tools,
                                 std::optional<double> cost_weight);

}  // namespace kiv::ffi_common
