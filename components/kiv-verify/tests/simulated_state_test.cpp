/*
 * Applies single actions to a simulated state and compares the whole result, then follows one key
 * from being marked as set at runtime to holding a concrete value. The first part fixes which
 * write wins; the second fixes what lookups and preconditions answer while the value is unknown.
 */
#include "kiv/verify/simulated_state.hpp"

#include <gtest/gtest.h>

#include "kiv/ir/precondition.hpp"
#include "test_plans.hpp"

namespace kiv::verify {
namespace simulated_state_test {

using kiv::json::Value;

ir::Action action(const char* json) { return kiv::json::read<ir::Action>(json); }

// The written value goes in first and the expected effects after it, so k written as 1 with an
// effect of 2 ends at 2. The key keep shows that other entries survive.
TEST(SimulatedState, EffectRule) {
  struct Case {
    const char* name;
    const char* action;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"state_write without a value stores null", R"({"type":"state_write","parameters":{"key":"k"}})",
       R"({"k":null,"keep":0})"},
      {"state_write with a value", R"({"type":"state_write","parameters":{"key":"k","value":[1]}})",
       R"({"k":[1],"keep":0})"},
      {"a non-string key stores nothing but effects still apply",
       R"({"type":"state_write","parameters":{"key":5,"value":1},"expected_effects":{"e":2}})",
       R"({"e":2,"keep":0})"},
      {"an expected effect on the written key wins",
       R"({"type":"state_write","parameters":{"key":"k","value":1},"expected_effects":{"k":2}})",
       R"({"k":2,"keep":0})"},
      {"a tool call's expected effects are stored", R"({"type":"tool_call","tool":"t","expected_effects":{"t":"x"}})",
       R"({"keep":0,"t":"x"})"},
      {"a state_read with a key changes nothing", R"({"type":"state_read","parameters":{"key":"keep","value":9}})",
       R"({"keep":0})"},
      {"an assertion overwrites only through its effects", R"({"type":"assertion","expected_effects":{"keep":1}})",
       R"({"keep":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so no write leaks into the next one.
    SimulatedState state(test::state(R"({"keep":0})"));
    apply_action_effects(action(c.action), state);
    EXPECT_EQ(kiv::json::to_value(state.values()), kiv::json::parse(c.after));
  }
}

TEST(SimulatedState, RuntimeSetKeys) {
  SimulatedState state;
  state.mark_set_at_runtime("r");
  // The mark alone gives the key no value: get and contains answer as for an absent key, while
  // is_set_at_runtime tells the two apart.
  EXPECT_EQ(state.get("r"), std::nullopt);
  EXPECT_FALSE(state.contains("r"));
  EXPECT_TRUE(state.is_set_at_runtime("r"));
  // A runtime-set key satisfies "exists" and comparisons without a value.
  EXPECT_EQ(ir::evaluate_precondition(ir::Precondition{.key = "r", .op = "exists"}, state), std::nullopt);
  EXPECT_EQ(ir::evaluate_precondition(ir::Precondition{.key = "r", .op = "gt", .value = 3}, state), std::nullopt);

  // Storing a concrete value also clears the runtime mark, so a key is not both at once.
  state.set_value("r", Value(1));
  EXPECT_TRUE(state.contains("r"));
  EXPECT_FALSE(state.is_set_at_runtime("r"));
  EXPECT_EQ(state.get("r"), Value(1));
}

}  // namespace
}  // namespace kiv::verify
