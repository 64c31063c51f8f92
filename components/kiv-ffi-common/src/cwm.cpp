#include "kiv/ffi_common/cwm.hpp"

#include <utility>
#include <vector>

#include "kiv/eventlog/event.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/verify/cwm.hpp"

namespace kiv::ffi_common {

using kiv::json::Value;

namespace {

// The action of a transition: its entry in the actions map, else {"id": id}.
Value action_value(const std::string& id, const std::optional<kiv::json::Object>& actions) {
  if (actions) {
    if (const auto it = actions->find(id); it != actions->end()) return it->second;
  }
  return Value(kiv::json::Object{{"id", Value(id)}});
}

}  // namespace

BridgeResult cwm_transitions_from_events_json(std::string_view events_jsonl,
                                              std::optional<std::string_view> initial_state_json,
                                              std::optional<std::string_view> actions_json) {
  auto initial = decode_optional<verify::StateMap>(initial_state_json, "initial_state");
  if (!initial) return std::move(initial).error();
  auto actions = decode_optional<kiv::json::Object>(actions_json, "actions");
  if (!actions) return std::move(actions).error();

  verify::StateMap state = initial->value_or(verify::StateMap{});
  std::vector<verify::Transition> transitions;
  for (const eventlog::Event& event : eventlog::read_events_jsonl(events_jsonl).events) {
    if (event.kind != eventlog::EventKind::state_changed) continue;
    const auto changes = event.data.find("changes");
    if (changes == event.data.end() || !changes->second.is_object()) continue;
    verify::Transition transition;
    transition.state_before = state;
    for (const auto& [key, value] : *changes->second.get_object()) state.insert_or_assign(key, value);
    transition.state_after = state;
    if (event.action_id) transition.action = action_value(*event.action_id, *actions);
    transitions.push_back(std::move(transition));
  }
  return write_json(transitions);
}

BridgeResult cwm_score_json(std::string_view transitions_json, std::string_view predictions_json) {
  auto transitions = decode<std::vector<verify::Transition>>(transitions_json, "transitions");
  if (!transitions) return std::move(transitions).error();
  auto elements = decode<std::vector<Value>>(predictions_json, "predictions");
  if (!elements) return std::move(elements).error();
  std::vector<verify::Prediction> predictions;
  predictions.reserve(elements->size());
  for (const Value& element : *elements) predictions.push_back(verify::prediction_from_json(element));
  auto report = verify::score_world_model(*transitions, predictions);
  if (!report) return value_error(std::move(report).error());
  return write_json(report.value());
}

BridgeResult simulate_with_predictions_json(std::string_view proposal_json,
                                            std::optional<std::string_view> initial_state_json,
                                            std::string_view predictions_json, double min_accuracy) {
  auto proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  auto initial = decode_optional<verify::StateMap>(initial_state_json, "initial_state");
  if (!initial) return std::move(initial).error();
  auto predictions = decode<verify::PredictedEffects>(predictions_json, "predictions");
  if (!predictions) return std::move(predictions).error();
  const verify::StateMap* start = *initial ? &**initial : nullptr;
  return write_json(verify::simulate_with_effect_oracle(
      *proposal, start, verify::gated_prediction_effects(*predictions, min_accuracy)));
}

}  // namespace kiv::ffi_common
