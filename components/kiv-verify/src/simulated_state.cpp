/*
 * Models plan state as stored values plus a separate set of keys marked as set at runtime, and
 * applies an action's writes to it. Marking a key records just its name, without a value.
 */
#include "kiv/verify/simulated_state.hpp"

namespace kiv::verify {

using kiv::json::Value;

std::optional<Value> SimulatedState::get(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SimulatedState::contains(std::string_view key) const { return values_.find(key) != values_.end(); }

bool SimulatedState::is_set_at_runtime(std::string_view key) const {
  return !runtime_set_.empty() && runtime_set_.find(key) != runtime_set_.end();
}

void SimulatedState::set_value(std::string key, Value value) {
  // A stored value replaces the runtime mark. The lookup needs key, so it must come before the
  // move below.
  if (!runtime_set_.empty()) {
    if (const auto it = runtime_set_.find(key); it != runtime_set_.end()) runtime_set_.erase(it);
  }
  values_.insert_or_assign(std::move(key), std::move(value));
}

void SimulatedState::mark_set_at_runtime(std::string key) {
  runtime_set_.insert(std::move(key));
}

void apply_action_effects(const ir::Action& action, SimulatedState& state) {
  if (action.type == ir::ActionType::state_write && !action.parameters.empty()) {
    if (const auto key = action.parameters.find("key"); key != action.parameters.end()) {
      if (const std::string* name = key->second.get_string()) {
        const auto value = action.parameters.find("value");
        state.set_value(*name, value == action.parameters.end() ? Value() : value->second);
      }
    }
  }
  // Expected effects are applied last, so they win over the state_write's own value for the same
  // key.
  for (const auto& [key, value] : action.expected_effects) state.set_value(key, value);
}

}  // namespace kiv::verify
