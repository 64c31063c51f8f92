/*
 * Runs the plan checker on JSON requests and compares the complete JSON reports, so member order,
 * defect order and explanation wording are all fixed by the expected text. The checker walks the
 * steps in order over a set of facts, records each unmet precondition, applies the step's effects
 * regardless, and finally tests the goal facts. A second test covers how requests and steps are
 * read, including the short array forms and the error messages.
 */
#include "kiv/verify/plan_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/testing/record_cases.hpp"

namespace kiv::verify {
namespace plan_check_test {

using kiv::testing::expect_failures;

// Goes from text to text through the reader, the checker and the writer, so a table row can fail
// because of any of the three.
std::string check(const char* request) {
  return kiv::json::write(check_plan(kiv::json::read<PlanCheckRequest>(request)));
}

// A step takes effect in a fixed order: test preconditions, delete, then add. That is why a step
// cannot satisfy its own precondition, and why a fact it both deletes and adds holds afterwards.
TEST(PlanCheck, Table) {
  struct Case {
    const char* name;
    const char* request;
    const char* report;
  };
  // Trace of the "door" row: the initial set is {door}, step a deletes it and also the absent
  // "never", which is no defect, so step b finds nothing and is reported. Defects are not merged,
  // so a fact listed twice is reported twice. A goal names a fact, not a step, so the goal "s"
  // fails although a step with that id ran.
  const std::vector<Case> cases = {
      {"empty request", "{}", R"({"valid":true,"defects":[],"final_state":[]})"},
      {"initial facts given twice appear once, sorted", R"({"initial":["b","a","c","a"]})",
       R"({"valid":true,"defects":[],"final_state":["a","b","c"]})"},
      {"a fact added only by a later step; the later step still applies",
       R"({"steps":[{"id":"s1","preconditions":["x"]},{"id":"s2","add_effects":["x"]}]})",
       R"({"valid":false,"defects":[{"kind":"unmet_precondition","step":"s1","fact":"x",)"
       R"("explanation":"step 's1' requires 'x', which is not established by the preceding steps"}],)"
       R"("final_state":["x"]})"},
      {"a deleted fact breaks the next step",
       R"({"initial":["door"],"steps":[{"id":"a","del_effects":["door","never"]},{"id":"b","preconditions":["door"]}]})",
       R"({"valid":false,"defects":[{"kind":"unmet_precondition","step":"b","fact":"door",)"
       R"("explanation":"step 'b' requires 'door', which is not established by the preceding steps"}],)"
       R"("final_state":[]})"},
      {"preconditions are tested before the step's own effects",
       R"({"steps":[{"id":"s","preconditions":["x"],"add_effects":["x"]}]})",
       R"({"valid":false,"defects":[{"kind":"unmet_precondition","step":"s","fact":"x",)"
       R"("explanation":"step 's' requires 'x', which is not established by the preceding steps"}],)"
       R"("final_state":["x"]})"},
      {"a fact both deleted and added holds afterwards",
       R"({"initial":["f"],"steps":[{"id":"s","add_effects":["f"],"del_effects":["f"]}],"goal":["f"]})",
       R"({"valid":true,"defects":[],"final_state":["f"]})"},
      {"a missing precondition listed twice gives two defects; steps in order, then goals",
       R"({"steps":[["s",["p","p"]]],"goal":["g","g","s"]})",
       R"({"valid":false,"defects":[)"
       R"({"kind":"unmet_precondition","step":"s","fact":"p","explanation":"step 's' requires 'p', which is not established by the preceding steps"},)"
       R"({"kind":"unmet_precondition","step":"s","fact":"p","explanation":"step 's' requires 'p', which is not established by the preceding steps"},)"
       R"({"kind":"goal_not_achieved","fact":"g","explanation":"goal fact 'g' does not hold after the plan finishes"},)"
       R"({"kind":"goal_not_achieved","fact":"g","explanation":"goal fact 'g' does not hold after the plan finishes"},)"
       R"({"kind":"goal_not_achieved","fact":"s","explanation":"goal fact 's' does not hold after the plan finishes"}],)"
       R"("final_state":[]})"},
      {"a goal that holds initially and is never deleted", R"({"initial":["g"],"steps":[{"id":"s"}],"goal":["g"]})",
       R"({"valid":true,"defects":[],"final_state":["g"]})"},
      {"facts compare byte by byte", R"({"initial":["Fact"],"goal":["fact"," Fact"]})",
       R"({"valid":false,"defects":[)"
       R"({"kind":"goal_not_achieved","fact":"fact","explanation":"goal fact 'fact' does not hold after the plan finishes"},)"
       R"({"kind":"goal_not_achieved","fact":" Fact","explanation":"goal fact ' Fact' does not hold after the plan finishes"}],)"
       R"("final_state":["Fact"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.request), c.report);
    // The report reads back.
    EXPECT_EQ(kiv::json::write(kiv::json::read<PlanCheckReport>(c.report)), c.report);
  }
}

TEST(PlanCheckRecords, Reading) {
  EXPECT_EQ(kiv::json::read<PlanCheckRequest>("{}"), PlanCheckRequest{});
  EXPECT_EQ(kiv::json::read<PlanCheckRequest>("[]"), PlanCheckRequest{});
  // The array form follows member order: id, preconditions, added facts, deleted facts. Trailing
  // lists may be left out and become empty, but the id may not, so an empty array is refused
  // below.
  EXPECT_EQ(kiv::json::read<PlanStep>(R"(["s1", ["a"], ["b"]])"), (PlanStep{"s1", {"a"}, {"b"}, {}}));
  // An unknown member is skipped without an error, so the misspelt name leaves the step with no
  // added facts.
  EXPECT_EQ(kiv::json::read<PlanCheckRequest>(R"({"steps":[{"id":"s","addeffects":["x"]}]})").steps[0].add_effects,
            std::vector<std::string>{});
  // Being optional does not make a member nullable: "goal" may be absent but not null. The checks
  // reach into nested steps, where a missing id or a fact that is not a string fails the whole
  // request.
  expect_failures<PlanCheckRequest>({
      {R"({"steps":[{"preconditions":["a"]}]})", "missing field `id`"},
      {R"({"steps":[[]]})", "invalid length 0, expected struct PlanStep with 4 elements"},
      {R"({"steps":{}})", "invalid type: map, expected a sequence"},
      {R"({"steps":[{"id":"s","preconditions":[1]}]})", "invalid type: integer `1`, expected a string"},
      {R"({"goal":null})", "invalid type: unit value, expected a sequence"},
      {"null", "invalid type: unit value, expected struct PlanCheckRequest"},
      {"{} x", "trailing characters", true},
      {"", "EOF while parsing a value", true},
      {R"({"initial":[],"initial":[]})", "duplicate field `initial`", true},
  });
}

}  // namespace
}  // namespace kiv::verify
