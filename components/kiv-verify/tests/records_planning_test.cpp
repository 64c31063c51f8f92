// Evolution planning, cascade, context, retrieval and memory statistics records.
#include <gtest/gtest.h>

#include <limits>

#include "kiv/json/error.hpp"
#include "kiv/testing/record_cases.hpp"
#include "kiv/verify/records_cascade.hpp"
#include "kiv/verify/records_metrics.hpp"
#include "kiv/verify/records_planning.hpp"

namespace kiv::verify {
namespace records_planning_test {

using kiv::testing::expect_failures;
using kiv::testing::text_error;

// Expected budget for a policy array that stops after its first element: [0.5] reads as {0.5,
// kInf}, so a budget that is left out sets no finite limit.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The expected component states list pressure, evidence, min_evidence and cost in that order, so
// the harness case gives {3.0, 4, 1, 2.5} whatever the key order in the text. A component named
// alone gets zeros and a cost of 1.0. The unknown key note is skipped with its nested object, and
// a null policy reads like an absent one.
TEST(EvolutionRequestRecord, Reads) {
  struct Case {
    const char* in;
    EvolutionRequest request;
  };
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"components":[{"component":"skills"}]})", {{{EvolutionComponent::skills, {0.0, 0, 0, 1.0}}}, {}}},
      {R"({"components":[{"pressure":3,"note":{"a":1},"component":"harness","cost":2.5,"evidence":4,"min_evidence":1}]})",
       {{{EvolutionComponent::harness, {3.0, 4, 1, 2.5}}}, {}}},
      {R"({"policy":{"budget":5}})", {{}, EvolutionPolicy{0.2, 5.0}}},
      {R"({"components":[],"policy":null})", {}},
      {R"({"policy":[0.5]})", {{}, EvolutionPolicy{0.5, kInf}}},
      {R"([[],{}])", {{}, EvolutionPolicy{}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_evolution_request(c.in), c.request) << c.in;
}

// Null is taken for policy but refused for components and for cost. Variant names are
// case-sensitive, and an array is accepted for the request but not for a component. A count of -1
// is an invalid value while 2.5 is an invalid type, so the two messages differ.
TEST(EvolutionRequestRecord, Failures) {
  expect_failures<EvolutionRequest>({
      {R"({"components":[["memory"]]})", R"(invalid type: sequence, expected struct ComponentState)"},
      {R"({"components":[{"pressure":1}]})", "missing field `component`"},
      {R"({"components":[{"component":"Memory"}]})",
       "unknown variant `Memory`, expected one of `memory`, `skills`, `harness`, `context`, `tools`"},
      {R"({"components":[{"component":"memory","evidence":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"components":[{"component":"memory","evidence":2.5}]})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"components":[{"component":"memory","cost":null}]})", "invalid type: unit value, expected f64"},
      {R"({"components":[{"component":"memory","component":"tools"}]})", "duplicate field `component`", true},
      {R"({"components":[{"component":"memory","cost":1,"cost":2}]})", "duplicate field `cost`", true},
      {R"({"components":null})", "invalid type: unit value, expected a sequence"},
      {R"({} {})", "trailing characters", true},
  });
}

// Keyed and positional forms fill the same six members, and whatever is left out stays zero. In
// the keyed case dirty_regions takes the first slot and gain_value the last; a seventh array
// element has no slot and is refused.
TEST(MaintenanceInputRecord, ReadsAndRefuses) {
  EXPECT_EQ(read_maintenance_input("{}"), MaintenanceInput{});
  EXPECT_EQ(read_maintenance_input("[]"), MaintenanceInput{});
  EXPECT_EQ(read_maintenance_input(R"({"gain_value":2,"dirty_regions":3})"), (MaintenanceInput{3, 0, 0, 0, 0, 2.0}));
  EXPECT_EQ(read_maintenance_input("[1,2,0.5]"), (MaintenanceInput{1, 2, 0.5, 0, 0, 0}));
  expect_failures<MaintenanceInput>({
      {R"({"dirty_regions":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"[1,2,3,4,5,6,7]", "trailing characters", true},
  });
}

// No member has a default here: all three must be present in either form, so [0.9,10] fails on its
// length where a short MaintenanceInput array is accepted.
TEST(CascadePolicyRecord, Reads) {
  EXPECT_EQ(read_cascade_policy(R"({"confidence_target":0.9,"budget":10,"tiers":[]})"), (CascadePolicy{0.9, 10.0, {}}));
  EXPECT_EQ(read_cascade_policy(R"([0.9,10,[]])"), (CascadePolicy{0.9, 10.0, {}}));
  // Object and array tiers can be mixed in one list, and their order is kept. The second tier
  // costs 5 against a budget of 3, so reading does not weigh tier costs against the budget.
  EXPECT_EQ(read_cascade_policy(R"({"confidence_target":1,"budget":3,"tiers":[{"tier":"tool_verify","cost":2,"expected_confidence":0.8},["human_expert",5,0.99]]})"),
            (CascadePolicy{1.0, 3.0, {{CascadeTier::tool_verify, 2.0, 0.8}, {CascadeTier::human_expert, 5.0, 0.99}}}));
  expect_failures<CascadePolicy>({
      {R"({"confidence_target":0.9,"budget":10})", "missing field `tiers`"},
      {R"([0.9,10])", "invalid length 2, expected struct CascadePolicy with 3 elements"},
      {R"({"confidence_target":0.9,"budget":10,"tiers":[{"tier":"human","cost":1,"expected_confidence":1}]})",
       "unknown variant `human`, expected one of `self_reflect`, `tool_verify`, `human_expert`"},
      {R"({"confidence_target":0.9,"budget":10,"tiers":[{"tier":"self_reflect","cost":1}]})",
       "missing field `expected_confidence`"},
      {R"({"confidence_target":0.9,"budget":10,"tiers":[{"tier":"self_reflect","cost":"2","expected_confidence":1}]})",
       R"(invalid type: string "2", expected f64)"},
      {R"({"confidence_target":0.9,"budget":10,"tiers":null})", "invalid type: unit value, expected a sequence"},
  });
  EXPECT_EQ(text_error<TierSpec>(R"(["self_reflect",1])"), "invalid length 2, expected struct TierSpec with 3 elements");
}

// Id and kind must be given; the other members default to 0 or false. A kind may be a plain string
// or an object with the variant as its key and null as its value, as in the e2 entry.
TEST(ContextEpisodeRecord, ReadsListsWithDefaults) {
  const auto episodes = read_episode_list(
      R"([{"id":"e0","kind":"observation"},["e1","user_turn"],{"id":"e2","kind":{"constraint":null},"tokens":40,"persisted":true,"pinned":true,"recency":7}])");
  // Stops the test on a wrong size, because the lines below index the vector.
  ASSERT_EQ(episodes.size(), 3u);
  EXPECT_EQ(episodes[0], (ContextEpisode{"e0", EpisodeKind::observation, 0, false, false, 0}));
  EXPECT_EQ(episodes[1], (ContextEpisode{"e1", EpisodeKind::user_turn, 0, false, false, 0}));
  EXPECT_EQ(episodes[2], (ContextEpisode{"e2", EpisodeKind::constraint, 40, true, true, 7}));
  EXPECT_TRUE(read_episode_list("[]").empty());
  expect_failures<std::vector<ContextEpisode>>({
      {R"([{"id":"e","kind":"observation","pinned":1}])", "invalid type: integer `1`, expected a boolean"},
      {R"([{"id":"e","kind":"observation","tokens":10.5}])", "invalid type: floating point `10.5`, expected u64"},
      {R"({"id":"e","kind":"observation"})", "invalid type: map, expected a sequence"},
      {R"([["e"]])", "invalid length 1, expected struct ContextEpisode with 6 elements"},
      {R"(null)", "invalid type: unit value, expected a sequence"},
  });
}

// Id and relevance are required, the rest default to 0. The extra key score is ignored.
TEST(CandidateInputRecord, ReadsListsWithDefaults) {
  const auto candidates = read_candidate_list(R"([{"id":"a","relevance":1,"score":9},["b",0.5,3]])");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], (CandidateInput{"a", 1.0, 0, 0}));
  EXPECT_EQ(candidates[1], (CandidateInput{"b", 0.5, 3, 0}));
  // One bad entry fails the whole list: in the second case two good candidates come first, and the
  // read still ends in an error.
  expect_failures<std::vector<CandidateInput>>({
      {R"([{"id":"a"}])", "missing field `relevance`"},
      {R"([{"id":"a","relevance":1},{"id":"b","relevance":1},{"relevance":1}])", "missing field `id`"},
      {R"([["a"]])", "invalid length 1, expected struct CandidateInput with 4 elements"},
  });
}

// A missing count reads as 0, yet the writer puts out all nine counts, zeros included. An array
// fills them in the order of the written text, so [10] sets total_facts and a tenth element is too
// many.
TEST(MemoryStatsRecord, EveryCountDefaultsToZero) {
  MemoryStats ten;
  ten.total_facts = 10;
  EXPECT_EQ(read_memory_stats(R"({"total_facts":10,"extra":[1]})"), ten);
  EXPECT_EQ(read_memory_stats("{}"), MemoryStats{});
  EXPECT_EQ(read_memory_stats("[10]"), ten);
  EXPECT_EQ(kiv::json::write(ten),
            R"({"total_facts":10,"structured_facts":0,"total_edges":0,"total_retrievals":0,"helpful_retrievals":0,)"
            R"("conflicts_resolved":0,"outstanding_outdated":0,"facts_created":0,"facts_superseded":0})");
  // Leaving a count out yields zero, but an explicit null is refused, both for a count and for the
  // whole record.
  expect_failures<MemoryStats>({
      {"null", "invalid type: unit value, expected struct MemoryStats"},
      {R"({"total_edges":null})", "invalid type: unit value, expected u64"},
      {R"({"total_edges":-2})", "invalid value: integer `-2`, expected u64"},
      {"[0,0,0,0,0,0,0,0,0,0]", "trailing characters", true},
  });
}

}  // namespace
}  // namespace kiv::verify
