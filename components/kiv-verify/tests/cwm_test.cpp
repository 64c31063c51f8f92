/*
 * Checks the scoring of a world model's predictions against recorded transitions, and the
 * simulation of a plan in which predicted effects may replace declared ones. Scoring pairs the two
 * lists by index and reports counts, accuracy and the failures. The simulation uses a prediction
 * only if its accuracy reaches a minimum, and otherwise falls back to the effects the action
 * declares. Both parts take their input as JSON, and the last test covers the refusals of those
 * records.
 */
#include "kiv/verify/cwm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"
#include "test_plans.hpp"

namespace kiv::verify {
namespace cwm_test {

using kiv::json::parse;
using kiv::testing::expect_failures;

// Folds both outcomes into one string, the report as JSON or the error text after "error: ", so
// that one table column can hold either. The predictions argument must be a JSON array.
std::string score(const char* transitions, const char* predictions) {
  std::vector<Prediction> list;
  const kiv::json::Value elements = parse(predictions);
  // Elements are converted one at a time because a malformed prediction is a scoring result, not a
  // reading failure: prediction_from_json turns the bare 42 into an errored entry, and the rest of
  // the list is still scored.
  for (const kiv::json::Value& element : *elements.get_array()) list.push_back(prediction_from_json(element));
  const auto outcome = score_world_model(kiv::json::read<std::vector<Transition>>(transitions), list);
  return outcome ? kiv::json::write(outcome.value()) : "error: " + outcome.error();
}

TEST(WorldModelScore, Cases) {
  struct Case {
    const char* name;
    const char* transitions;
    const char* predictions;
    const char* report;
  };
  // An empty run has accuracy 0.0 rather than a division by zero. Errored predictions stay in the
  // total: of the last case's four, three are errored and one is correct, so accuracy is 1/4 =
  // 0.25. A non-string error member gets the generic text "error", and members beside an error are
  // ignored.
  const std::vector<Case> cases = {
      {"nothing to score", "[]", "[]", R"({"total":0,"correct":0,"errored":0,"accuracy":0.0,"failures":[]})"},
      {"length mismatch", R"([[{},null,{}],[{},null,{}]])", "[{}]",
       "error: transitions (2) and predictions (1) differ in length"},
      {"numbers by value at every depth", R"([[{},null,{"n":1}],[{},null,{"n":[1,{"m":2}]}]])",
       R"([{"n":1.0},{"n":[1.0,{"m":2.0}]}])",
       R"({"total":2,"correct":2,"errored":0,"accuracy":1.0,"failures":[]})"},
      {"an extra key is wrong", R"([[{},{"tool":"x"},{"n":1}]])", R"([{"n":1,"m":2}])",
       R"({"total":1,"correct":0,"errored":0,"accuracy":0.0,"failures":[{"index":0,"action":{"tool":"x"},"expected":{"n":1},"predicted":{"m":2,"n":1}}]})"},
      {"errors of every shape", R"([[{},1,{}],[{},2,{}],[{},3,{}],[{},4,{}]])",
       R"([{"error":"model crashed","other":1},{"error":42},42,{}])",
       R"({"total":4,"correct":1,"errored":3,"accuracy":0.25,"failures":[{"index":0,"action":1,"expected":{},"error":"model crashed"},{"index":1,"action":2,"expected":{},"error":"error"},{"index":2,"action":3,"expected":{},"error":"prediction is not an object: 42"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(score(c.transitions, c.predictions), c.report) << c.name;
}

TEST(WorldModelScore, ValuesEqual) {
  // Numbers match by value whatever their spelling, but a number does not match a string with the
  // same digits. Arrays need equal length and objects the same keys.
  EXPECT_TRUE(values_equal(parse("3"), parse("3.0")));
  EXPECT_FALSE(values_equal(parse("3"), parse("\"3\"")));
  EXPECT_FALSE(values_equal(parse("[1]"), parse("[1,2]")));
  EXPECT_FALSE(values_equal(parse(R"({"a":1})"), parse(R"({"b":1})")));
  EXPECT_TRUE(values_equal(parse("null"), parse("null")));
}

TEST(PredictiveSimulation, GatedPredictions) {
  // Three sources of effects: a declares x, w writes k as 1, and n has no value, so it writes null
  // to v.
  const ir::ActionProposal proposal = test::plan(R"([
    {"id":"a","type":"tool_call","expected_effects":{"x":"declared"}},
    {"id":"w","type":"state_write","parameters":{"key":"k","value":1}},
    {"id":"n","type":"state_write","parameters":{"key":"v"}}])");
  struct Case {
    const char* name;
    const char* predictions;
    double min_accuracy;
    const char* state;
  };
  // The limit is inclusive: 0.9 passes at 0.9, while 0.89 leaves x as declared. A NaN limit lets
  // nothing through, as comparisons with NaN are false. In the last case w first writes k as 1 and
  // its predicted effect then replaces that with 2; a has no prediction there and keeps its
  // declared effect.
  const std::vector<Case> cases = {
      {"at the threshold", R"({"a":{"effects":{"x":"predicted"},"accuracy":0.9}})", 0.9,
       R"({"k":1,"v":null,"x":"predicted"})"},
      {"below it", R"({"a":[{"x":"predicted"},0.89]})", 0.9, R"({"k":1,"v":null,"x":"declared"})"},
      {"NaN never passes", R"({"a":{"effects":{"x":"predicted"},"accuracy":0.95}})", std::nan(""),
       R"({"k":1,"v":null,"x":"declared"})"},
      {"predicted effects land after the written key", R"({"w":{"effects":{"k":2},"accuracy":1}})", 0.5,
       R"({"k":2,"v":null,"x":"declared"})"},
  };
  for (const Case& c : cases) {
    const auto predictions = kiv::json::read<PredictedEffects>(c.predictions);
    const StateMap initial = test::state(R"({"keep":true})");
    StateMap expected = test::state(c.state);
    // The initial state holds a key that no action touches, so each expected state must still
    // contain it; adding it here keeps it out of the table.
    expected["keep"] = true;
    EXPECT_EQ(simulate_with_effect_oracle(proposal, &initial, gated_prediction_effects(predictions, c.min_accuracy)),
              expected)
        << c.name;
  }
}

TEST(WorldModelRecords, Refusals) {
  // A null action is a legal value, as the scoring cases use it, but the member itself must be
  // present.
  expect_failures<std::vector<Transition>>({
      {R"([{"state_before":{},"state_after":{}}])", "missing field `action`"},
      {R"([[{},null]])", "invalid length 2, expected struct Transition with 3 elements"},
      {R"([{"state_before":[],"action":null,"state_after":{}}])", "invalid type: sequence, expected a map"},
  });
  expect_failures<PredictedEffects>({
      {"[]", "invalid type: sequence, expected a map"},
      {R"({"a":{"accuracy":1}})", "missing field `effects`"},
      {R"({"a":{"effects":{},"accuracy":"high"}})", "invalid type: string \"high\", expected f64"},
  });
  // In a map a repeated key is accepted and the last value replaces the earlier one, so the lists
  // are not joined. Record members differ: a repeated field is an error there.
  const auto keys = kiv::json::read<std::map<std::string, std::vector<std::string>, std::less<>>>(
      R"({"a":["k"],"a":["m"]})");
  EXPECT_EQ(keys.at("a"), std::vector<std::string>{"m"});
}

}  // namespace
}  // namespace kiv::verify
