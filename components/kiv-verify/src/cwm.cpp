/*
 * Scores predicted states against recorded ones, and lets predictions replace an action's built-in
 * effects in a simulated run. score_world_model pairs transitions with predictions by position and
 * compares each pair by the rules of values_equal. simulate_with_effect_oracle walks the action
 * DAG level by level over one shared state, asking an oracle for each action's effects and falling
 * back to apply_action_effects when it has none. gated_prediction_effects builds such an oracle
 * from predictions that carry an accuracy.
 */
#include "kiv/verify/cwm.hpp"

#include <utility>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"
#include "kiv/ir/dag.hpp"
#include "kiv/json/record.hpp"

namespace kiv::verify {

using kiv::json::Value;

KIV_JSON_DEFINE(Transition, "Transition", field("state_before", &Transition::state_before),
                field("action", &Transition::action), field("state_after", &Transition::state_after));

KIV_JSON_DEFINE(GatedPrediction, "GatedPrediction", field("effects", &GatedPrediction::effects),
                field("accuracy", &GatedPrediction::accuracy));

// score_world_model fills exactly one of `predicted` and `error`: the state when it was wrong, the
// message when there was none.
KIV_JSON_DEFINE(ScoreFailure, "ScoreFailure", field("index", &ScoreFailure::index),
                field("action", &ScoreFailure::action), field("expected", &ScoreFailure::expected),
                field("predicted", &ScoreFailure::predicted).or_default().skip_if_none(),
                field("error", &ScoreFailure::error).or_default().skip_if_none());

KIV_JSON_DEFINE(ScoreReport, "ScoreReport", field("total", &ScoreReport::total),
                field("correct", &ScoreReport::correct), field("errored", &ScoreReport::errored),
                field("accuracy", &ScoreReport::accuracy), field("failures", &ScoreReport::failures));

namespace {

// With equal sizes, finding each key of `a` in `b` proves the key sets equal, so `b` needs no scan
// of its own. This and values_equal call each other to compare nested objects.
bool states_equal(const StateMap& a, const StateMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const auto it = b.find(key);
    if (it == b.end() || !values_equal(value, it->second)) return false;
  }
  return true;
}

}  // namespace

// Numbers compare as doubles at any depth, so [1, {"x": 2}] equals [1.0, {"x": 2.0}]. A number
// never equals a value of another kind, and array order matters.
bool values_equal(const Value& a, const Value& b) {
  if (a.is_number()) return b.is_number() && a.as_f64() == b.as_f64();
  if (const kiv::json::Array* left = a.get_array()) {
    const kiv::json::Array* right = b.get_array();
    if (right == nullptr || right->size() != left->size()) return false;
    for (std::size_t i = 0; i < left->size(); ++i) {
      if (!values_equal((*left)[i], (*right)[i])) return false;
    }
    return true;
  }
  if (const kiv::json::Object* left = a.get_object()) {
    const kiv::json::Object* right = b.get_object();
    return right != nullptr && states_equal(*left, *right);
  }
  return a == b;
}

Prediction prediction_from_json(const Value& element) {
  if (const kiv::json::Object* object = element.get_object()) {
    const auto error = object->find("error");
    // The key "error" is reserved: an object holding it is a failed prediction, whatever else it
    // contains. A message that is not a string becomes the plain text "error".
    if (error == object->end()) return *object;
    const std::string* text = error->second.get_string();
    return PredictionError{text ? *text : std::string("error")};
  }
  return PredictionError{"prediction is not an object: " + base::utf8::excerpt(kiv::json::to_string(element))};
}

base::Outcome<ScoreReport> score_world_model(const std::vector<Transition>& transitions,
                                             const std::vector<Prediction>& predictions) {
  if (transitions.size() != predictions.size()) {
    return base::Outcome<ScoreReport>::failure(fmt::format("transitions ({}) and predictions ({}) differ in length",
                                                           transitions.size(), predictions.size()));
  }
  ScoreReport report;
  report.total = transitions.size();
  for (std::size_t k = 0; k < transitions.size(); ++k) {
    const Transition& transition = transitions[k];
    // A failed prediction counts in `errored` and is also listed in `failures`, so `correct` plus
    // the number of failures equals `total`.
    if (!predictions[k]) {
      ++report.errored;
      report.failures.push_back(
          ScoreFailure{k, transition.action, transition.state_after, std::nullopt, predictions[k].error().text});
      continue;
    }
    const StateMap& predicted = predictions[k].value();
    if (states_equal(predicted, transition.state_after)) {
      ++report.correct;
    } else {
      report.failures.push_back(ScoreFailure{k, transition.action, transition.state_after, predicted, std::nullopt});
    }
  }
  // Errored predictions stay in the denominator: 2 correct, 1 wrong and 1 errored out of 4 give
  // 0.5. The test for zero avoids 0/0, which would be NaN.
  report.accuracy =
      report.total == 0 ? 0.0 : static_cast<double>(report.correct) / static_cast<double>(report.total);
  return base::Outcome<ScoreReport>::success(std::move(report));
}

StateMap simulate_with_effect_oracle(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                     const EffectOracle& oracle) {
  SimulatedState state = initial_state ? SimulatedState(*initial_state) : SimulatedState();
  for (const std::vector<std::size_t>& level : ir::build_action_dag(proposal.actions)) {
    for (const std::size_t index : level) {
      const ir::Action& action = proposal.actions[index];
      // The oracle sees the state before this action's own write, but with the effects of all
      // actions handled earlier, those of the same level included.
      std::optional<StateMap> effects = oracle(action, state);
      // The declared write goes in before the oracle's effects, so a predicted value for the same
      // key replaces it. Without a "value" parameter the key gets a default Value.
      if (action.type == ir::ActionType::state_write) {
        const auto key = action.parameters.find("key");
        if (key != action.parameters.end() && key->second.is_string()) {
          const auto value = action.parameters.find("value");
          state.set_value(*key->second.get_string(), value == action.parameters.end() ? Value() : value->second);
        }
      }
      // An empty map is still an answer: it means no further effects and suppresses the built-in
      // ones. Only nullopt leads to the fallback.
      if (effects) {
        for (auto& [key, value] : *effects) state.set_value(key, std::move(value));
      } else {
        apply_action_effects(action, state);
      }
    }
  }
  return std::move(state).take_values();
}

// The returned oracle holds `predictions` by reference, so the map must outlive it; the threshold
// is copied.
EffectOracle gated_prediction_effects(const PredictedEffects& predictions, double min_accuracy) {
  return [&predictions, min_accuracy](const ir::Action& action, const SimulatedState&) -> std::optional<StateMap> {
    const auto it = predictions.find(action.id);
    // The threshold is inclusive. Writing the test as a negated >= also turns away a NaN accuracy,
    // which a plain < would let through.
    if (it == predictions.end() || !(it->second.accuracy >= min_accuracy)) return std::nullopt;
    return it->second.effects;
  };
}

}  // namespace kiv::verify
