/*
 * Exposes the plan verifier, simulator, goal evaluator and proposal ranking as functions from JSON
 * text to JSON text, except that the equivalence check yields a bool. Each function decodes its
 * arguments in order and returns at the first failure, so the computation starts only with fully
 * decoded input. Nothing is kept between calls. Optional arguments reach the verifier as pointers,
 * where null stands for an argument that was not given.
 */
#include "kiv/ffi_common/verify.hpp"

#include <utility>

#include "kiv/engine/execution/ranking.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/tool_schema.hpp"
#include "kiv/verify/goal.hpp"
#include "kiv/verify/montecarlo.hpp"
#include "kiv/verify/plan_check.hpp"
#include "kiv/verify/static_verify.hpp"

namespace kiv::ffi_common {
namespace {

// The pointer leads into the optional itself, so the optional must outlive the call that receives
// it; the callers here pass named locals.
template <class T>
const T* ptr(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

}  // namespace

// Tool schemas take precedence: when they are given, tool_names is not looked at. With neither
// given, the registry check runs with a null name set.
BridgeResult verify_json(std::string_view proposal_json,
                         std::optional<std::string_view> initial_state_json,
                         std::optional<std::vector<std::string>> tool_names,
                         std::uint64_t max_actions,
                         std::optional<std::string_view> tool_schemas_json) {
  auto proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  auto state = decode_optional<verify::StateMap>(initial_state_json, "state");
  // Two layers are in play: !state asks whether decoding failed, *state is the optional inside,
  // and that is empty when the argument was absent.
  if (!state) return std::move(state).error();
  auto schemas = decode_optional<std::vector<ir::ToolSchema>>(tool_schemas_json, "tool schemas");
  if (!schemas) return std::move(schemas).error();

  verify::VerificationResult result;
  if (*schemas) {
    result = verify::verify_with_schemas(*proposal, ptr(*state),
                                         verify::schemas_by_name(std::move(**schemas)),
                                         max_actions);
  } else {
    // Kept apart from an empty set on purpose: an absent list leaves names empty and passes null,
    // while a list of no names passes a set with nothing in it.
    std::optional<verify::ToolNames> names;
    if (tool_names) names.emplace(tool_names->begin(), tool_names->end());
    result = verify::verify_with_registry(*proposal, ptr(*state), ptr(names), max_actions);
  }
  return write_json(result);
}

BridgeResult optimize_json(std::string_view proposal_json) {
  auto proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  return write_json(verify::optimize(*proposal));
}

BridgeResult simulate_json(std::string_view proposal_json,
                           std::optional<std::string_view> initial_state_json) {
  auto proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  auto state = decode_optional<verify::StateMap>(initial_state_json, "state");
  if (!state) return std::move(state).error();
  return write_json(verify::simulate(*proposal, ptr(*state)));
}

// The labels proposal1 and proposal2 let a decoding error tell which of the two texts was bad.
Result<bool> equivalent_json(std::string_view proposal1_json, std::string_view proposal2_json) {
  auto first = decode<ir::ActionProposal>(proposal1_json, "proposal1");
  if (!first) return std::move(first).error();
  auto second = decode<ir::ActionProposal>(proposal2_json, "proposal2");
  if (!second) return std::move(second).error();
  return verify::equivalent(*first, *second);
}

BridgeResult check_plan_json(std::string_view request_json) {
  auto request = decode<verify::PlanCheckRequest>(request_json, "request");
  if (!request) return std::move(request).error();
  return write_json(verify::check_plan(*request));
}

// Condition and inputs arrive in one request document, so a fault in either is reported under the
// single label "request".
BridgeResult evaluate_goal_json(std::string_view request_json) {
  auto request = decode<verify::GoalEvalRequest>(request_json, "request");
  if (!request) return std::move(request).error();
  return write_json(verify::evaluate_goal_verdict(request->condition, request->inputs));
}

BridgeResult simulate_monte_carlo_json(std::string_view proposal_json,
                                       std::optional<std::string_view> initial_state_json,
                                       std::optional<std::string_view> tool_success_rates_json,
                                       std::optional<std::string_view> goal_json,
                                       std::optional<std::string_view> config_json) {
  auto proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  auto state = decode_optional<verify::StateMap>(initial_state_json, "state");
  if (!state) return std::move(state).error();
  auto rates = decode_optional<verify::ToolSuccessRates>(tool_success_rates_json,
                                                         "tool success rates");
  if (!rates) return std::move(rates).error();
  auto goal = decode_optional<verify::GoalCondition>(goal_json, "goal");
  if (!goal) return std::move(goal).error();
  // A missing configuration, like each missing member, takes the defaults.
  auto config = config_json ? decode<verify::MonteCarloConfig>(*config_json, "monte carlo config")
                            : Result<verify::MonteCarloConfig>(verify::MonteCarloConfig{});
  if (!config) return std::move(config).error();
  // Asked before the simulation starts, since the work depends on both the number of actions and
  // the configuration. A refusal becomes a value error, as it concerns the caller's numbers.
  if (auto refusal = verify::monte_carlo_limit_error(proposal->actions.size(), *config)) {
    return value_error(std::move(*refusal));
  }
  // A named local, so that the conditional below has two lvalues of one type and binds to the
  // decoded rates without copying them.
  const verify::ToolSuccessRates no_rates;
  return write_json(verify::simulate_monte_carlo(*proposal, ptr(*state),
                                                 *rates ? **rates : no_rates, ptr(*goal),
                                                 *config));
}

// Only the cost weight can be set from outside; the other scoring settings keep the defaults of
// ScoringConfig. An absent tool list is passed as null, not as an empty set.
BridgeResult rank_proposals_json(std::string_view candidates_json,
                                 std::optional<std::vector<std::string>> tools,
                                 std::optional<double> cost_weight) {
  auto candidates = decode<std::vector<ir::ActionProposal>>(candidates_json);
  if (!candidates) return std::move(candidates).error();
  std::optional<engine::ToolNameSet> names;
  if (tools) names.emplace(tools->begin(), tools->end());
  engine::ScoringConfig config;
  // Tests for presence, not for truth of the number, so a weight of 0.0 is honoured and replaces
  // the default.
  if (cost_weight) config.cost_weight = *cost_weight;
  const auto ranked = engine::rank_candidates(config, *candidates, nullptr, ptr(names), nullptr);
  return write_json(ranked);
}

}  // namespace kiv::ffi_common
