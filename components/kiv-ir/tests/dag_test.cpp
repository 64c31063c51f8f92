/*
 * Tests `infer_key_dependencies` and `build_action_dag`, which compute their results separately
 * from the same actions. Small builder functions make the actions, and a table pins the exact sets
 * and levels for each rule. A random test then compares the levels with a slower reference built
 * from the full dependency sets, and two long chains of writes cover larger plans.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kiv/ir/dag.hpp"

namespace kiv::ir {
namespace dag_test {

using kiv::json::Value;

Action tool_call() { return Action{.type = ActionType::tool_call}; }

// The key is a `Value`, not a string, so that the table can also build writes whose key is a
// number, null or an object.
Action state_write(Value key) {
  Action a{.type = ActionType::state_write};
  a.parameters["key"] = std::move(key);
  a.parameters["value"] = 1;
  return a;
}

// The key goes into `parameters` and not into `state_dependencies`, so by itself it orders
// nothing.
Action state_read(std::string key) {
  Action a{.type = ActionType::state_read};
  a.parameters["key"] = std::move(key);
  return a;
}

// Replaces any dependencies the action already has.
Action depends_on(Action a, std::vector<std::string> keys) {
  a.state_dependencies = std::move(keys);
  return a;
}

// The key alone matters to the code under test; the value `true` is a filler.
Action effects(Action a, std::vector<std::string> keys) {
  for (auto& k : keys) a.expected_effects[k] = true;
  return a;
}

using Sets = DependencySets;
using Levels = ActionLevels;

// `sets[i]` holds the indices that action i depends on, and `levels[k]` the indices of the actions
// in level k. Both are in ascending order, and the comparison is exact.
struct DagCase {
  const char* name;
  std::vector<Action> actions;
  Sets sets;
  Levels levels;
};

// In the "last writer" case, action 2 is recorded as the writer of x for the whole plan. Action 1
// reads x, but 2 is not below 1, so it gets no dependency, not even on action 0. Action 2 still
// follows action 0 as a second write of the same key.
TEST(ActionDag, LevelsAndDependencySets) {
  // In the last case, action 3 needs a from action 0 (level 0) and b from action 2, the later of
  // its two writers. Action 2 is on level 1 because it follows action 1, so action 3 lands on
  // level 2. Action 4 touches no key and stays on level 0.
  const std::vector<DagCase> cases = {
      {"empty", {}, {}, {}},
      {"one action", {tool_call()}, {{}}, {{0}}},
      {"no state keys", {tool_call(), tool_call(), state_read("x"), tool_call()}, {{}, {}, {}, {}}, {{0, 1, 2, 3}}},
      {"writes of one key keep their order",
       {state_write("x"), state_write("x"), state_write("x")},
       {{}, {0}, {0, 1}},
       {{0}, {1}, {2}}},
      {"writer after the reader gives no dependency",
       {depends_on(tool_call(), {"x"}), state_write("x")},
       {{}, {}},
       {{0, 1}}},
      {"last writer of the whole plan decides",
       {state_write("x"), depends_on(tool_call(), {"x"}), state_write("x")},
       {{}, {}, {0}},
       {{0, 1}, {2}}},
      {"expected effects make a writer",
       {effects(tool_call(), {"x"}), depends_on(tool_call(), {"x"})},
       {{}, {0}},
       {{0}, {1}}},
      {"tool calls with the same effect are not ordered",
       {effects(tool_call(), {"x"}), effects(tool_call(), {"x"})},
       {{}, {}},
       {{0, 1}}},
      {"state_read key creates no dependency", {state_write("x"), state_read("x")}, {{}, {}}, {{0, 1}}},
      {"state_read that lists the key depends on the write",
       {state_write("x"), depends_on(state_read("x"), {"x"})},
       {{}, {0}},
       {{0}, {1}}},
      {"non-string keys are ignored",
       {state_write(5), state_write(5), state_write(nullptr), state_write(Value::object({{"a", 1}})),
        depends_on(tool_call(), {"5"}), Action{.type = ActionType::state_write}},
       {{}, {}, {}, {}, {}, {}},
       {{0, 1, 2, 3, 4, 5}}},
      {"a key listed twice gives one dependency",
       {state_write("x"), depends_on(tool_call(), {"x", "x"})},
       {{}, {0}},
       {{0}, {1}}},
      {"unwritten dependency is no error", {depends_on(tool_call(), {"nobody"})}, {{}}, {{0}}},
      {"own written key is no dependency",
       {depends_on(effects(tool_call(), {"x"}), {"x"})},
       {{}},
       {{0}}},
      {"level follows the highest dependency",
       {state_write("a"), state_write("b"), state_write("b"), depends_on(tool_call(), {"a", "b"}), tool_call()},
       {{}, {}, {1}, {0, 2}, {}},
       {{0, 1, 4}, {2}, {3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(infer_key_dependencies(c.actions), c.sets);
    EXPECT_EQ(build_action_dag(c.actions), c.levels);
  }
}

TEST(ActionDag, LongChainOfWritesIsOneActionPerLevel) {
  std::vector<Action> actions(300, state_write("k"));
  const Levels levels = build_action_dag(actions);
  // A fatal check, since the loop and the comparisons below rely on the size.
  ASSERT_EQ(levels.size(), 300u);
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i], std::vector<std::size_t>{i});
  // The last write lists all 299 before it, so the full sets grow quadratically: 300 writes give
  // 44,850 entries.
  EXPECT_EQ(infer_key_dependencies(actions)[299].size(), 299u);
}


// The levels as they were first computed: from the full dependency sets, every earlier write of
// a key counted. Kept as the reference the faster computation must match.
Levels reference_levels(const std::vector<Action>& actions) {
  if (actions.empty()) return {};
  const Sets sets = infer_key_dependencies(actions);
  std::vector<std::size_t> level_of(actions.size(), 0);
  std::size_t level_count = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    std::size_t level = 0;
    // Dependencies have lower indices, so their levels are already final here. The sets {}, {0},
    // {0, 1} give the levels 0, 1, 2.
    for (std::size_t dep : sets[i]) level = std::max(level, level_of[dep] + 1);
    level_of[i] = level;
    level_count = std::max(level_count, level + 1);
  }
  Levels levels(level_count);
  for (std::size_t i = 0; i < actions.size(); ++i) levels[level_of[i]].push_back(i);
  return levels;
}

TEST(ActionDag, LevelsMatchTheFullDependencySetsOnRandomPlans) {
  // The seed is fixed and the C++ standard defines the generator's sequence, so a failing plan
  // number can be reproduced.
  std::mt19937 random(20261217);
  // Few keys for up to 39 actions make repeated writes and reads of one key common, which is where
  // the two computations could differ.
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  auto pick_key = [&] { return keys[random() % keys.size()]; };
  for (int plan = 0; plan < 500; ++plan) {
    std::vector<Action> actions;
    const std::size_t size = random() % 40;
    for (std::size_t i = 0; i < size; ++i) {
      Action action;
      switch (random() % 5) {
        case 0:
        case 1:
          action = state_write(pick_key());
          break;
        case 2:
          action = state_read(pick_key());
          break;
        case 3:
          action = effects(tool_call(), {pick_key()});
          break;
        default:
          action = tool_call();
          break;
      }
      if (random() % 2 == 0) action.state_dependencies = {pick_key()};
      // May repeat the key chosen above, which also covers duplicate dependencies.
      if (random() % 4 == 0) action.state_dependencies.push_back(pick_key());
      actions.push_back(std::move(action));
    }
    SCOPED_TRACE(plan);
    ASSERT_EQ(build_action_dag(actions), reference_levels(actions));
  }
}

// The full sets for this plan would hold about 50 million indices, so only `build_action_dag` is
// run. The reader of k follows the last write, action 9,999 on level 9,999, and so takes level
// 10,000. The final tool call has no keys and joins action 0 on level 0.
TEST(ActionDag, TenThousandWritesOfOneKeyAreOneChain) {
  std::vector<Action> actions(10'000, state_write("k"));
  actions.push_back(depends_on(tool_call(), {"k"}));
  actions.push_back(tool_call());
  const Levels levels = build_action_dag(actions);
  ASSERT_EQ(levels.size(), 10'001u);
  EXPECT_EQ(levels[0], (std::vector<std::size_t>{0, 10'001}));
  for (std::size_t i = 1; i < 10'000; ++i) ASSERT_EQ(levels[i], std::vector<std::size_t>{i});
  EXPECT_EQ(levels[10'000], std::vector<std::size_t>{10'000});
}

}  // namespace
}  // namespace kiv::ir
