// The state over which plans are simulated, and the one rule by which an
// action changes it.
//
// A SimulatedState holds a map of state key to JSON value and a set of keys
// whose value only exists at runtime (the simulation holds no value for them).
// It answers the three StateView queries: get (a copy of the stored value, none
// for a key that is only set at runtime), contains (the key has a stored value)
// and is_pending_write (the key is set at runtime), so precondition evaluation
// reads it like the live store.
//
// The state is a plain value owned by the operation that runs the simulation;
// one state is not synchronised, distinct states may be used from different
// threads. `apply_action_effects` is pure apart from the state it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kiv/ir/plan.hpp"
#include "kiv/ir/state_view.hpp"
#include "kiv/json/value.hpp"

namespace kiv::verify {

// A map of state key to JSON value, in ascending byte order of the keys.
using StateMap = kiv::json::Object;
// A map of state key to its current version in the shared state.
using VersionsMap = std::map<std::string, std::uint64_t, std::less<>>;

class SimulatedState final : public ir::StateView {
 public:
  // No values and no runtime-set keys.
  SimulatedState() = default;
  // The values are a copy of `initial`; no key is set at runtime.
  explicit SimulatedState(StateMap initial) : values_(std::move(initial)) {}

  std::optional<kiv::json::Value> get(std::string_view key) const override;
  bool contains(std::string_view key) const override;
  // True when the key's value is only known at runtime.
  bool is_pending_write(std::string_view key) const override { return is_set_at_runtime(key); }
  bool is_set_at_runtime(std::string_view key) const;

  // Stores `value` under `key`, replacing any earlier value, and clears the
  // key's runtime mark.
  void set_value(std::string key, kiv::json::Value value);
  // Marks `key` as set at runtime; a stored value, if any, stays.
  void mark_set_at_runtime(std::string key);

  const StateMap& values() const noexcept { return values_; }
  StateMap take_values() && { return std::move(values_); }
  const std::set<std::string, std::less<>>& runtime_set_keys() const noexcept { return runtime_set_; }

 private:
  StateMap values_;
  std::set<std::string, std::less<>> runtime_set_;
};

// Applies one action's effects:
// 1. a state_write whose parameters hold "key" as a JSON string stores a copy
//    of its "value" parameter (null when there is none) under that key; any
//    other "key" kind skips this step;
// 2. every entry of `expected_effects`, for any action type, is stored next,
//    so an expected effect on the written key wins.
// No action reads or deletes state here.
void apply_action_effects(const ir::Action& action, SimulatedState& state);

}  // namespace kiv::verify
