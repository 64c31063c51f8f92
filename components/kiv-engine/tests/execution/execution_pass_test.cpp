// Execution passes: levels run in order, concurrent levels, aborts and their texts, the action
// cap, the cost budget in both kinds of level, cancellation, rollback of the pass's own writes
// only, withdrawal of idempotent results, result order and totals.

#include "execution/execution_pass.hpp"

#include <chrono>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/file.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/engine/execution/proposal_run.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "proposal_test_support.hpp"

namespace kiv::engine {
namespace execution_pass_test {

using namespace proposal_testing;
using namespace std::chrono_literals;
using ir::ActionStatus;
using ir::FailureBehavior;
using json::Value;

const std::optional<RuntimeScope> kNoScope;
const std::optional<base::CancellationToken> kNoToken;

// Runs a single pass and hands back its outcome: the results in plan order, and the before-states
// keyed by action id.
PassOutcome pass(Runtime& rt, const ir::ActionProposal& plan,
                 const std::optional<RuntimeScope>& scope = kNoScope,
                 const std::optional<base::CancellationToken>& token = kNoToken) {
  return run(execute_proposal_once(rt, plan, std::nullopt, scope, token));
}

std::shared_ptr<ScriptedExecutor> basic_executor() {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->on("ok", answers(Value("done")));
  executor->on("fail", fails("boom"));
  return executor;
}

// The tools made known to the runtime. Scripting a handler with on() is not enough: a test that
// adds a tool later also calls register_tools, and a name outside the list is rejected.
const std::vector<std::string> kBasicTools = {"ok", "fail"};

TEST(ExecutionPass, AbortSkipsTheRestAndResultsComeBackInPlanOrder) {
  auto executor = basic_executor();
  auto rt = runtime_with(executor, kBasicTools);
  // Levels: {w1, fail1, ok1} (it holds abort actions, so it runs one at a time), then {r1}.
  const auto plan = plan_of("p1", {write_action("w1", "k", Value(1)), read_action("r1", "k"),
                                   tool_action("fail1", "fail"), tool_action("ok1", "ok")});

  // Run order and plan order differ here: w1 runs, fail1 fails and ok1 is passed over before r1's
  // level is reached, yet r1 is reported second. The text tells the two skips apart: "skipped due
  // to abort" within the failing level, "skipped due to earlier abort" for a later one.
  const PassOutcome out = pass(*rt, plan);

  EXPECT_EQ(normalized(out.result),
            proposal_result(
                "p1",
                {result_of("w1", ActionStatus::succeeded, std::nullopt, Value("written: k"),
                           {{"k", Value(1)}}),
                 skipped("r1", "skipped due to earlier abort"), failed("fail1", "boom"),
                 skipped("ok1", "skipped due to abort")},
                cost_of(0, 2, 0, 2)));
  EXPECT_EQ(executor->calls("ok"), 0);
  // The pass's own write is undone and the rollback is recorded.
  EXPECT_FALSE(rt->state->store_exists("k"));
  const auto snapshots = events_of_kind(*rt, "state_snapshot");
  ASSERT_EQ(snapshots.size(), 1u);
  // The snapshot precedes w1's write, so the state in it is still empty.
  EXPECT_EQ(snapshots[0].data.at("state"), Value(json::Object{}));
  EXPECT_EQ(snapshots[0].proposal_id, "p1");
  const auto rollbacks = events_of_kind(*rt, "state_rollback");
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_EQ(rollbacks[0].data.at("rolled_back_to"), Value("pre-proposal snapshot"));
  // Before-states were taken for the actions that started, not for the skipped ones.
  EXPECT_EQ(out.before_states.size(), 2u);
  EXPECT_TRUE(out.before_states.contains("w1"));

  // One proposal entry (error) with one child per action that ran.
  const auto spans = spans_of(*rt);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "proposal.execute");
  EXPECT_EQ(spans[0].status, eventlog::SpanStatus::error);
  EXPECT_EQ(spans[1].name, "action.state_write");
  // Both action spans hang under the proposal span and share its trace id, so a reader of the log
  // can put the pass back together.
  EXPECT_EQ(spans[1].parent_span_id, spans[0].span_id);
  EXPECT_EQ(spans[1].trace_id, spans[0].trace_id);
  EXPECT_EQ(spans[2].name, "action.tool_call");
  EXPECT_EQ(spans[2].status, eventlog::SpanStatus::error);
}

TEST(ExecutionPass, FailureInAConcurrentLevelDoesNotAbortLaterLevels) {
  auto executor = basic_executor();
  auto rt = runtime_with(executor, kBasicTools);
  // w1 and f1 may not abort and share a level that runs concurrently. r1 depends on "k", so it
  // waits for the next level and reads the 7 that w1 wrote.
  const auto plan =
      plan_of("p2", {write_action("w1", "k", Value(7), FailureBehavior::skip),
                     tool_action("f1", "fail", FailureBehavior::skip), read_action("r1", "k")});

  const PassOutcome out = pass(*rt, plan);

  // With skip, the failed tool is reported as skipped but keeps its own error text, "boom". In the
  // cost, the 2 covers w1 and r1, and the final 1 is f1.
  EXPECT_EQ(normalized(out.result),
            proposal_result("p2",
                            {result_of("w1", ActionStatus::succeeded, std::nullopt,
                                       Value("written: k"), {{"k", Value(7)}}),
                             skipped("f1", "boom"),
                             result_of("r1", ActionStatus::succeeded, std::nullopt, Value(7))},
                            cost_of(0, 2, 0, 1)));
  EXPECT_EQ(rt->state->store_get("k"), Value(7));
  EXPECT_TRUE(events_of_kind(*rt, "state_rollback").empty());
  // A failure that was allowed to be skipped leaves the proposal span ok, unlike the abort in the
  // previous test.
  EXPECT_EQ(spans_of(*rt)[0].status, eventlog::SpanStatus::ok);
}

TEST(ExecutionPass, EmptyPlanReportsNothingAndFinishesOk) {
  auto rt = runtime_with(basic_executor(), kBasicTools);
  const PassOutcome out = pass(*rt, plan_of("empty", {}));
  // Compared without normalized(), so the cost of an empty plan must equal a default CostSummary
  // in every field.
  EXPECT_EQ(out.result, proposal_result("empty", {}, ir::CostSummary{}));
  const auto received = events_of_kind(*rt, "proposal_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].data.at("action_count"), Value(0));
  EXPECT_EQ(received[0].data.at("source"), Value("test"));
  EXPECT_EQ(spans_of(*rt)[0].status, eventlog::SpanStatus::ok);
}

// Two half-second tools in one level: with "skip" they overlap; with the default "abort" the
// level runs them one at a time.
TEST(ExecutionPass, LevelRunsConcurrentlyOnlyWhenNoActionMayAbort) {
  struct Case {
    FailureBehavior behavior;
    int expected_overlap;
  };
  // The overlap tells the two modes apart: 2 means the second tool began while the first was still
  // sleeping, 1 means it waited. The cost is the same in both modes, two tool calls and two
  // executed actions.
  for (const Case c : {Case{FailureBehavior::skip, 2}, Case{FailureBehavior::abort, 1}}) {
    auto executor = std::make_shared<ScriptedExecutor>();
    executor->on("slow", sleeps(500ms));
    auto rt = runtime_with(executor, {"slow"});
    const auto plan =
        plan_of("p", {tool_action("a", "slow", c.behavior), tool_action("b", "slow", c.behavior)});

    const PassOutcome out = pass(*rt, plan);

    EXPECT_EQ(executor->max_overlap(), c.expected_overlap);
    EXPECT_EQ(normalized(out.result).cost, cost_of(2, 2, 0, 0));
  }
}

// A concurrent level mixing tools that answer at once with tools that wait: every waiting tool
// is under way at the same time, and every action gets its result in plan order.
TEST(ExecutionPass, WaitingToolsOfAConcurrentLevelOverlapAmongInstantOnes) {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->on("slow", sleeps(300ms));
  executor->on("ok", answers(Value("done")));
  auto rt = runtime_with(executor, {"slow", "ok"});
  std::vector<ir::Action> actions;
  for (const char* tool : {"ok", "slow", "ok", "ok", "slow", "ok", "slow", "ok"}) {
    // The id is built before the push, so it equals the action's index: "a0" is the first "ok" and
    // "a1" the first "slow".
    actions.push_back(tool_action("a" + std::to_string(actions.size()), tool, FailureBehavior::skip));
  }
  const PassOutcome out = pass(*rt, plan_of("p", actions));

  // Run one after another, the three slow tools would never reach 3. The check is "at least"
  // because an instant tool may be under way at the same moment.
  EXPECT_GE(executor->max_overlap(), 3);
  ASSERT_EQ(out.result.results.size(), actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(out.result.results[i].action_id, actions[i].id);
    EXPECT_EQ(out.result.results[i].status, ActionStatus::succeeded);
  }
  EXPECT_EQ(executor->calls("slow"), 3);
  EXPECT_EQ(executor->calls("ok"), 5);
}

// Cancelling a pass inside a concurrent level cancels every action under way, and the pass
// returns only once they have all unwound.
TEST(ExecutionPass, CancellingAConcurrentLevelUnwindsEveryActionBeforeReturning) {
  // The counters are shared pointers because the handler keeps its own copies of its captures;
  // test and handler must count in the same place.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto unwound = std::make_shared<std::atomic<int>>(0);
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->on("hang", [started, unwound](const Value&) -> boost::asio::awaitable<ToolOutcome> {
    ++*started;
    try {
      // Sixty seconds is far beyond the 300 ms limit below, so in this test the sleep ends by
      // cancellation, not by running out.
      co_await base::sleep_for(base::real_clock(), 60s);
    } catch (...) {
      ++*unwound;
      // Rethrown so that the cancellation goes on to the pass. Swallowing it would fall through to
      // co_return and report "late" as a success.
      throw;
    }
    co_return ToolOutcome::success(Value("late"));
  });
  executor->on("ok", answers(Value("done")));
  auto rt = runtime_with(executor, {"hang", "ok"});
  const auto plan = plan_of("p", {tool_action("h1", "hang", FailureBehavior::skip),
                                  tool_action("o1", "ok", FailureBehavior::skip),
                                  tool_action("h2", "hang", FailureBehavior::skip),
                                  tool_action("h3", "hang", FailureBehavior::skip)});

  EXPECT_THROW(run(base::with_timeout(
                   execute_proposal_once(*rt, plan, std::nullopt, kNoScope, kNoToken), 300ms)),
               base::TimeoutError);
  EXPECT_EQ(started->load(), 3);
  // Read right after run() throws. The count is 3 only if the timeout waited for all three
  // handlers to unwind; returning early could leave coroutines still using the runtime.
  EXPECT_EQ(unwound->load(), 3);
  EXPECT_EQ(executor->calls("ok"), 1);
}

// Records, for each call, how many concurrent levels the engine had announced at that moment.
class LevelNoticeExecutor final : public ToolExecutor {
 public:
  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view tool,
                                                   const json::Value&) override {
    // There is no co_await while the lock is held, so the coroutine cannot suspend with the mutex
    // locked.
    std::lock_guard lock(mu_);
    // Keyed by tool name, so a second call of the same tool would overwrite the first. The test
    // gives each action its own tool.
    seen_[std::string(tool)] = levels_.load();
    co_return ToolOutcome::success(Value(true));
  }
  void concurrent_level_started() noexcept override {
    // levels_ is the number of levels open now and drops again on finish; started_ only grows, so
    // it still shows afterwards how many were announced.
    ++levels_;
    ++started_;
  }
  void concurrent_level_finished() noexcept override { --levels_; }

  std::map<std::string, int> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int started() const { return started_.load(); }
  int open_levels() const { return levels_.load(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> seen_;
  // Atomic because the level notices change these counters without taking mu_.
  std::atomic<int> levels_{0};
  std::atomic<int> started_{0};
};

TEST(ExecutionPass, ExecutorIsToldWhileAConcurrentLevelRuns) {
  auto executor = std::make_shared<LevelNoticeExecutor>();
  auto rt = runtime_with(executor, {"a", "b", "c"});
  ir::Action a = tool_action("a", "a", FailureBehavior::skip);
  // Declares that a produces "k". c depends on "k", which puts c in a level after a and b.
  a.expected_effects = {{"k", Value(1)}};
  ir::Action b = tool_action("b", "b", FailureBehavior::skip);
  // c keeps the default abort behavior, so its level is not a concurrent one and is not announced:
  // c sees 0 open levels where a and b see 1.
  ir::Action c = tool_action("c", "c");
  c.state_dependencies = {"k"};

  const PassOutcome out = pass(*rt, plan_of("p", {a, b, c}));

  EXPECT_EQ(normalized(out.result).cost, cost_of(3, 3, 0, 0));
  EXPECT_EQ(executor->seen(), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 0}}));
  EXPECT_EQ(executor->started(), 1);
  // Back to 0, so the start notice was matched by a finish notice.
  EXPECT_EQ(executor->open_levels(), 0);
}

TEST(ExecutionPass, RejectedAbortingActionAbortsOnlyWithReplanOnRejected) {
  for (const bool replan_on_rejected : {false, true}) {
    auto executor = basic_executor();
    auto rt = runtime_with(executor, kBasicTools);
    ReplanConfig config;
    config.replan_on_rejected = replan_on_rejected;
    run(rt->run_settings.replan_config.set(config));
    // Both actions have the default abort behavior and share a level, so x is handled before y.
    // The rejection of x stops y only when replan_on_rejected is set; otherwise y runs as if x had
    // not been there.
    const auto plan = plan_of("p", {tool_action("x", "unregistered"), tool_action("y", "ok")});

    const PassOutcome out = pass(*rt, plan);

    const auto second =
        replan_on_rejected
            ? skipped("y", "skipped due to abort")
            : result_of("y", ActionStatus::succeeded, std::nullopt, Value("done"));
    EXPECT_EQ(normalized(out.result).results,
              (std::vector{rejected("x", "tool 'unregistered' is not registered"), second}))
        << "replan_on_rejected " << replan_on_rejected;
  }
}

TEST(ExecutionPass, ActionCapRejectsEveryActionWithoutTouchingTheStore) {
  auto executor = basic_executor();
  auto rt = runtime_with(executor, kBasicTools);
  Capabilities caps;
  // Three actions against a cap of 2. The plan is refused as a whole: a and b would fit under the
  // cap, but they are rejected with the same text as c.
  caps.max_actions = 2;
  run(rt->governance.capabilities.set(caps));
  const auto plan = plan_of("p", {write_action("a", "k", Value(1)), tool_action("b", "ok"),
                                  tool_action("c", "ok")});

  const PassOutcome out = pass(*rt, plan);

  const std::string text = "capability denied: proposal has 3 actions, max allowed is 2";
  // Rejected actions add nothing to the cost, so the summary stays at its defaults.
  EXPECT_EQ(normalized(out.result),
            proposal_result("p", {rejected("a", text), rejected("b", text), rejected("c", text)},
                            ir::CostSummary{}));
  EXPECT_TRUE(out.before_states.empty());
  EXPECT_FALSE(rt->state->store_exists("k"));
  EXPECT_EQ(executor->calls("ok"), 0);
  // Of the listed kinds only the receipt is logged. With nothing run there is no state to snapshot
  // or roll back.
  EXPECT_EQ(kinds_among(*rt, {"proposal_received", "state_snapshot", "state_rollback",
                              "action_executing"}),
            std::vector<std::string>{"proposal_received"});
}

TEST(ExecutionPass, TenantIdThatCannotNameATenantIsRefusedWhole) {
  auto rt = runtime_with(basic_executor(), kBasicTools);
  // Tenant keys are stored as "tenant:<id>:<key>", as in "tenant:t1:k". With the id "a:b",
  // "tenant:a:b:k" could also be read as key "b:k" of tenant "a", so the id is refused before
  // anything runs.
  const std::optional<RuntimeScope> scope = RuntimeScope{std::nullopt, "a:b", {}};
  const PassOutcome out = pass(*rt, plan_of("p", {tool_action("a", "ok")}), scope);
  EXPECT_EQ(normalized(out.result),
            proposal_result("p",
                            {rejected("a", "invalid tenant id 'a:b': a tenant id must not "
                                           "contain ':'")},
                            ir::CostSummary{}));
}

// One budget scenario. expected lists the results in plan order, and ok_calls is how often the
// "ok" tool really ran, which shows that a skipped action was not started.
struct BudgetCase {
  std::string name;
  CostBudget budget;
  std::vector<ir::Action> actions;
  std::vector<ir::ActionResult> expected;
  int ok_calls;
};

TEST(ExecutionPass, CostBudgetStopsActionsInBothKindsOfLevel) {
  const std::string over = "cost budget exceeded";
  const auto done = [](std::string id) {
    return result_of(std::move(id), ActionStatus::succeeded, std::nullopt, Value("done"));
  };
  const auto skip = FailureBehavior::skip;
  std::vector<BudgetCase> cases;
  // The second budget field caps tool calls. a uses the single call, then b and c are skipped with
  // the budget text, not with an abort text, although they have the default abort behavior.
  cases.push_back({"tool cap, sequential level", CostBudget{std::nullopt, 1, std::nullopt},
                   {tool_action("a", "ok"), tool_action("b", "ok"), tool_action("c", "ok")},
                   {done("a"), skipped("b", over), skipped("c", over)},
                   1});
  // The same outcome is required when the actions may run side by side. The cap has to be checked
  // as each action starts; counting only finished calls could let all three through.
  cases.push_back({"tool cap, concurrent level", CostBudget{std::nullopt, 1, std::nullopt},
                   {tool_action("a", "ok", skip), tool_action("b", "ok", skip),
                    tool_action("c", "ok", skip)},
                   {done("a"), skipped("b", over), skipped("c", over)},
                   1});
  // The third budget field caps executed actions of any kind: 2 lets a and b run and leaves c out.
  cases.push_back({"executed-action cap, concurrent level", CostBudget{std::nullopt, std::nullopt, 2},
                   {tool_action("a", "ok", skip), tool_action("b", "ok", skip),
                    tool_action("c", "ok", skip)},
                   {done("a"), done("b"), skipped("c", over)},
                   2});
  // A duration budget of 0.0 is already used up when the level starts, so not even the first
  // action runs.
  cases.push_back({"zero duration, concurrent level", CostBudget{0.0, std::nullopt, std::nullopt},
                   {tool_action("a", "ok", skip), tool_action("b", "ok", skip)},
                   {skipped("a", over), skipped("b", over)},
                   0});
  // The write is no tool call and leaves the cap of 1 untouched; a uses it and b is skipped. r is
  // a read in the next level and is skipped too: once the budget is exhausted, later levels do not
  // run, whatever their actions cost.
  cases.push_back({"exhausted budget skips later levels",
                   CostBudget{std::nullopt, 1, std::nullopt},
                   {write_action("w", "k", Value(1)), tool_action("a", "ok"),
                    tool_action("b", "ok"), read_action("r", "k")},
                   {result_of("w", ActionStatus::succeeded, std::nullopt, Value("written: k"),
                              {{"k", Value(1)}}),
                    done("a"), skipped("b", over), skipped("r", over)},
                   1});

  for (const auto& c : cases) {
    // Each case gets a new executor and runtime, so calls and spending do not carry over.
    auto executor = basic_executor();
    auto rt = runtime_with(executor, kBasicTools);
    run(rt->governance.cost_budget.set(c.budget));

    const PassOutcome out = pass(*rt, plan_of("p", c.actions));

    EXPECT_EQ(normalized(out.result).results, c.expected) << c.name;
    EXPECT_EQ(executor->calls("ok"), c.ok_calls) << c.name;
    // Budget exhaustion alone neither rolls back nor fails the pass.
    EXPECT_TRUE(events_of_kind(*rt, "state_rollback").empty()) << c.name;
    EXPECT_EQ(spans_of(*rt)[0].status, eventlog::SpanStatus::ok) << c.name;
  }
}

TEST(ExecutionPass, CancellationIsSeenAtLevelBoundaries) {
  const std::string canceled = "canceled: cancellation requested by caller";
  {
    auto executor = basic_executor();
    auto rt = runtime_with(executor, kBasicTools);
    base::CancellationToken token;
    // Cancelled before the pass starts, so the first level boundary already stops it. Both actions
    // are skipped, none executed, and with nothing written there is nothing to roll back.
    token.cancel();
    const PassOutcome out = pass(*rt, plan_of("p", {write_action("w", "k", Value(1)),
                                                    tool_action("a", "ok")}),
                                 kNoScope, token);
    EXPECT_EQ(normalized(out.result),
              proposal_result("p", {skipped("w", canceled), skipped("a", canceled)},
                              cost_of(0, 0, 0, 2)));
    EXPECT_EQ(executor->calls("ok"), 0);
    EXPECT_TRUE(events_of_kind(*rt, "state_rollback").empty());
    EXPECT_EQ(spans_of(*rt)[0].status, eventlog::SpanStatus::ok);
  }
  {
    // A token cancelled while the first level runs stops the second level only.
    base::CancellationToken token;
    auto executor = basic_executor();
    // The handler captures a copy of the token. Cancelling the copy must reach the token given to
    // the pass, so the test relies on copies sharing one state.
    executor->on("cancel", [token](const Value&) -> boost::asio::awaitable<ToolOutcome> {
      token.cancel();
      co_return ToolOutcome::success(Value("cancelled"));
    });
    auto rt = runtime_with(executor, {"ok", "cancel"});
    // w and c share the first level, since neither depends on the other, and r waits for "k". The
    // cancellation arrives while c runs, so the level completes and only r is skipped.
    const PassOutcome out = pass(*rt,
                                 plan_of("p", {write_action("w", "k", Value(1)),
                                               tool_action("c", "cancel"), read_action("r", "k")}),
                                 kNoScope, token);
    EXPECT_EQ(normalized(out.result).results,
              (std::vector{result_of("w", ActionStatus::succeeded, std::nullopt,
                                     Value("written: k"), {{"k", Value(1)}}),
                           result_of("c", ActionStatus::succeeded, std::nullopt,
                                     Value("cancelled")),
                           skipped("r", canceled)}));
    // Cancellation is not an abort: the write made before it stays in the store.
    EXPECT_EQ(rt->state->store_get("k"), Value(1));
  }
}

// While the pass waits in its last action, another run on the same store writes: one key the
// pass never touched, and one key on top of the pass's own write. The rollback undoes only what
// is still the pass's.
TEST(ExecutionPass, RollbackUndoesOnlyThisPassesWritesThatStillHold) {
  auto executor = basic_executor();
  auto rt = runtime_with(executor, kBasicTools);
  // A second runtime on the same store but with an event log and policies of its own, standing for
  // an unrelated run.
  auto other = new_runtime_with_shared(rt->state, std::make_shared<SharedEventLog>(std::in_place),
                                       std::make_shared<PolicyList>());
  // Seeded before the pass so that both keys have an earlier value. Undoing "kept" must bring back
  // 5, whereas "mine" has no earlier value and must be removed.
  rt->state->store_set("kept", Value(5), "setup");
  rt->state->store_set("shared", Value(0), "setup");

  const auto other_plan = plan_of("other", {write_action("o1", "other", Value(42)),
                                            write_action("o2", "shared", Value(99))});
  // Runs the other proposal to its end inside the pass's last action, after the three writes, and
  // then fails so that the pass aborts and rolls back. other_plan is captured by reference, which
  // holds because the test waits for the pass before leaving the scope.
  executor->on("interloper",
               [other, &other_plan](const Value&) -> boost::asio::awaitable<ToolOutcome> {
                 const ir::ProposalResult result = co_await proposal_run_entry(*other, other_plan);
                 EXPECT_TRUE(ir::all_actions_succeeded(result));
                 co_return ToolOutcome::failure("interrupted");
               });
  register_tools(*rt, {"interloper"});

  const auto plan = plan_of("mine", {write_action("w1", "mine", Value(1)),
                                     write_action("w2", "kept", Value(6)),
                                     write_action("w3", "shared", Value(1)),
                                     tool_action("t", "interloper")});
  const PassOutcome out = pass(*rt, plan);

  ASSERT_EQ(out.result.results.back().status, ActionStatus::failed);
  EXPECT_FALSE(rt->state->store_exists("mine"));            // created by the pass: removed
  EXPECT_EQ(rt->state->store_get("kept"), Value(5));        // overwritten by the pass: restored
  // The store holds 99 and not the 1 that w3 wrote, so the key is no longer the pass's to undo.
  // Restoring 0 would destroy the other run's write.
  EXPECT_EQ(rt->state->store_get("shared"), Value(99));     // the other run wrote last: kept
  EXPECT_EQ(rt->state->store_get("other"), Value(42));      // never the pass's: kept
  // The results still report what ran.
  EXPECT_EQ(out.result.results[1].state_changes, (ir::ValueMap{{"kept", Value(6)}}));
  // The undo is journalled, the removal included, under the actions whose writes it withdraws.
  const auto journal = rt->state->journal_since(0);
  // The undo writes the last two entries, first "mine" and then "kept". "shared" was left alone
  // and adds no entry.
  ASSERT_GE(journal.size(), 2u);
  const state::StateChange& removed = journal[journal.size() - 2];
  const state::StateChange& restored = journal.back();
  EXPECT_EQ(removed.key, "mine");
  EXPECT_EQ(removed.old_value, Value(1));
  // An empty new value is how the journal records a removal.
  EXPECT_EQ(removed.new_value, std::nullopt);
  EXPECT_EQ(removed.action_id, "w1");
  EXPECT_EQ(restored.key, "kept");
  EXPECT_EQ(restored.old_value, Value(6));
  EXPECT_EQ(restored.new_value, Value(5));
  EXPECT_EQ(restored.action_id, "w2");
}

TEST(ExecutionPass, TenantRollbackStaysInsideTheTenant) {
  auto executor = basic_executor();
  auto rt = runtime_with(executor, kBasicTools);
  // The tenant's "k" is stored as "tenant:t1:k". Seeding it under the full name gives the pass an
  // earlier value to restore.
  rt->state->store_set("tenant:t1:k", Value("old"), "setup");
  state::StateStore* store = rt->state.get();
  executor->on("global_write", [store](const Value&) -> boost::asio::awaitable<ToolOutcome> {
    // Writes straight to the store, outside the tenant and not as an action of the plan, so the
    // rollback must leave "g" as it is.
    store->store_set("g", Value(1), "elsewhere");
    co_return ToolOutcome::failure("stop");
  });
  register_tools(*rt, {"global_write"});
  const std::optional<RuntimeScope> scope = RuntimeScope{std::nullopt, "t1", {}};

  const PassOutcome out = pass(*rt,
                               plan_of("p", {write_action("a", "k", Value("new")),
                                             write_action("b", "fresh", Value(true)),
                                             tool_action("c", "global_write")}),
                               scope);

  // The results name keys as the tenant sees them, "k", while the store holds the prefixed key.
  EXPECT_EQ(out.result.results[0].state_changes, (ir::ValueMap{{"k", Value("new")}}));
  EXPECT_EQ(rt->state->store_get("tenant:t1:k"), Value("old"));
  EXPECT_FALSE(rt->state->store_exists("tenant:t1:fresh"));
  EXPECT_EQ(rt->state->store_get("g"), Value(1));
  // The snapshot event shows the tenant's keys as they were.
  EXPECT_EQ(events_of_kind(*rt, "state_snapshot")[0].data.at("state"),
            Value(json::Object{{"tenant:t1:k", Value("old")}}));
}

TEST(ExecutionPass, AbortWithdrawsStoredIdempotentResults) {
  // Declared before the runtime, so the directory is removed only after the runtime that writes
  // its journal there is destroyed.
  kiv::testing::TempDir tmp;
  const auto dir = tmp.path();
  const auto journal = dir / "idempotency.jsonl";

  auto executor = basic_executor();
  auto rt = runtime_with(executor, kBasicTools);
  run(rt->run_settings.idempotency_journal_path.set(journal));
  ir::Action write = write_action("w", "k", Value(1));
  write.idempotent = true;

  // w succeeds and its result is stored, then f aborts the pass and the write is undone. The
  // stored result has to go as well, or a repeat of w would be answered with a success whose write
  // no longer exists.
  pass(*rt, plan_of("p", {write, tool_action("f", "fail")}));

  // try_lock must succeed here, which holds because the pass is over and nothing else uses the
  // results.
  EXPECT_TRUE((*rt->idempotent_results.try_lock())->empty());
  const auto lines = base::read_lines(journal).lines;
  // The withdrawal is appended, not edited in: line one is the success, line two has the same key
  // with a null result. Read in order, the later line cancels the earlier one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"status\":\"succeeded\""));
  const Value first = json::read<Value>(lines[0]);
  const Value last = json::read<Value>(lines[1]);
  // Checked apart from is_null, so that a line with no "result" at all is not taken for a
  // withdrawal.
  ASSERT_TRUE(last.contains("result"));
  EXPECT_TRUE(last["result"].is_null());
  EXPECT_EQ(last["key"], first["key"]);
}

}  // namespace
}  // namespace kiv::engine
