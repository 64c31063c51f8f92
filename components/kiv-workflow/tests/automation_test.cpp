// The automation spec (defaults, null dedup_ttl_secs, the array form, refusals) and the workflow
// built from it, with and without delivery.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/testing/record_cases.hpp"
#include "kiv/workflow/automation.hpp"

namespace kiv::workflow {
namespace automation_test {

using testing::kPatternStep;
using testing::kProposal;

// Splices `extra` in just before the closing brace, so a non-empty `extra` must start with a
// comma. The base text holds the five members that have no default: id, name, poll, dedup_store
// and worker. Repeating one of them in `extra` makes a duplicate member.
std::string spec(const std::string& extra = "") {
  return R"({"id":"news","name":"News","poll":)" + kProposal + R"(,"dedup_store":"seen","worker":)" + kPatternStep +
         extra + "}";
}

TEST(AutomationSpecRecord, DefaultsAndNull) {
  const AutomationSpec minimal = read_automation_spec(spec());
  EXPECT_EQ(minimal.items_key, "items");
  EXPECT_TRUE(minimal.hash_fields.empty());
  // The default window is 90 days: 90 * 86400 = 7776000 seconds.
  EXPECT_EQ(minimal.dedup_ttl_secs, std::optional<std::uint64_t>(7776000));
  EXPECT_EQ(minimal.max_concurrent, 0u);
  EXPECT_FALSE(minimal.deliver);
  EXPECT_EQ(minimal.worker, testing::pattern_step());

  // Absent and null differ for this member: left out it becomes 7776000, while a written null
  // means no window at all. A reader that treated null as absent would fail here.
  EXPECT_EQ(read_automation_spec(spec(R"(,"dedup_ttl_secs":null)")).dedup_ttl_secs, std::nullopt);
  // `Items_key` does not match `items_key` by case, so it counts as an unknown member and is
  // passed over. A null `deliver` reads like an absent one.
  EXPECT_EQ(read_automation_spec(spec(R"(,"dedup_ttl_secs":60,"deliver":null,"Items_key":"x")")).dedup_ttl_secs,
            std::optional<std::uint64_t>(60));
  const AutomationSpec full = read_automation_spec(
      spec(R"(,"items_key":"entries","hash_fields":["url"],"max_concurrent":4,"deliver":)" + kProposal));
  EXPECT_EQ(full.items_key, "entries");
  EXPECT_EQ(full.hash_fields, std::vector<std::string>{"url"});
  EXPECT_EQ(full.max_concurrent, 4u);
  // Fatal check, because the next line dereferences `deliver`.
  ASSERT_TRUE(full.deliver);
  EXPECT_EQ(full.deliver->id, "p1");

  // The array form follows the member order; it may end after the worker.
  const std::string array = R"(["news","News",)" + kProposal + R"(,"items","seen",[],null,)" + kPatternStep + "]";
  // The positions are id, name, poll, items_key, dedup_store, hash_fields, dedup_ttl_secs, worker.
  // These are eight of the ten elements; max_concurrent and deliver follow the worker and take
  // their defaults.
  const AutomationSpec from_array = read_automation_spec(array);
  EXPECT_EQ(from_array.dedup_ttl_secs, std::nullopt);
  EXPECT_EQ(from_array.worker, minimal.worker);
  // Six elements, yet the message says length 7: it gives the zero-based index of the first
  // required member that is absent. Index 6, dedup_ttl_secs, may be left out; index 7, the worker,
  // may not.
  const std::string short_array = R"(["news","News",)" + kProposal + R"(,"items","seen",[]])";
  kiv::testing::expect_failures<AutomationSpec>({
      {short_array.c_str(), "invalid length 7, expected struct AutomationSpec with 10 elements"},
  });
}

TEST(AutomationSpecRecord, Refusals) {
  const std::string no_worker = R"({"id":"a","name":"A","poll":)" + kProposal + R"(,"dedup_store":"s"})";
  // The base text already has an id, so this adds a second one. The repeat is refused rather than
  // letting the last value win.
  const std::string twice = spec(R"(,"id":"again")");
  const std::string null_fields = spec(R"(,"hash_fields":null)");
  const std::string negative = spec(R"(,"dedup_ttl_secs":-1)");
  const std::string fraction = spec(R"(,"max_concurrent":1.5)");
  // This worker has the right shape up to its missing agents. The error names the nested member
  // and not `worker`, so the message alone does not say which record it came from.
  const std::string bad_worker = R"({"id":"a","name":"A","poll":)" + kProposal +
                                 R"(,"dedup_store":"s","worker":{"pattern":"pipeline","task":"t"}})";
  kiv::testing::expect_failures<AutomationSpec>({
      {R"({"name":"A"})", "missing field `id`"},
      {no_worker.c_str(), "missing field `worker`"},
      {twice.c_str(), "duplicate field `id`", true},
      {null_fields.c_str(), "invalid type: unit value, expected a sequence"},
      {negative.c_str(), "invalid value: integer `-1`, expected u64"},
      {fraction.c_str(), "invalid type: floating point `1.5`, expected u64"},
      {bad_worker.c_str(), "missing field `agents`"},
  });
  // Text after the complete object is an error even when it is valid JSON itself. The exception is
  // caught by hand here to check the bare message and the position separately.
  try {
    (void)read_automation_spec(spec() + " {}");
    FAIL() << "read trailing text";
  } catch (const kiv::json::Error& e) {
    EXPECT_EQ(e.message(), "trailing characters");
    EXPECT_TRUE(e.has_position());
  }
}

TEST(AutomationWorkflow, ShapeWithoutAndWithDelivery) {
  const AutomationSpec minimal = read_automation_spec(spec());
  const Workflow w = automation_workflow_from_spec(minimal);
  EXPECT_EQ(w.id, "news");
  EXPECT_EQ(w.name, "News");
  EXPECT_EQ(w.start, "poll");
  EXPECT_FALSE(w.goal);
  // The same 100 that a workflow read from text gets when it leaves max_iterations out.
  EXPECT_EQ(w.max_iterations, 100u);
  EXPECT_TRUE(w.metadata.empty());
  // Fatal check, because the stages are indexed below.
  ASSERT_EQ(w.stages.size(), 3u);
  EXPECT_EQ(w.stages[0].name, "Poll source");
  // std::get throws when the step holds another kind, so this line checks the kind of step as well
  // as its proposal.
  EXPECT_EQ(std::get<ProposalStep>(w.stages[0].step.base()).proposal, minimal.poll);
  const auto& dedup = std::get<DedupStep>(w.stages[1].step.base());
  EXPECT_EQ(w.stages[1].name, "Deduplicate");
  // Data passes between the stages by state key: dedup reads `items` (the spec's items_key) and
  // writes `unseen_items`, which the for-each stage then reads. The two names must match or the
  // worker would not get the filtered list.
  EXPECT_EQ(dedup.items_from, "items");
  EXPECT_EQ(dedup.into, "unseen_items");
  EXPECT_EQ(dedup.store, "seen");
  EXPECT_EQ(dedup.ttl_secs, std::optional<std::uint64_t>(7776000));
  const auto& process = std::get<ForEachStep>(w.stages[2].step.base());
  EXPECT_EQ(w.stages[2].name, "Process items");
  EXPECT_EQ(process.items_from, "unseen_items");
  EXPECT_EQ(process.max_concurrent, 0u);
  EXPECT_EQ(std::get<PatternStep>(process.body->base()), minimal.worker);
  for (const Stage& stage : w.stages) {
    EXPECT_FALSE(stage.compensation);
    EXPECT_FALSE(stage.timeout_ms);
    EXPECT_TRUE(stage.metadata.empty());
  }
  ASSERT_EQ(w.edges.size(), 2u);
  // Comparing the written text pins order, labels and empty conditions at once. An edge without
  // conditions holds on any state, so the run goes straight from poll to dedup to process.
  EXPECT_EQ(kiv::json::write(w.edges), R"([{"from":"poll","to":"dedup","conditions":[],"label":"polled"},)"
                                       R"({"from":"dedup","to":"process","conditions":[],"label":"deduped"}])");
  // find_stage returns a pointer into the workflow it was given, not to a copy, so the pointer is
  // good only as long as `w` and its stage list stay unchanged. An unknown id gives nullptr.
  EXPECT_EQ(find_stage(w, "dedup"), &w.stages[1]);
  EXPECT_EQ(find_stage(w, "deliver"), nullptr);

  // Sets each optional member the builder must carry over to a step: the null window and hash
  // fields to dedup, the limit to the for-each, and the delivery proposal to a fourth stage.
  const AutomationSpec with = read_automation_spec(
      spec(R"(,"dedup_ttl_secs":null,"hash_fields":["id"],"max_concurrent":3,"deliver":)" + kProposal));
  const Workflow d = automation_workflow_from_spec(with);
  ASSERT_EQ(d.stages.size(), 4u);
  EXPECT_EQ(d.stages[3].id, "deliver");
  EXPECT_EQ(d.stages[3].name, "Deliver results");
  EXPECT_EQ(std::get<ProposalStep>(d.stages[3].step.base()).proposal, *with.deliver);
  EXPECT_EQ(std::get<DedupStep>(d.stages[1].step.base()).ttl_secs, std::nullopt);
  EXPECT_EQ(std::get<DedupStep>(d.stages[1].step.base()).hash_fields, std::vector<std::string>{"id"});
  EXPECT_EQ(std::get<ForEachStep>(d.stages[2].step.base()).max_concurrent, 3u);
  ASSERT_EQ(d.edges.size(), 3u);
  // With delivery the chain gains one edge at the end; `process` is the last stage without it.
  EXPECT_EQ(kiv::json::write(d.edges[2]), R"({"from":"process","to":"deliver","conditions":[],"label":"processed"})");
  // The built workflow reads back as itself.
  EXPECT_EQ(kiv::json::read<Workflow>(kiv::json::write(d)), d);
}

}  // namespace
}  // namespace kiv::workflow
