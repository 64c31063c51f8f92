// Code world models: scoring their predictions and simulating with them.
//
// A code world model predicts the state an action leaves behind.
// `score_world_model` measures its transition accuracy against recorded
// transitions (numbers compare by value at every depth, so 1 equals 1.0);
// `simulate_with_effect_oracle` simulates a proposal's final state, taking each
// action's effects from an oracle and falling back to the declared effects;
// `gated_prediction_effects` is the oracle that trusts a prediction only when
// its model's accuracy reaches a threshold.
//
// JSON (kiv::json::read / write): Transition {state_before, action,
// state_after}, GatedPrediction {effects, accuracy}, the maps of predictions
// by action id, and ScoreReport {total, correct, errored, accuracy, failures},
// a failure leaving out `predicted` or `error` when it has none.
//
// The functions are pure, keep nothing between calls and may run on any
// thread concurrently; an oracle is called on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/base/expected.hpp"
#include "kiv/base/outcome.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"
#include "kiv/verify/simulated_state.hpp"

namespace kiv::verify {

struct Transition {
  StateMap state_before;
  kiv::json::Value action;  // null is a value here
  StateMap state_after;

  bool operator==(const Transition&) const = default;
};

struct GatedPrediction {
  StateMap effects;
  double accuracy = 0.0;

  bool operator==(const GatedPrediction&) const = default;
};

// Action id to its gated prediction.
using PredictedEffects = std::map<std::string, GatedPrediction, std::less<>>;

// A model's prediction for one transition: a post-state, or the error text of
// a failed model run.
struct PredictionError {
  std::string text;
  bool operator==(const PredictionError&) const = default;
};
using Prediction = base::Expected<StateMap, PredictionError>;

struct ScoreFailure {
  std::uint64_t index = 0;
  kiv::json::Value action;
  StateMap expected;
  std::optional<StateMap> predicted;  // a wrong predicted state
  std::optional<std::string> error;   // an error prediction

  bool operator==(const ScoreFailure&) const = default;
};

struct ScoreReport {
  std::uint64_t total = 0;
  std::uint64_t correct = 0;
  std::uint64_t errored = 0;
  double accuracy = 0.0;  // correct / total; 0 without transitions
  std::vector<ScoreFailure> failures;

  bool operator==(const ScoreReport&) const = default;
};

KIV_JSON_DECLARE(Transition);
KIV_JSON_DECLARE(GatedPrediction);
KIV_JSON_DECLARE(ScoreFailure);
KIV_JSON_DECLARE(ScoreReport);

// Equality with numbers compared by value at every depth.
bool values_equal(const kiv::json::Value& a, const kiv::json::Value& b);

// Fails only when the two lists differ in length:
// "transitions ({}) and predictions ({}) differ in length".
base::Outcome<ScoreReport> score_world_model(const std::vector<Transition>& transitions,
                                             const std::vector<Prediction>& predictions);

// The prediction an element of a predictions array stands for: an object with
// an "error" member is an error (its text when a string, else "error"), any
// other object a predicted state, any other value the error
// "prediction is not an object: {}" with the value as compact JSON.
Prediction prediction_from_json(const kiv::json::Value& element);

// Called with each action and the current state; answers the action's
// effects, or none to fall back to the declared ones.
using EffectOracle = std::function<std::optional<StateMap>(const ir::Action&, const SimulatedState&)>;

// Actions in dependency-level order. A state_write's string "key" is set to
// its "value" (null when absent) in every case; then the oracle's effects are
// stored, or, without them, the action's declared effects applied.
// `initial_state`: nullptr starts empty.
StateMap simulate_with_effect_oracle(const ir::ActionProposal& proposal, const StateMap* initial_state,
                                     const EffectOracle& oracle);

// The oracle answering a copy of the action's predicted effects when its
// accuracy is at least `min_accuracy` (never for NaN). Holds a reference to
// `predictions`, which must outlive it.
EffectOracle gated_prediction_effects(const PredictedEffects& predictions, double min_accuracy);

}  // namespace kiv::verify
