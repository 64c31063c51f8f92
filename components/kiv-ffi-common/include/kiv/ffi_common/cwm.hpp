// The code-world-model bridges: transitions rebuilt from an event log, scoring of a model's
// predicted post-states against them, and simulation with gated per-action predictions.
//
// JSON arguments are decoded in the order of each function's parameters below; the first failure
// is a value error "invalid {label} JSON: {}" and nothing runs. Results are compact JSON texts
// (state objects with their members in ascending byte order). Pure functions: no state, no I/O,
// any thread.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/ffi_common/result.hpp"

namespace kiv::ffi_common {

// Labels "initial_state", "actions" (an object of action id to the action's JSON). Event lines
// that are blank or do not read as events are skipped; every "state_changed" event whose data
// holds a "changes" object becomes one transition, its changes folded over the running state.
// The transition's action is the actions map's entry for the event's action id, else {"id": id},
// or null without an action id.
BridgeResult cwm_transitions_from_events_json(std::string_view events_jsonl,
                                              std::optional<std::string_view> initial_state_json,
                                              std::optional<std::string_view> actions_json);

// Labels "transitions", "predictions" (an array of any values). A length mismatch is a value
// error with the scoring's text.
BridgeResult cwm_score_json(std::string_view transitions_json, std::string_view predictions_json);

// Labels "proposal", "initial_state", "predictions" (action id to {effects, accuracy}).
BridgeResult simulate_with_predictions_json(std::string_view proposal_json,
                                            std::optional<std::string_view> initial_state_json,
                                            std::string_view predictions_json, double min_accuracy);

}  // namespace kiv::ffi_common
