#pragma once
// The bodies of the module's entries, grouped by family in body_*.cpp. A body's
// parameter list is its Python signature (binding.hpp).
#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python::body {

Output execute(Text<"proposal_json"> proposal_json, Texts<"tool_names"> tool_names, Object<"tool_fn"> tool_fn);
Output protocol_version();

// Plan verification (body_verify.cpp).
Output verify(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
              OptionalTexts<"tool_names"> tool_names, OptionalU64<"max_actions"> max_actions,
              OptionalText<"tool_schemas_json"> tool_schemas_json);
Output simulate(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json);
Output simulate_monte_carlo(Text<"proposal_json"> proposal_json, OptionalText<"initial_state_json"> initial_state_json,
                            OptionalText<"tool_success_rates_json"> tool_success_rates_json,
                            OptionalText<"goal_json"> goal_json, OptionalText<"config_json"> config_json);
Output optimize(Text<"proposal_json"> proposal_json);
Output equivalent(Text<"p1_json"> p1_json, Text<"p2_json"> p2_json);
Output check_plan(Text<"request_json"> request_json);
Output evaluate_goal(Text<"request_json"> request_json);
Output rank_proposals(Text<"candidates_json"> candidates_json, OptionalTexts<"tools"> tools,
                      OptionalF64<"cost_weight"> cost_weight);

}  // namespace kiv::ffi_python::body
