// The walk: edges, goal, bookkeeping keys, limits, time-outs and compensation.
#include <gtest/gtest.h>

#include <chrono>

#include "run_fixtures.hpp"

namespace kiv::workflow {
namespace run_test {

using namespace testing;
using kiv::json::Value;

// Looks up `key` without ever throwing: an absent key yields the static "<missing>" value, so a
// failed comparison prints something readable. Being static, that value can be returned by
// reference. A found value is a reference into `state`, so the state must outlive its use.
const kiv::json::Value& at(const WorkflowState& state, const std::string& key) {
  static const Value missing("<missing>");
  const auto it = state.find(key);
  return it == state.end() ? missing : it->second;
}

// Edges are tried in their listed order and the first whose conditions hold wins, so the
// unconditional edge to c serves as the fallback only because it comes second.
TEST(Walk, TheFirstEdgeWhoseConditionsHoldIsTakenAndNoneHoldingCompletes) {
  struct Case {
    std::string initial;
    std::vector<std::string> visited;
  };
  // a -> b when n gt 5; a -> c always (listed second); b and c end the run.
  const std::string text = workflow_text(
      stage("a", write_step("k")) + "," + stage("b", write_step("k")) + "," + stage("c", write_step("k")),
      R"({"from":"a","to":"b","conditions":[{"key":"n","operator":"gt","value":5}]},{"from":"a","to":"c"})");
  // With n = 7 the test 7 > 5 holds and the run goes a, b. The string "7" and an absent n both
  // fail the condition without raising an error, so the run falls through to c.
  const Case cases[] = {
      {R"({"n":7})", {"a", "b"}},
      {R"({"n":"7"})", {"a", "c"}},  // a string is not greater than a number
      {R"({})", {"a", "c"}},
  };
  const WorkflowEngine engine = echo_engine();
  for (const Case& c : cases) {
    // `completed_run` throws only when the run ends in an error. Paused, failed and compensated
    // runs also come back as results, which is why the status is checked separately.
    const WorkflowResult result = completed_run(engine, workflow_of(text), state_of(c.initial));
    EXPECT_EQ(result.status, WorkflowStatus::completed) << c.initial;
    std::vector<std::string> visited;
    for (const StageResult& s : result.stages) visited.push_back(s.stage_id);
    EXPECT_EQ(visited, c.visited) << c.initial;
  }
  // No edge holds: the run completes at the stage.
  const std::string gated = workflow_text(stage("a", write_step("k")) + "," + stage("b", write_step("k")),
                                          R"({"from":"a","to":"b","conditions":[{"key":"x","operator":"exists"}]})");
  // The run starts from an empty state and no stage reports `x`, so the only edge out of a cannot
  // hold and b is never visited.
  const WorkflowResult result = completed_run(engine, workflow_of(gated));
  EXPECT_EQ(result.status, WorkflowStatus::completed);
  EXPECT_EQ(result.stages.size(), 1u);
}

// A step has two outlets: its `state_write` action puts `k` in the engine's shared store, while
// its reported effects, here `out`, are merged into the workflow state. The walk adds the
// `stage.<id>.*` keys to the latter.
TEST(Walk, WritesTheBookkeepingKeysAndMergesStepUpdates) {
  const WorkflowEngine engine = echo_engine();
  const WorkflowResult result = completed_run(
      engine, workflow_of(workflow_text(stage("a", write_step("k", "1", R"({"out":2})")))));
  EXPECT_EQ(at(result.final_state, "stage.a.succeeded"), Value(true));
  EXPECT_EQ(at(result.final_state, "stage.a.answer"), Value("\"written: k\""));  // compact JSON of the output
  EXPECT_EQ(at(result.final_state, "out"), Value(2));
  ASSERT_EQ(result.stages.size(), 1u);
  EXPECT_EQ(result.stages[0].status, StageStatus::succeeded);
  EXPECT_TRUE(std::holds_alternative<output::Proposal>(result.stages[0].output.base()));
  // The proposal wrote through the engine's shared store.
  EXPECT_EQ(engine.infra.state->get("k"), std::optional<Value>(Value(1)));
}

// The workflow's own goal decides the `goal` key. All three runs are seeded with "x": without a
// workflow goal the seed is dropped, though a later step may set the key itself; with goal "G",
// both the seed and the step's "hijacked" are overwritten.
TEST(Walk, GoalIsSeededRemovedAndReAnchoredAfterEveryStage) {
  const WorkflowEngine engine = echo_engine();
  const std::string stages = stage("a", write_step("k", "1", R"({"goal":"hijacked"})"));
  const WorkflowResult without = completed_run(engine, workflow_of(workflow_text(stages)), state_of(R"({"goal":"x"})"));
  EXPECT_EQ(at(without.final_state, "goal"), Value("hijacked"));  // no goal: the step's write stays
  const WorkflowResult removed =
      completed_run(engine, workflow_of(workflow_text(stage("a", write_step("k")))), state_of(R"({"goal":"x"})"));
  EXPECT_FALSE(removed.final_state.contains("goal"));
  const WorkflowResult anchored =
      completed_run(engine, workflow_of(workflow_text(stages, "", R"(,"goal":"G")")), state_of(R"({"goal":"x"})"));
  EXPECT_EQ(at(anchored.final_state, "goal"), Value("G"));
}

// These cases end in an error outcome and give no `WorkflowResult`, unlike a failing assertion
// step, which yields a result with a failed or compensated status.
TEST(Walk, ChecksAndLimitsEndTheRunWithAnError) {
  const WorkflowEngine engine = echo_engine();
  const std::string ab = stage("a", write_step("k")) + "," + stage("b", write_step("k"));
  const std::string cycle = R"({"from":"a","to":"b"},{"from":"b","to":"a"})";
  std::string deep = write_step("k");
  // Each pass wraps the previous text in one more loop, so the proposal ends up inside 32 loops.
  // That depth is already expected to be refused against the limit of 32.
  for (int i = 0; i < 32; ++i) deep = fmt::format(R"({{"type":"loop_until","body":{},"max_iterations":1}})", deep);
  struct Case {
    std::string text;
    std::string error;
  };
  // Iterations count stage visits. With a maximum of 3 the cycle runs a, b, a and the next visit
  // is refused; with 0 even the first visit is refused.
  const Case cases[] = {
      {workflow_text(ab, "", "", "zz"), "no start stage defined"},
      {workflow_text(ab, cycle, R"(,"max_iterations":3)"), "cycle limit reached after 3 iterations"},
      {workflow_text(ab, cycle, R"(,"max_iterations":0)"), "cycle limit reached after 0 iterations"},
      {workflow_text(ab, R"({"from":"a","to":"gone"})"), "stage not found: 'gone'"},
      {workflow_text(stage("a", deep)), "stage 'a' failed: loop/foreach/sub-workflow nesting exceeds the limit of 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(run_workflow(engine, workflow_of(c.text))), c.error) << c.text;
}

TEST(Walk, ACycleRecordsEveryVisit) {
  const WorkflowEngine engine = echo_engine();
  // b -> a until a has set "flag"; a -> b: visits b, a, b.
  const std::string text = workflow_text(
      stage("a", write_step("k", "1", R"({"flag":true})")) + "," + stage("b", write_step("k")),
      R"({"from":"b","to":"a","conditions":[{"key":"flag","operator":"not_exists"}]},{"from":"a","to":"b"})", "", "b");
  // The walk starts at b, where `flag` is absent, so it goes to a. Stage a reports `flag`, its
  // edge leads back to b, and now `not_exists` fails and the run completes. The stage list
  // therefore holds b twice, one entry per visit.
  const WorkflowResult result = completed_run(engine, workflow_of(text));
  std::vector<std::string> visited;
  for (const StageResult& s : result.stages) visited.push_back(s.stage_id);
  EXPECT_EQ(visited, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(Walk, ATimedOutStageIsCancelledRecordedAndCompensated) {
  auto runner = std::make_shared<kiv::testing::FakeAgentRunner>([](const multi::AgentSpec& spec, const std::string&) {
    auto reply = kiv::testing::answer(spec, "late");
    // The reply takes far longer than the stage's 1 ms limit, so the time-out has to come first.
    reply.delay = std::chrono::seconds(30);
    return reply;
  });
  const WorkflowEngine engine = new_workflow_engine(runner);
  // A proposal without actions has nothing that can fail, so this handler succeeds.
  const std::string undo = R"(,"compensation":{"type":"proposal","proposal":{"id":"u","actions":[]}})";
  const std::string text = workflow_text(
      stage("a", write_step("k"), undo) + "," + stage("slow", agent_step("x", "wait"), R"(,"timeout_ms":1)"),
      R"({"from":"a","to":"slow"})");
  const auto start = std::chrono::steady_clock::now();
  const WorkflowResult result = completed_run(engine, workflow_of(text));
  // The bound is loose enough for a slow machine yet below the 30 second reply delay, so it fails
  // if the run waits for the agent instead of cancelling it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // A time-out is a stage failure, not a run error: the completed stage a is undone, and since its
  // handler succeeds the run counts as compensated.
  EXPECT_EQ(result.status, WorkflowStatus::compensated);
  ASSERT_EQ(result.stages.size(), 2u);
  EXPECT_EQ(result.stages[1].error, std::optional<std::string>("stage 'slow' timed out after 1ms"));
  EXPECT_EQ(at(result.final_state, "stage.slow.succeeded"), Value(false));
  EXPECT_EQ(at(result.final_state, "stage.slow.error"), Value("stage 'slow' timed out after 1ms"));
  ASSERT_EQ(result.compensations.size(), 1u);
  EXPECT_EQ(result.compensations[0].for_stage_id, "a");
  EXPECT_TRUE(runner->calls().empty());  // the late answer never arrived
}

// Stages a, b and c succeed and d always fails, so each case differs only in the handlers attached
// to the first three. Handlers run in reverse order of completion, and a stage without one is
// skipped.
TEST(Compensation, RunsNewestFirstAndDecidesTheStatus) {
  const std::string ok = R"(,"compensation":{"type":"proposal","proposal":{"id":"u","actions":[]}})";
  // `failing_step` returns a whole step, so its inner proposal is cut out and embedded again as
  // the handler. The tag "undo" makes its error text differ from that of stage d, which checks
  // `never.x`.
  const std::string bad = R"(,"compensation":{"type":"proposal","proposal":)" +
                          kiv::json::to_string(kiv::json::parse(failing_step("undo"))["proposal"]) + "}";
  const std::string missing_ref = R"(,"compensation":{"type":"stage_ref","stage_id":"nowhere"})";
  // No edge leads to `side`, so it can run only through this reference.
  const std::string ref = R"(,"compensation":{"type":"stage_ref","stage_id":"side"})";
  struct Case {
    // JSON fragments appended to the stages of the same name; an empty string means no handler.
    std::string a, b, c;
    WorkflowStatus status;
    std::vector<std::string> order;
    std::vector<std::optional<std::string>> errors;
  };
  const std::string undo_error = "stage 'proposal' failed: assertion failed: state['never.undo'] = null, expected 1";
  // One failed handler does not stop the older ones: in the third case c's handler fails and a's
  // still runs, giving a partial result. With no handlers at all the status stays failed.
  const Case cases[] = {
      {"", "", "", WorkflowStatus::failed, {}, {}},
      {ok, "", ok, WorkflowStatus::compensated, {"c", "a"}, {std::nullopt, std::nullopt}},
      {ok, "", bad, WorkflowStatus::partially_compensated, {"c", "a"}, {undo_error, std::nullopt}},
      {missing_ref, ref, "", WorkflowStatus::partially_compensated, {"b", "a"},
       {std::nullopt, std::string("stage not found: 'nowhere'")}},
  };
  const WorkflowEngine engine = echo_engine();
  for (const Case& c : cases) {
    const std::string text = workflow_text(
        stage("a", write_step("k"), c.a) + "," + stage("b", write_step("k"), c.b) + "," +
            stage("c", write_step("k"), c.c) + "," + stage("d", failing_step()) + "," +
            stage("side", write_step("side", "1", R"({"side_effect":true})")),
        R"({"from":"a","to":"b"},{"from":"b","to":"c"},{"from":"c","to":"d"})");
    const WorkflowResult result = completed_run(engine, workflow_of(text));
    EXPECT_EQ(result.status, c.status) << c.a << c.b << c.c;
    std::vector<std::string> order;
    std::vector<std::optional<std::string>> errors;
    for (const CompensationResult& r : result.compensations) {
      order.push_back(r.for_stage_id);
      errors.push_back(r.error);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(errors, c.errors);
    // Handler runs are kept in `compensations` and are not appended to `stages`, so the failed
    // stage remains the last entry.
    EXPECT_EQ(result.stages.back().stage_id, "d");
    EXPECT_EQ(result.stages.back().status, StageStatus::failed);
    EXPECT_FALSE(result.final_state.contains("side_effect"));  // a stage-ref handler writes no state
  }
}

// ---- approvals ---------------------------------------------------------------------------------

const std::string kGate =
    R"({"type":"approval","prompt":"go?","output_key":"review","fields":[)"
    R"({"name":"decision","field_type":"options","options":["yes","no"],"required":true},{"name":"note"}]})";

// Runs the workflow up to its gate and returns a copy of the paused record, which callers can
// alter and resume independently of the result.
PausedWorkflow pause(const WorkflowEngine& engine, const std::string& text, WorkflowState state = {}) {
  WorkflowResult result = completed_run(engine, workflow_of(text), std::move(state));
  EXPECT_EQ(result.status, WorkflowStatus::paused);
  return *result.paused;
}

// Takes the record by value, so each call consumes its own copy and the caller can resume the same
// one again.
RunOutcome resume(const WorkflowEngine& engine, PausedWorkflow paused, std::string_view input) {
  return kiv::testing::run(
      resume_paused_workflow(engine, std::move(paused), kiv::json::parse(input).as_object()));
}

TEST(Approval, PausesAtTheGateAndResumesWithTheAnswer) {
  const WorkflowEngine engine = echo_engine();
  const std::string text = workflow_text(stage("a", kGate) + "," + stage("b", write_step("k")),
                                         R"({"from":"a","to":"b"})", R"(,"goal":"G")");
  const PausedWorkflow paused = pause(engine, text, state_of(R"({"goal":"x"})"));
  // The visit to the gate is already counted, although the gate has no stage result until it is
  // answered.
  EXPECT_EQ(paused.iterations, 1u);
  EXPECT_TRUE(paused.stage_results.empty());
  EXPECT_TRUE(paused.completed_stage_ids.empty());
  PausedWorkflow altered = paused;
  // The goal in the saved state is changed on purpose: resuming must restore "G" from the
  // workflow.
  altered.wf_state["goal"] = Value("tampered");
  for (int round = 0; round < 2; ++round) {  // a record may be resumed again
    RunOutcome outcome = resume(engine, altered, R"({"note":"n","decision":"yes","extra":1})");
    ASSERT_TRUE(outcome.has_value()) << error_text(outcome);
    const auto& result = outcome.value();
    EXPECT_EQ(result.status, WorkflowStatus::completed);
    EXPECT_EQ(at(result.final_state, "review.decision"), Value("yes"));
    // Each input field is stored under the output key plus its name. `extra` is not declared by
    // the gate, yet it is accepted and kept.
    EXPECT_EQ(at(result.final_state, "review.extra"), Value(1));
    // The answer's keys come out in sorted order, not in the order of the input.
    EXPECT_EQ(at(result.final_state, "stage.a.answer"), Value(R"({"decision":"yes","extra":1,"note":"n"})"));
    EXPECT_EQ(at(result.final_state, "goal"), Value("G"));
    ASSERT_EQ(result.stages.size(), 2u);
    EXPECT_EQ(result.stages[0].stage_id, "a");
    ASSERT_TRUE(result.stages[0].output.base().index() == StageOutput(output::Approval{}).base().index());
  }
}

TEST(Approval, RefusesBadInputAndBadGatesWithoutChangingTheRecord) {
  const WorkflowEngine engine = echo_engine();
  const PausedWorkflow paused = pause(engine, workflow_text(stage("a", kGate)));
  struct Case {
    std::string input;
    std::string error;
  };
  // A null counts as missing for a required field, and options are compared as JSON values, so the
  // number 1 matches neither string.
  const Case cases[] = {
      {R"({"note":"n"})", "invalid approval input: required field 'decision' is missing"},
      {R"({"decision":null})", "invalid approval input: required field 'decision' is missing"},
      {R"({"decision":"maybe"})", R"(invalid approval input: field 'decision' value "maybe" is not one of ["yes", "no"])"},
      {R"({"decision":1})", R"(invalid approval input: field 'decision' value 1 is not one of ["yes", "no"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(resume(engine, paused, c.input)), c.error);

  // Each altered copy is resumed with "{}", which lacks the required decision. The expected errors
  // name the record instead, so the gate is checked before the input.
  PausedWorkflow moved = paused;
  moved.paused_stage_id = "gone";
  EXPECT_EQ(error_text(resume(engine, moved, "{}")), "invalid resume: paused stage 'gone' not found in workflow");
  PausedWorkflow not_gate = paused;
  not_gate.workflow.stages[0].step = kiv::json::read<StageStep>(write_step("k"));
  EXPECT_EQ(error_text(resume(engine, not_gate, "{}")), "invalid resume: stage 'a' is not an approval gate");
  PausedWorkflow blank = paused;
  // An output key made only of blanks counts as empty.
  std::get<ApprovalStep>(blank.workflow.stages[0].step.base()).output_key = " ";
  EXPECT_EQ(error_text(resume(engine, blank, "{}")), "invalid resume: approval stage 'a' has empty output_key");

  // A terminal gate completes at once with the paused record's duration.
  RunOutcome done = resume(engine, paused, R"({"decision":"no"})");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done.value().duration_ms, paused.prior_duration_ms);
}

// The gate's output key is checked when the run reaches it, so the error comes from the first run
// and no paused record is handed out.
TEST(Approval, AGateThatCouldNeverResumeFailsAtThePause) {
  const WorkflowEngine engine = echo_engine();
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"goal", "stage 'a' failed: invalid resume: approval output_key 'goal' is reserved (it is the drift anchor)"},
      {"  ", "stage 'a' failed: approval stage has empty output_key"},
  };
  for (const Case& c : cases) {
    const std::string gate = fmt::format(R"({{"type":"approval","prompt":"p","output_key":"{}"}})", c.key);
    EXPECT_EQ(error_text(run_workflow(engine, workflow_of(workflow_text(stage("a", gate))))), c.error);
  }
  // " goal " is not the reserved key.
  const std::string spaced = R"({"type":"approval","prompt":"p","output_key":" goal "})";
  const PausedWorkflow paused = pause(engine, workflow_text(stage("a", spaced)));
  // This gate declares no fields, so an empty object is a valid answer.
  EXPECT_TRUE(resume(engine, paused, "{}").has_value());
}

}  // namespace
}  // namespace kiv::workflow
