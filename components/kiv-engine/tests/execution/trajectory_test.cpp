// Trajectory capture: before-states, events built from results, the JSON line and its file.

#include "execution/trajectory.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/file.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "proposal_test_support.hpp"

namespace kiv::engine {
namespace trajectory_test {

using namespace proposal_testing;
using ir::ActionStatus;
using json::Value;

// The capture gathers keys from three places of an action: its state dependencies, its expected
// effects and the key parameter of a state write. The value recorded is the one in the store at
// that moment, so the capture has to run before the action does.
TEST(TrajectoryCapture, BeforeStateHoldsTheDeclaredKeysThatExist) {
  state::StateStore store;
  store.store_set("dep", Value(1), "s");
  store.store_set("effect", Value("e"), "s");
  store.store_set("target", Value(true), "s");
  store.store_set("tenant:t1:dep", Value("tenant value"), "s");

  // The write's own key counts as well, with the stored value true and not the 2 that the action
  // would write.
  ir::Action write = write_action("w", "target", Value(2));
  // The list repeats dep and names a key the store lacks: the result has one entry for dep and
  // none for missing, rather than a null.
  write.state_dependencies = {"dep", "missing", "dep"};
  // The declared effect is 0 while the store holds "e"; the expected map has "e", so only the
  // effect's key is used.
  write.expected_effects = {{"effect", Value(0)}};
  EXPECT_EQ(capture_state_before(store, write),
            (BeforeState{{"dep", Value(1)}, {"effect", Value("e")}, {"target", Value(true)}}));

  // A "key" that is not a string, or on another action type, is not a key of the action.
  ir::Action numeric = write_action("n", "x", Value(1));
  numeric.parameters["key"] = Value(7);
  EXPECT_TRUE(capture_state_before(store, numeric).empty());
  ir::Action tool = tool_action("t", "ok");
  // The store does hold target, so an empty result can only mean that the parameter was ignored
  // for a tool call.
  tool.parameters["key"] = Value("target");
  EXPECT_TRUE(capture_state_before(store, tool).empty());

  // Under a tenant the tenant's values are read, keyed as the action names them.
  ir::Action read = read_action("r", "dep");
  // Both dep and tenant:t1:dep exist in the store. The tenant's value wins over the plain 1, and
  // the prefix does not reach the recorded key.
  EXPECT_EQ(capture_state_before(store, read, "t1"), (BeforeState{{"dep", Value("tenant value")}}));
  // A tenant id containing the colon that separates the parts of a stored tenant key throws,
  // rather than giving an empty state.
  EXPECT_THROW(capture_state_before(store, read, "a:b"), state::InvalidTenantId);
}

// Events come in the order of the results, not of the plan, and each result yields one event even
// when its action is not in the plan.
TEST(TrajectoryCapture, EventsFollowTheResults) {
  // Two actions share the id "a"; the refused result is expected with tool "first", so a duplicate
  // id resolves to the earliest action.
  auto plan = plan_of("p", {tool_action("a", "first"), tool_action("a", "second"),
                            write_action("w", "k", Value(1))});
  ir::ActionResult ok = result_of("w", ActionStatus::succeeded, std::nullopt, Value("written: k"),
                                  {{"k", Value(1)}});
  // The event holds whole milliseconds, rounded: 12.6 becomes 13, where truncation would give 12.
  ok.duration_ms = 12.6;
  ir::ActionResult refused = rejected("a", "no");
  ir::ActionResult skip = skipped("ghost", "later");
  // A status that is not an end state still gives an event, with kind "unknown" and no reward.
  ir::ActionResult odd = result_of("w", ActionStatus::executing);
  // The entry for w is present but empty, which must stay distinct from no entry: w's event gets
  // an empty map, the others get no before-state at all.
  const BeforeStates before{{"w", BeforeState{}}};

  const auto events = trajectory_events_from_results({refused, ok, skip, odd}, plan, before);

  ASSERT_EQ(events.size(), 4u);
  // A rejection earns a reward of 0.0, unlike the skipped action below, which has no reward
  // because it never counted as an attempt.
  TrajectoryEvent want_refused{"action_rejected", "a", "first", Value::object({{"error", Value("no")}}),
                               std::nullopt, std::nullopt, std::nullopt, 0.0};
  EXPECT_EQ(events[0], want_refused);
  // The after-state comes from the result's state changes. The output text "written: k" is not
  // copied into the event, whose data stays an empty object.
  TrajectoryEvent want_ok{"action_succeeded", "w", std::nullopt, Value::object(), 13u,
                          ir::ValueMap{}, ir::ValueMap{{"k", Value(1)}}, 1.0};
  EXPECT_EQ(events[1], want_ok);
  TrajectoryEvent want_skip{"action_skipped", "ghost", std::nullopt,
                            Value::object({{"error", Value("later")}}), std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(events[2], want_skip);
  EXPECT_EQ(events[3].kind, "unknown");
  EXPECT_FALSE(events[3].reward);
}

TEST(TrajectoryCapture, RecordIsOneJsonLineInTheDaysFile) {
  TrajectoryRecord record;
  record.proposal_id = "p";
  record.source = "agent";
  record.action_count = 2;
  // The two events cover both ways of writing absent members: a missing tool is written as null,
  // while a missing duration, state or reward is left out. An empty before-state is still written,
  // as {}.
  record.events = {TrajectoryEvent{"action_succeeded", "a", std::nullopt, Value::object(), 5u,
                                   ir::ValueMap{}, std::nullopt, 1.0},
                   TrajectoryEvent{"action_skipped", "b", "t", Value::object(), std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt}};
  record.outcome = TrajectoryOutcome::replan_exhausted;
  // Half a second before midnight UTC: rounding up to a full second would move the record into the
  // file of 2 May. The fraction .5 is written with three digits, as .500.
  record.timestamp = json::parse_rfc3339("2024-05-01T23:59:59.5Z");
  record.duration_ms = 1.5;
  record.replan_attempts = 3;

  const std::string expected =
      R"({"proposal_id":"p","source":"agent","action_count":2,"events":[)"
      R"({"kind":"action_succeeded","action_id":"a","tool":null,"data":{},"duration_ms":5,)"
      R"("state_before":{},"reward":1.0},)"
      R"({"kind":"action_skipped","action_id":"b","tool":"t","data":{}}],)"
      R"("outcome":"replan_exhausted","timestamp":"2024-05-01T23:59:59.500Z","duration_ms":1.5,)"
      R"("replan_attempts":3})";
  EXPECT_EQ(json::write(record), expected);
  // Reading back must turn the left-out members into empty optionals again, or the records would
  // differ.
  EXPECT_EQ(json::read<TrajectoryRecord>(expected), record);
  EXPECT_EQ(trajectory_file_name(record.timestamp), "trajectories-2024-05-01.jsonl");

  kiv::testing::TempDir tmp;
  const auto dir = tmp.path() / "nested";
  // The directory does not exist yet, so the first append has to create it. The second must add a
  // line and not replace the file. An empty optional means success.
  ASSERT_EQ(append_trajectory(dir, record), std::nullopt);
  ASSERT_EQ(append_trajectory(dir, record), std::nullopt);
  const auto file = dir / "trajectories-2024-05-01.jsonl";
  EXPECT_EQ(base::read_lines(file).lines, (std::vector<std::string>{expected, expected}));
  // The mask drops bits outside the permission set, leaving exactly read and write for the owner.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(TrajectoryCapture, RecordTrajectoryNamesTheSubmittedProposalAndThePlanThatRan) {
  auto rt = new_runtime();
  // The two plans differ in id, tools and number of actions, so each field checked below shows
  // which plan it was taken from: the id from the submitted one, the count of 2 and the tools from
  // the one that ran.
  const auto submitted = plan_of("submitted", {tool_action("a", "x")});
  auto ran = plan_of("revised", {tool_action("b", "y"), tool_action("c", "z")});
  const auto result = proposal_result("revised",
                                      {result_of("b", ActionStatus::succeeded),
                                       failed("c", "bad")},
                                      cost_of(1, 2, 0, 0));

  // Without a trajectory store nothing is written and nothing goes wrong.
  EXPECT_EQ(run(record_trajectory(*rt, submitted, ran, result, TrajectoryOutcome::success, 0, {})),
            std::nullopt);

  kiv::testing::TempDir tmp;
  const auto dir = tmp.path() / "trajectories";
  rt->run_settings.trajectory_store = dir;
  const BeforeStates before{{"c", BeforeState{{"k", Value(1)}}}};
  ASSERT_EQ(run(record_trajectory(*rt, submitted, ran, result, TrajectoryOutcome::replan_exhausted,
                                  2, before)),
            std::nullopt);

  std::vector<TrajectoryRecord> records;
  // The call takes no timestamp, so the name of the day's file is not known here and the whole
  // directory is read.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    for (const auto& line : base::read_lines(entry.path()).lines) {
      records.push_back(json::read<TrajectoryRecord>(line));
    }
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].proposal_id, "submitted");
  EXPECT_EQ(records[0].source, "test");
  EXPECT_EQ(records[0].action_count, 2u);
  EXPECT_EQ(records[0].replan_attempts, 2u);
  EXPECT_EQ(records[0].outcome, TrajectoryOutcome::replan_exhausted);
  ASSERT_EQ(records[0].events.size(), 2u);
  EXPECT_EQ(records[0].events[0].tool, "y");
  EXPECT_EQ(records[0].events[1].state_before, (ir::ValueMap{{"k", Value(1)}}));
  EXPECT_EQ(records[0].events[1].reward, 0.0);
}

}  // namespace
}  // namespace kiv::engine
