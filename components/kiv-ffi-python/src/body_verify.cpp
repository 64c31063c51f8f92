// The plan verification functions: thin bodies over the verification bridges. They run on the
// calling thread with the interpreter lock held.
#include <utility>

#include "bodies.hpp"
#include "kiv/ffi_common/verify.hpp"

namespace kiv::ffi_python::body {

namespace {
// The same value as the constant of this name in body_support.hpp; a change to one needs the same
// change in the other to keep a single default.
constexpr std::uint64_t kDefaultMaxActions = 30;
}  // namespace

Output verify(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
              OptionalTexts<"tool_names"> tool_names, OptionalU64<"max_actions"> max_actions,
              OptionalText<"tool_schemas_json"> tool_schemas_json) {
  // Without max_actions the bridge gets 30; a given 0 is passed on as 0, since value_or replaces
  // only an absent value. The tool names are moved out, the texts are only read.
  return unwrap(ffi_common::verify_json(*proposal_json, *initial_state_json, std::move(*tool_names),
                                        max_actions->value_or(kDefaultMaxActions), *tool_schemas_json));
}

Output simulate(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json) {
  // A missing initial state reaches the bridge as an absent optional; this body puts no default in
  // its place.
  return unwrap(ffi_common::simulate_json(*proposal_json, *initial_state_json));
}

Output simulate_monte_carlo(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
                            OptionalText<"tool_success_rates_json"> tool_success_rates_json,
                            OptionalText<"goal_json"> goal_json, OptionalText<"config_json"> config_json) {
  // Four optional texts in a row share one type, so a swapped pair would compile; keep state,
  // success rates, goal, config in this order.
  return unwrap(ffi_common::simulate_monte_carlo_json(*proposal_json, *initial_state_json, *tool_success_rates_json,
                                                      *goal_json, *config_json));
}

Output optimize(Text<"proposal_json"> proposal_json) { return unwrap(ffi_common::optimize_json(*proposal_json)); }

Output equivalent(Text<"p1_json"> p1_json, Text<"p2_json"> p2_json) {
  return unwrap(ffi_common::equivalent_json(*p1_json, *p2_json));
}

Output check_plan(Text<"request_json"> request_json) { return unwrap(ffi_common::check_plan_json(*request_json)); }

Output evaluate_goal(Text<"request_json"> request_json) {
  return unwrap(ffi_common::evaluate_goal_json(*request_json));
}

Output rank_proposals(Text<"candidates_json"> candidates_json, OptionalTexts<"tools"> tools,
                      OptionalF64<"cost_weight"> cost_weight) {
  // No default weight is chosen here: an absent cost_weight goes on as absent, unlike max_actions
  // in verify.
  return unwrap(ffi_common::rank_proposals_json(*candidates_json, std::move(*tools), *cost_weight));
}

}  // namespace kiv::ffi_python::body
