// Dependency levels of a plan's actions.
//
// Dependencies come only from state keys:
// - an action that lists a key in `state_dependencies` depends on the last
//   action of the whole plan that writes the key (a "state_write" whose string
//   "key" parameter names it, or any action listing it in `expected_effects`),
//   provided that writer comes before it;
// - a "state_write" with a string "key" parameter depends on every earlier
//   "state_write" of the same key.
// Actions are identified by their position in the list (from 0), never by id.
//
// Both functions are pure and keep no state; call them from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "kiv/ir/plan.hpp"

namespace kiv::ir {

// One dependency set per action, in action order. Each set lists action
// indices in ascending order without duplicates, all lower than the owner's.
using DependencySets = std::vector<std::vector<std::size_t>>;

// Levels in execution order; each level lists action indices in ascending
// order and every action index appears in exactly one level.
using ActionLevels = std::vector<std::vector<std::size_t>>;

DependencySets infer_key_dependencies(std::span<const Action> actions);

// An action lands in the level after the highest level of its dependencies,
// or in the first level when it has none. No actions give no levels.
ActionLevels build_action_dag(std::span<const Action> actions);

}  // namespace kiv::ir
