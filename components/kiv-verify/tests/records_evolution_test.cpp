// Harness evolution records and the promotion decision.
#include <gtest/gtest.h>

#include <utility>

#include "kiv/json/error.hpp"
#include "kiv/testing/record_cases.hpp"
#include "kiv/verify/records_evolution.hpp"

namespace kiv::verify {
namespace records_evolution_test {

using kiv::testing::expect_failures;
using kiv::testing::expect_round_trips;

// The component names in the order the reader lists them, shared as the tail of its
// unknown-variant message. Renaming, adding or reordering a component changes this text.
constexpr const char* kNine =
    "one of `tool_schema`, `retrieval_policy`, `planning_config`, `retry_config`, `context_budget`, "
    "`workflow_topology`, `permission_rule`, `validator`, `prompt`";

// Each round-trip pair holds the input and the text expected after reading and writing it. The
// output has a fixed member order, drops the unknown "x", and leaves out a prompt overlay that is
// absent or null.
TEST(HarnessConfigRecord, RoundTripsAndFailures) {
  expect_round_trips<HarnessConfig>({
      {R"({"max_retries":3,"retry_backoff_ms":250,"planning_max_replans":2})",
       R"({"max_retries":3,"retry_backoff_ms":250,"planning_max_replans":2})"},
      {R"({"prompt_overlay":"be brief","planning_max_replans":0,"retry_backoff_ms":0,"max_retries":0,"x":[]})",
       R"({"max_retries":0,"retry_backoff_ms":0,"planning_max_replans":0,"prompt_overlay":"be brief"})"},
      {R"([3,250,2])", R"({"max_retries":3,"retry_backoff_ms":250,"planning_max_replans":2})"},
      {R"([3,250,2,null])", R"({"max_retries":3,"retry_backoff_ms":250,"planning_max_replans":2})"},
  });
  // Only the overlay is optional. An array of three numbers is therefore complete, while one of
  // two is refused with its length, and an object that lacks a number is refused by member name.
  expect_failures<HarnessConfig>({
      {R"({"max_retries":-1,"retry_backoff_ms":0,"planning_max_replans":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"max_retries":4294967296,"retry_backoff_ms":0,"planning_max_replans":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"([3,250])", "invalid length 2, expected struct HarnessConfig with 4 elements"},
      {R"({"max_retries":1,"retry_backoff_ms":0})", "missing field `planning_max_replans`"},
  });
}

// Reads a record inside a record, each of which may come as an object or as an array, and expects
// objects in the output whichever form was read.
TEST(HarnessMutationRecord, RoundTripsWithContractAndPatch) {
  const char* contract =
      R"({"component":"retry_config","target_failure":"f","predicted_improvement":"p","invariants":["a","b"],)"
      R"("falsifying_eval":"e","rollback":"r"})";
  // Named strings hold the texts that several rows share. The strings built inside the list below
  // live until the end of the whole call expression, so their character pointers stay valid while
  // the rows are checked.
  const std::string with_patch = std::string(R"({"id":"mut-1","contract":)") + contract +
                                 R"(,"rationale":"why","patch":{"retry_backoff_ms":500}})";
  // An absent patch and a null patch mean the same and are both written as null. An empty patch
  // object is a different value and stays {}.
  const std::string no_patch = std::string(R"({"id":"mut-1","contract":)") + contract + R"(,"rationale":"why","patch":null})";
  expect_round_trips<HarnessMutation>({
      {with_patch.c_str(), with_patch.c_str()},
      {(std::string(R"({"rationale":"why","patch":null,"id":"mut-1","contract":)") + contract + "}").c_str(),
       no_patch.c_str()},
      {(std::string(R"(["mut-1",)") + contract + R"(,"why"])").c_str(), no_patch.c_str()},
      {(std::string(R"({"id":"mut-1","rationale":"why","patch":{},"contract":)") + contract + "}").c_str(),
       (std::string(R"({"id":"mut-1","contract":)") + contract + R"(,"rationale":"why","patch":{}})").c_str()},
      // The contract in its array form, the component as a one-member object.
      {R"({"id":"m","rationale":"w","contract":[{"prompt":null},"f","p",[],"e","r"],"patch":[1,null,null,"o"]})",
       R"({"id":"m","contract":{"component":"prompt","target_failure":"f","predicted_improvement":"p","invariants":[],)"
       R"("falsifying_eval":"e","rollback":"r"},"rationale":"w","patch":{"max_retries":1,"prompt_overlay":"o"}})"},
  });
  // Component names are matched exactly, including case, so "Prompt" is refused although "prompt"
  // is valid. All six contract members are required; an empty invariants list is fine, a missing
  // rollback is not.
  expect_failures<ChangeContract>({
      {R"({"component":"prompt","target_failure":"f","predicted_improvement":"p","invariants":[],"falsifying_eval":"e"})",
       "missing field `rollback`"},
      {R"({"component":"Prompt","target_failure":"f","predicted_improvement":"p","invariants":[],"falsifying_eval":"e","rollback":"r"})",
       std::string("unknown variant `Prompt`, expected ").append(kNine).c_str()},
      {R"(["prompt","f"])", "invalid length 2, expected struct ChangeContract with 6 elements"},
  });
  expect_failures<HarnessMutation>({
      {R"(["m"])", "invalid length 1, expected struct HarnessMutation with 4 elements"},
      {R"({"id":"m","rationale":"w"})", "missing field `contract`"},
  });
}

// A patch member that is absent or null is left out when written, so a patch shows just the
// settings it changes. Zero members is valid too: both {} and [] become {}.
TEST(HarnessConfigPatchRecord, WritesOnlyWhatItSets) {
  expect_round_trips<HarnessConfigPatch>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"retry_backoff_ms":9})", R"({"retry_backoff_ms":9})"},
      {R"({"prompt_overlay":null,"max_retries":2})", R"({"max_retries":2})"},
  });
}

// Passing no text at all gives the defaults, but the JSON text null is an error. The two must not
// be treated alike.
TEST(EvolutionConfigRecord, DefaultsAndStrictNumbers) {
  const EvolutionConfig defaults;
  EXPECT_EQ(read_evolution_config(std::nullopt), defaults);
  EXPECT_EQ(read_evolution_config("{}"), defaults);
  EXPECT_EQ(read_evolution_config("[]"), defaults);
  // Starts from the defaults and changes one member, so the comparison also proves that the
  // members not named in the input kept their default values.
  EvolutionConfig first = defaults;
  first.high_retry_ratio = 0.6;
  // The first array position is the high retry ratio, so moving that member within the record
  // would change what this input means.
  EXPECT_EQ(read_evolution_config("[0.6]"), first);
  EvolutionConfig tokens = defaults;
  tokens.high_tokens_per_success = 7.0;
  // A member of floating-point type accepts an integer, but not the other way round: 2.0 is
  // refused below for a count.
  EXPECT_EQ(read_evolution_config(R"({"high_tokens_per_success":7})"), tokens);
  expect_failures<EvolutionConfig>({
      {"null", "invalid type: unit value, expected struct EvolutionConfig"},
      {R"({"min_failures_for_validator":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"low_success_rate":null})", "invalid type: unit value, expected f64"},
  });
}

// The decision selects the variant, yet it may come after the reason, so the reader has to keep
// the other members until it knows the decision. In the array form the decision must come first.
// Unknown members such as "score" are dropped.
TEST(PromotionDecisionRecord, ReadsEitherMemberOrderAndWritesDecisionFirst) {
  expect_round_trips<PromotionDecision>({
      {R"({"reason":"ok","decision":"promote"})", R"({"decision":"promote","reason":"ok"})"},
      {R"({"decision":"needs_approval","score":0.9,"reason":"safety"})", R"({"decision":"needs_approval","reason":"safety"})"},
      {R"(["reject","worse"])", R"({"decision":"reject","reason":"worse"})"},
  });
  // Goes from value to text and back, checking that the variant itself survives as well as its
  // reason.
  EXPECT_EQ(read_promotion_decision(write_promotion_decision(Reject{"r"})), PromotionDecision(Reject{"r"}));
}

// Failures come in two stages: first the decision is looked up and matched, then the members of
// the chosen variant are read. The first list covers the first stage. Here the one-member object
// form of a name is refused, although a contract's component accepts it.
TEST(PromotionDecisionRecord, Failures) {
  expect_failures<PromotionDecision>({
      {R"({"reason":"x"})", "missing field `decision`"},
      {R"({"decision":"Promote","reason":"x"})",
       "unknown variant `Promote`, expected one of `promote`, `needs_approval`, `reject`"},
      {R"({"decision":{"promote":null},"reason":"x"})", "invalid type: map, expected variant identifier"},
      {R"({"decision":"promote","decision":"reject","reason":"x"})", "duplicate field `decision`", true},
      {"[]", "missing field `decision`"},
      {R"("promote")", R"(invalid type: string "promote", expected internally tagged enum PromotionDecision)"},
      {"null", "invalid type: unit value, expected internally tagged enum PromotionDecision"},
  });
  // Errors in the variant's own members, found once the tag is known, carry the JSON core's
  // message without a position at the top level.
  const std::pair<const char*, const char*> member_failures[] = {
      {R"({"decision":"needs_approval"})", "missing field `reason`"},
      {R"({"decision":"promote","reason":"x","reason":"y"})", "duplicate field `reason`"},
      {R"(["promote"])", "invalid length 0, expected struct variant PromotionDecision::Promote with 1 element"},
      {R"(["needs_approval"])", "invalid length 0, expected struct variant PromotionDecision::NeedsApproval with 1 element"},
      {R"(["reject","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  // The decision is taken off before the rest is counted, so ["promote"] reports length 0 and
  // ["reject","a","b"] reports length 2, where exactly one element is expected.
  for (const auto& [text, message] : member_failures) {
    try {
      (void)read_promotion_decision(text);
      // Reached only when the read does not throw. It records the failure and lets the loop go on
      // to the remaining inputs.
      ADD_FAILURE() << "read " << text;
    } catch (const kiv::json::Error& e) {
      // Compares the whole message, so a position added to it would fail the test.
      EXPECT_EQ(e.message(), message) << text;
    }
  }
}

// Display names are separate from the names used in JSON: retry_config is shown as "RetryConfig",
// which the reader would not accept back.
TEST(HarnessComponentNames, DisplayAndSafety) {
  EXPECT_EQ(harness_component_display(HarnessComponent::retry_config), "RetryConfig");
  EXPECT_EQ(harness_component_display(HarnessComponent::prompt), "Prompt");
  EXPECT_FALSE(is_safety_affecting(HarnessComponent::context_budget));
  EXPECT_TRUE(is_safety_affecting(HarnessComponent::workflow_topology));
  // Prompt changes count as safety affecting, like topology changes, whereas a context budget
  // change does not.
  EXPECT_TRUE(is_safety_affecting(HarnessComponent::prompt));
}

}  // namespace
}  // namespace kiv::verify
