// The code-world-model bridges: transitions from event lines, scoring and gated simulation.
#include "kiv/ffi_common/cwm.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::ffi_common {
namespace cwm_test {

// A failed result is recorded without ending the test, and the empty string returned in its place
// then fails the caller's comparison too, since no caller expects empty text.
std::string ok(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : std::string();
}

// The data text is pasted in unquoted, so it must itself be JSON. A null action_id leaves the
// whole member out instead of writing null, which is how an event without an action is made.
std::string event(const char* action_id, const char* data, const char* kind = "state_changed") {
  std::string line = std::string(R"({"kind":")") + kind + R"(",)";
  if (action_id != nullptr) line += std::string(R"("action_id":")") + action_id + R"(",)";
  return line + R"("data":)" + data + R"(,"timestamp":"2026-01-01T00:00:00Z"})";
}

TEST(CwmBridges, TransitionsFromEvents) {
  // An empty log and one of nothing but white space both give an empty list, not an error.
  EXPECT_EQ(ok(cwm_transitions_from_events_json("", std::nullopt, std::nullopt)), "[]");
  EXPECT_EQ(ok(cwm_transitions_from_events_json(" \n\t\r\n", std::nullopt, std::nullopt)), "[]");
  // Six lines, of which three count: a1, the event without an id, and a3. The text that is not
  // JSON, the changes given as an array and the state_snapshot kind are passed over without
  // touching the state. The mixed line endings and the missing final newline are part of the test.
  const std::string log = event("a1", R"({"changes":{"x":1}})") + "\r\n" + "not json\n" +
                          event("a2", R"({"changes":[1]})") + "\n" + event("a2", R"({"changes":{"x":1}})", "state_snapshot") +
                          "\n" + event(nullptr, R"({"changes":{}})") + "\n" + event("a3", R"({"changes":{"y":null}})");
  // Each state_after becomes the next state_before, starting from z=0. The action is looked up by
  // id: a1 gives its mapped value, a3 is not in the map and becomes {"id":"a3"}, and no id gives
  // null. A change to null stores y as null; it does not remove the key.
  EXPECT_EQ(ok(cwm_transitions_from_events_json(log, R"({"z":0})", R"({"a1":{"tool":"t"}})")),
            R"([{"state_before":{"z":0},"action":{"tool":"t"},"state_after":{"x":1,"z":0}},)"
            R"({"state_before":{"x":1,"z":0},"action":null,"state_after":{"x":1,"z":0}},)"
            R"({"state_before":{"x":1,"z":0},"action":{"id":"a3"},"state_after":{"x":1,"y":null,"z":0}}])");

  // Both arguments are bad here, so the prefix shows that the initial state is checked before the
  // actions. "[1]" is valid JSON but not an object.
  const BridgeResult bad_state = cwm_transitions_from_events_json(log, "[1]", "[");
  ASSERT_FALSE(bad_state.ok());
  EXPECT_TRUE(bad_state.error().message.starts_with("invalid initial_state JSON: "));
  const BridgeResult bad_actions = cwm_transitions_from_events_json(log, std::nullopt, "[");
  ASSERT_FALSE(bad_actions.ok());
  EXPECT_TRUE(bad_actions.error().message.starts_with("invalid actions JSON: "));
}

TEST(CwmBridges, Score) {
  // With no transitions the accuracy is 0.0, not the result of dividing zero by zero.
  EXPECT_EQ(ok(cwm_score_json("[]", "[]")), R"({"total":0,"correct":0,"errored":0,"accuracy":0.0,"failures":[]})");
  // A transition may be a three-element array as well as an object with named members. An error
  // member that is not a string (42) is reported as the plain text "error", and both bad
  // predictions count as errored, not as correct.
  EXPECT_EQ(ok(cwm_score_json(R"([[{},null,{}],[{},null,{}]])", R"([{"error":42},7])")),
            R"({"total":2,"correct":0,"errored":2,"accuracy":0.0,"failures":[{"index":0,"action":null,"expected":{},"error":"error"},{"index":1,"action":null,"expected":{},"error":"prediction is not an object: 7"}]})");
  const BridgeResult mismatch = cwm_score_json(R"([[{},null,{}],[{},null,{}]])", "[{}]");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind, ErrorKind::value_error);
  EXPECT_EQ(mismatch.error().message, "transitions (2) and predictions (1) differ in length");
  // The predictions text is broken as well, yet the missing action is what gets reported:
  // transitions are read first.
  const BridgeResult first = cwm_score_json(R"([{"state_before":{},"state_after":{}}])", "{");
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().message.starts_with("invalid transitions JSON: missing field `action`"));
  const BridgeResult second = cwm_score_json("[]", "{}");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().message.starts_with("invalid predictions JSON: "));
}

TEST(CwmBridges, SimulateWithPredictions) {
  const std::string plan =
      R"({"id":"p","actions":[{"id":"a","type":"tool_call","expected_effects":{"x":"declared"}}]})";
  // Accuracy 1 against a threshold of 1 passes, so the bound is inclusive and the predicted "p"
  // replaces "declared".
  EXPECT_EQ(ok(simulate_with_predictions_json(plan, std::nullopt, R"({"a":{"effects":{"x":"p"},"accuracy":1}})", 1)),
            R"({"x":"p"})");
  // Accuracy 0.5 is below 0.9, so the declared effect is used, merged over the initial state,
  // whose y stays.
  EXPECT_EQ(ok(simulate_with_predictions_json(plan, R"({"y":2})", R"({"a":{"effects":{"x":"p"},"accuracy":0.5}})", 0.9)),
            R"({"x":"declared","y":2})");
  const BridgeResult both_bad = simulate_with_predictions_json(plan, "[]", "[]", 0.5);
  ASSERT_FALSE(both_bad.ok());
  EXPECT_TRUE(both_bad.error().message.starts_with("invalid initial_state JSON: "));
  const BridgeResult predictions = simulate_with_predictions_json(plan, std::nullopt, "[]", 0.5);
  ASSERT_FALSE(predictions.ok());
  EXPECT_TRUE(predictions.error().message.starts_with("invalid predictions JSON: "));
}

}  // namespace
}  // namespace kiv::ffi_common
