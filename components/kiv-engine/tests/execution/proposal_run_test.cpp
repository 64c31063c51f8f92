// Whole proposal runs: the scope event, strict conflicts, admission refusals and operator
// approvals, replanning with its checks and events, and the trajectory outcome of each run.

#include "kiv/engine/execution/proposal_run.hpp"

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/file.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/engine/execution/replan.hpp"
#include "execution/trajectory.hpp"
#include "kiv/engine/gates/verify_gate.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "proposal_test_support.hpp"

namespace kiv::engine {
namespace proposal_run_test {

using namespace proposal_testing;
using ir::ActionStatus;
using ir::FailureBehavior;
using json::Value;

// ---- fakes -----------------------------------------------------------------------------------

class FixedGate final : public AdmissionGate {
 public:
  // Both arguments are taken by value and moved into the members, so a caller can reuse one
  // decision for several gates, as the refusal table does with its approval decision.
  FixedGate(std::string name, AdmissionDecision decision)
      : name_(std::move(name)), decision_(std::move(decision)) {}
  std::string name() const override { return name_; }
  boost::asio::awaitable<AdmissionDecision> evaluate(const ir::ActionProposal&,
                                                     const AdmissionContext&) override {
    // Returns a copy of the stored decision, so the gate gives the same answer however often it is
    // asked, including for a revised plan.
    co_return decision_;
  }

 private:
  std::string name_;
  AdmissionDecision decision_;
};

// Denies proposals whose id is `refused_id`, admits the rest.
class RefuseIdGate final : public AdmissionGate {
 public:
  explicit RefuseIdGate(std::string refused_id) : refused_id_(std::move(refused_id)) {}
  std::string name() const override { return "id-gate"; }
  boost::asio::awaitable<AdmissionDecision> evaluate(const ir::ActionProposal& proposal,
                                                     const AdmissionContext&) override {
    // The comparison is by id alone. A submitted plan "p" gets through while its revision "bad" is
    // refused by the same installed gate.
    if (proposal.id == refused_id_) co_return AdmissionDecision::deny("not that one");
    co_return AdmissionDecision::admit();
  }

 private:
  std::string refused_id_;
};

// Reports, per proposal id, the issues and conflicts it was given; counts its calls.
class FakeVerifier final : public PlanVerifier {
 public:
  // The interface method is const, which is why the call counters are mutable. The snapshot,
  // registry and last argument are ignored, so the answer depends on the proposal id alone.
  VerificationResult verify_plan(const ir::ActionProposal& proposal, const state::ValueSnapshot&,
                                 const ToolRegistry*, std::uint64_t) const override {
    ++verify_calls;
    VerificationResult report;
    // An id that has no entry yields a report with no issues, so a test lists just the plans it
    // wants refused.
    if (auto it = issues.find(proposal.id); it != issues.end()) report.issues = it->second;
    for (const auto& issue : report.issues) {
      // Only severity "error" clears the flag. A plan with nothing but warnings keeps the default
      // value of `valid`.
      if (issue.severity == "error") report.valid = false;
    }
    return report;
  }
  TransactionReport check_transaction_conflicts(const ir::ActionProposal& proposal,
                                                const state::VersionMap&,
                                                const state::ValueSnapshot&) const override {
    ++conflict_calls;
    TransactionReport report;
    if (auto it = conflicts.find(proposal.id); it != conflicts.end()) report.conflicts = it->second;
    // Consistency here means an empty conflict list, so a conflict that names no actions still
    // makes the report inconsistent. The run is nevertheless expected to go ahead in that case.
    report.consistent = report.conflicts.empty();
    return report;
  }

  // Keyed by proposal id and filled before the run starts. The same goes for `conflicts` below.
  std::map<std::string, std::vector<VerificationIssue>> issues;
  std::map<std::string, std::vector<TransactionConflict>> conflicts;
  mutable int verify_calls = 0;
  mutable int conflict_calls = 0;
};

// Answers each call with the next scripted outcome and keeps the contexts it saw.
class ScriptedReplanner final : public ReplanCallback {
 public:
  boost::asio::awaitable<Outcome<ir::ActionProposal>> replan(const ReplanContext& context) override {
    // Stores a copy, because the context is a reference whose lifetime belongs to the caller and
    // the tests read it after the run has ended.
    contexts.push_back(context);
    // The answer must be copied out before `pop_front`, which destroys the element that `front`
    // refers to. A test has to queue at least one answer per expected call, since `front` on an
    // empty deque is undefined behaviour.
    Outcome<ir::ActionProposal> next = answers.front();
    answers.pop_front();
    co_return next;
  }
  std::deque<Outcome<ir::ActionProposal>> answers;
  std::vector<ReplanContext> contexts;
};

// A trajectory directory (not created yet) in a scratch directory removed at the end.
class TrajectoryDir {
 public:
  const std::filesystem::path& path() const { return path_; }

  // Reads every line of every file in the directory as one JSON record. Directory iteration order
  // is unspecified, so the tests first assert that there is exactly one record before they index
  // into the result.
  std::vector<TrajectoryRecord> records() const {
    std::vector<TrajectoryRecord> out;
    // A missing directory counts as no records. Iterating it would throw, and a run that writes no
    // trajectory may leave the directory uncreated.
    if (!std::filesystem::exists(path_)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      for (const auto& line : base::read_lines(entry.path()).lines) {
        out.push_back(json::read<TrajectoryRecord>(line));
      }
    }
    return out;
  }

 private:
  // Must stay declared before `path_`, whose initializer calls `scratch_.path()`; members are
  // initialized in declaration order.
  kiv::testing::TempDir scratch_;
  std::filesystem::path path_ = scratch_.path() / "trajectories";
};

// Scripts two tools: "ok" answers "done" and "fail" fails with "boom". These strings reappear in
// the expected results and in the failed actions handed to the replanner.
std::shared_ptr<ScriptedExecutor> basic_executor() {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->on("ok", answers(Value("done")));
  executor->on("fail", fails("boom"));
  return executor;
}

std::shared_ptr<Runtime> basic_runtime(std::shared_ptr<ScriptedExecutor> executor,
                                       const TrajectoryDir* trajectories = nullptr) {
  // Registers just "ok" and "fail". A plan that calls another tool, such as "nope", has that
  // action rejected, which the trajectory outcome cases rely on.
  auto rt = runtime_with(std::move(executor), {"ok", "fail"});
  // With a null pointer the store setting is left untouched. Tests that check the record pass a
  // directory, which has to outlive the run.
  if (trajectories != nullptr) rt->run_settings.trajectory_store = trajectories->path();
  return rt;
}

// Drives the run's coroutine to completion and hands back its result, so the checks that follow
// see a finished run. The delay test cannot use this, because it has to move the clock while the
// run is pending.
ir::ProposalResult execute(Runtime& rt, const ir::ActionProposal& plan) {
  return run(proposal_run_entry(rt, plan));
}

ApprovalRecord approval(std::string fingerprint, ApprovalDecision decision) {
  ApprovalRecord record;
  record.fingerprint = std::move(fingerprint);
  record.decision = decision;
  return record;
}

// ---- scope -----------------------------------------------------------------------------------

TEST(ProposalRun, ScopeEventListsOnlyWhatTheScopeCarries) {
  auto rt = basic_runtime(basic_executor());
  const auto plan = plan_of("p", {tool_action("a", "ok")});
  const std::optional<base::CancellationToken> no_token;

  // The optional is engaged but its scope is value-initialized and names no caller. This shows
  // that the presence of a scope is not enough to produce an event.
  const std::optional<RuntimeScope> only_claims = RuntimeScope{};
  run(run_proposal_with_replan(*rt, plan, std::nullopt, only_claims, no_token));
  EXPECT_TRUE(events_of_kind(*rt, "session_scope").empty());

  // The second field is deliberately empty. The exact comparison below then shows that an unset
  // field is left out of the event data rather than written as null.
  const std::optional<RuntimeScope> caller = RuntimeScope{"alice", std::nullopt, {{"role", Value("ops")}}};
  run(run_proposal_with_replan(*rt, plan, std::nullopt, caller, no_token));
  // Both runs share one runtime and one event log, so a count of one also confirms that the first
  // run added nothing.
  const auto scopes = events_of_kind(*rt, "session_scope");
  ASSERT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].data, (eventlog::EventData{{"caller_id", Value("alice")},
                                                  {"claims", Value::object({{"role", Value("ops")}})}}));
  EXPECT_EQ(scopes[0].proposal_id, "p");
  EXPECT_FALSE(scopes[0].action_id);
}

// ---- admission -------------------------------------------------------------------------------

struct AdmissionCase {
  std::string name;
  std::vector<std::shared_ptr<AdmissionGate>> gates;
  std::vector<ApprovalRecord> ledger;  // none: no ledger at all
  std::string message;
};

// Each case runs the same two-action plan behind different gates and expects both actions to be
// rejected with the identical message, at zero cost.
TEST(ProposalRun, AdmissionRefusalRejectsEveryActionWithZeroCost) {
  auto gate = [](std::string name, AdmissionDecision d) {
    return std::make_shared<FixedGate>(std::move(name), std::move(d));
  };
  // One decision serves three cases. They differ in what the ledger holds for fingerprint "F": no
  // ledger, a rejection, or an approval that a later gate makes useless.
  const auto approval_b = AdmissionDecision::require_approval("F", "needs review");
  // The message is the reason followed by the gate name, so an empty reason leaves " (gate: X)"
  // with its leading space. In the last case B was approved and C denies with "no", yet the text
  // names B: the reported gate is the first one that did not simply admit.
  std::vector<AdmissionCase> cases = {
      {"deny", {gate("X", AdmissionDecision::deny("too risky"))}, {}, "too risky (gate: X)"},
      {"deny with empty reason", {gate("X", AdmissionDecision::deny(""))}, {}, " (gate: X)"},
      {"approval without ledger", {gate("B", approval_b)}, {},
       "requires human approval (gate: B; needs review); approve fingerprint 'F' then re-run"},
      {"approval rejected by operator", {gate("B", approval_b)},
       {approval("F", ApprovalDecision::rejected)}, "rejected by operator (gate: B; fingerprint: F)"},
      {"approval granted but a later gate denies",
       {gate("A", AdmissionDecision::admit()), gate("B", approval_b),
        gate("C", AdmissionDecision::deny("no"))},
       {approval("F", ApprovalDecision::approved)}, "needs review (gate: B)"},
  };

  for (const auto& c : cases) {
    TrajectoryDir trajectories;
    auto executor = basic_executor();
    auto rt = basic_runtime(executor, &trajectories);
    run(rt->governance.admission_gates.set(c.gates));
    // Installs a ledger only when the case has records, so an empty list tests the path with no
    // ledger rather than one with an empty ledger.
    if (!c.ledger.empty()) {
      ApprovalLedger ledger = new_in_memory_ledger();
      for (const auto& record : c.ledger) ledger.records[record.fingerprint] = record;
      run(rt->governance.approval_ledger.set(ledger));
    }
    // One state write and one tool call, so that both kinds of side effect can be shown not to
    // have happened: "k" stays absent and "ok" is not called.
    const auto plan = plan_of("p", {write_action("w", "k", Value(1)), tool_action("a", "ok")});

    const ir::ProposalResult result = execute(*rt, plan);

    EXPECT_EQ(normalized(result),
              proposal_result("p", {rejected("w", c.message), rejected("a", c.message)},
                              ir::CostSummary{}))
        << c.name;
    EXPECT_EQ(executor->calls("ok"), 0) << c.name;
    EXPECT_FALSE(rt->state->store_exists("k")) << c.name;
    // One decision event is expected per gate, not per gate up to the refusal. In the last case
    // that means three events, so C is still evaluated after B asked for approval.
    EXPECT_EQ(events_of_kind(*rt, "admission_gate_decision").size(), c.gates.size()) << c.name;
    // A refused proposal does not reach its pass, which is what `proposal_received` marks.
    EXPECT_TRUE(events_of_kind(*rt, "proposal_received").empty()) << c.name;
    // An admission refusal still leaves a trajectory record, unlike a strict conflict. It holds
    // one `action_rejected` event for each of the two actions, with no prior state because nothing
    // ran.
    const auto records = trajectories.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].outcome, TrajectoryOutcome::failed);
    EXPECT_EQ(records[0].replan_attempts, 0u);
    ASSERT_EQ(records[0].events.size(), 2u);
    EXPECT_EQ(records[0].events[0].kind, "action_rejected");
    EXPECT_FALSE(records[0].events[0].state_before);
  }
}

TEST(ProposalRun, ApprovedFingerprintLetsTheProposalRun) {
  auto executor = basic_executor();
  auto rt = basic_runtime(executor);
  run(rt->governance.admission_gates.set(
      {std::make_shared<FixedGate>("A", AdmissionDecision::admit()),
       std::make_shared<FixedGate>("B", AdmissionDecision::require_approval("F", "review"))}));
  ApprovalLedger ledger = new_in_memory_ledger();
  // The record is stored under the fingerprint that gate B asks for; that match is what turns its
  // request into permission to run.
  ledger.records["F"] = approval("F", ApprovalDecision::approved);
  run(rt->governance.approval_ledger.set(ledger));

  const ir::ProposalResult result = execute(*rt, plan_of("p", {tool_action("a", "ok")}));

  EXPECT_TRUE(ir::all_actions_succeeded(result));
  const auto decisions = events_of_kind(*rt, "admission_gate_decision");
  ASSERT_EQ(decisions.size(), 2u);
  // An admitting gate logs just three fields. The reason, blocked list and fingerprint appear in
  // the event of the gate that needs approval.
  EXPECT_EQ(decisions[0].data, (eventlog::EventData{{"gate", Value("A")},
                                                     {"phase", Value("admission")},
                                                     {"decision", Value("allow")}}));
  // The event keeps the gate's own answer, "needs_approval", even though the ledger already
  // approves it. The operator's decision is logged separately as `approval_recorded`.
  EXPECT_EQ(decisions[1].data, (eventlog::EventData{{"gate", Value("B")},
                                                     {"phase", Value("admission")},
                                                     {"decision", Value("needs_approval")},
                                                     {"reason", Value("review")},
                                                     {"blocked", Value(json::Array{})},
                                                     {"fingerprint", Value("F")}}));
  const auto recorded = events_of_kind(*rt, "approval_recorded");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].data, (eventlog::EventData{{"fingerprint", Value("F")},
                                                    {"gate", Value("B")},
                                                    {"approval", Value("approved")},
                                                    {"applied", Value(true)}}));
  // Admission events come before the pass.
  EXPECT_EQ(kinds_among(*rt, {"approval_recorded", "proposal_received"}),
            (std::vector<std::string>{"approval_recorded", "proposal_received"}));
}

// An exception from a gate must count as a refusal and not escape from the run. If it were treated
// as an admission, a broken gate would let the plan through.
TEST(ProposalRun, GateThatThrowsRefusesTheProposal) {
  class ThrowingGate final : public AdmissionGate {
   public:
    std::string name() const override { return "broken"; }
    boost::asio::awaitable<AdmissionDecision> evaluate(const ir::ActionProposal&,
                                                       const AdmissionContext&) override {
      throw std::runtime_error("lost");
      // Unreachable, but needed: the `co_return` makes this function a coroutine. The exception is
      // therefore raised when the gate is awaited, not while the awaitable is being created.
      co_return AdmissionDecision::admit();
    }
  };
  auto executor = basic_executor();
  auto rt = basic_runtime(executor);
  run(rt->governance.admission_gates.set({std::make_shared<ThrowingGate>()}));
  const ir::ProposalResult result = execute(*rt, plan_of("p", {tool_action("a", "ok")}));
  // The exception text becomes the reason, and the usual gate suffix is added to it. That is why
  // "broken" appears twice in the message.
  EXPECT_EQ(normalized(result).results,
            std::vector{rejected("a", "admission gate 'broken' failed: lost (gate: broken)")});
  EXPECT_EQ(executor->calls("ok"), 0);
}

// ---- strict conflicts ------------------------------------------------------------------------

TEST(ProposalRun, StrictConflictRefusesTheWholeProposal) {
  auto verifier = std::make_shared<FakeVerifier>();
  // The conflict names "a" and "b" but not "c", so the expected rejection of "c" shows that the
  // whole proposal is refused and not just the actions in conflict.
  verifier->conflicts["p"] = {TransactionConflict{ConflictKind::write_write, "k", {"a", "b"},
                                                  "both write k", "order them"}};
  const auto plan = plan_of("p", {write_action("a", "k", Value(1)), write_action("b", "k", Value(2)),
                                  tool_action("c", "ok")});

  // Strict mode off: no check at all.
  {
    auto rt = basic_runtime(basic_executor());
    rt->attachments.verifier = verifier;
    EXPECT_TRUE(ir::all_actions_succeeded(execute(*rt, plan)));
    // This must be read before the strict run below, which uses the same verifier and would raise
    // the counter.
    EXPECT_EQ(verifier->conflict_calls, 0);
  }
  // Strict mode on: refused whole, one event naming the first action, no trajectory.
  TrajectoryDir trajectories;
  auto executor = basic_executor();
  auto rt = basic_runtime(executor, &trajectories);
  rt->attachments.verifier = verifier;
  run(rt->governance.conflict_check.set(true));

  const ir::ProposalResult result = execute(*rt, plan);

  const std::string text =
      "transactional conflict with current shared state (strict mode); see TransactionConflict "
      "events for details and resolution";
  // The rejection text is generic and the same for all three actions. The key, explanation and
  // resolution are found in the event alone.
  EXPECT_EQ(normalized(result),
            proposal_result("p", {rejected("a", text), rejected("b", text), rejected("c", text)},
                            ir::CostSummary{}));
  EXPECT_FALSE(rt->state->store_exists("k"));
  EXPECT_EQ(executor->calls("ok"), 0);
  const auto conflicts = events_of_kind(*rt, "transaction_conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  // The event has room for one action id and takes the first of {"a", "b"}; the full list is in
  // its "actions" field.
  EXPECT_EQ(conflicts[0].action_id, "a");
  EXPECT_EQ(conflicts[0].data,
            (eventlog::EventData{{"kind", Value("write_write")},
                                 {"key", Value("k")},
                                 {"actions", Value::array({Value("a"), Value("b")})},
                                 {"explanation", Value("both write k")},
                                 {"resolution", Value("order them")}}));
  // A strict conflict writes no trajectory record at all, whereas an admission refusal writes one
  // with outcome `failed`.
  EXPECT_TRUE(trajectories.records().empty());
}

TEST(ProposalRun, ConflictWithoutActionsIsRecordedButDoesNotRefuse) {
  auto verifier = std::make_shared<FakeVerifier>();
  // The empty action list is the point of this case. There is no action to attach the conflict to,
  // so the event has no action id and the proposal still runs.
  verifier->conflicts["p"] = {TransactionConflict{ConflictKind::stale_assumption, "k", {},
                                                  "stale", "re-read"}};
  auto rt = basic_runtime(basic_executor());
  rt->attachments.verifier = verifier;
  run(rt->governance.conflict_check.set(true));

  EXPECT_TRUE(ir::all_actions_succeeded(execute(*rt, plan_of("p", {tool_action("a", "ok")}))));
  const auto conflicts = events_of_kind(*rt, "transaction_conflict");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_FALSE(conflicts[0].action_id);
}

// ---- replanning ------------------------------------------------------------------------------

struct ReplanFixture {
  TrajectoryDir trajectories;
  std::shared_ptr<ScriptedExecutor> executor = basic_executor();
  std::shared_ptr<Runtime> rt;
  // Created even when it is not installed, so a test can still check that it received no contexts.
  std::shared_ptr<ScriptedReplanner> replanner = std::make_shared<ScriptedReplanner>();

  // `max_replans` is the number of replan attempts a run may use, with zero turning replanning
  // off. Passing false for the second argument leaves the runtime without a callback.
  explicit ReplanFixture(std::uint32_t max_replans, bool install_callback = true) {
    rt = basic_runtime(executor, &trajectories);
    ReplanConfig config;
    config.max_replans = max_replans;
    run(rt->run_settings.replan_config.set(config));
    if (install_callback) {
      rt->attachments.replanner = replanner;
    }
  }

  // Keeps the events that describe the replanning decisions, in log order. Two kinds lack the
  // "replan_" prefix and have to be matched by name.
  std::vector<eventlog::Event> replan_events() const {
    std::vector<eventlog::Event> out;
    for (auto& e : events_of(*rt)) {
      const std::string_view name = eventlog::event_kind_name(e.kind);
      if (name.starts_with("replan_") || name == "branch_decision" ||
          name == "alternative_rejected") {
        out.push_back(std::move(e));
      }
    }
    return out;
  }
};

std::vector<std::string> names(const std::vector<eventlog::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(eventlog::event_kind_name(e.kind));
  return out;
}

TEST(ProposalRun, RevisedPlansAreUsedUntilOneSucceeds) {
  ReplanFixture f(2);
  ir::Action failing = tool_action("t1", "fail");
  // Given parameters so that the failed action reported to the callback can be checked to carry
  // them.
  failing.parameters = {{"q", Value(1)}};
  // "w" completes before "t1" fails. The failure then aborts the pass, which lets the test check
  // that a completed write is reported and yet rolled back.
  const auto submitted = plan_of("p", {write_action("w", "k", Value(1), FailureBehavior::skip),
                                       failing});
  f.replanner->answers.push_back(Outcome<ir::ActionProposal>::success(
      plan_of("v2", {tool_action("t2", "fail")})));
  f.replanner->answers.push_back(Outcome<ir::ActionProposal>::success(
      plan_of("v3", {tool_action("t3", "ok"), tool_action("t4", "ok")})));

  const ir::ProposalResult result = execute(*f.rt, submitted);

  // The last plan's result, under its own id.
  EXPECT_EQ(normalized(result),
            proposal_result("v3",
                            {result_of("t3", ActionStatus::succeeded, std::nullopt, Value("done")),
                             result_of("t4", ActionStatus::succeeded, std::nullopt, Value("done"))},
                            cost_of(2, 2, 0, 0)));

  // Events of the run carry the submitted id, events of each pass the id of the plan that ran.
  const auto events = f.replan_events();
  // Each attempt contributes the same four events, so index 3 closes the first attempt and index 7
  // the second.
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"replan_attempted", "branch_decision", "alternative_rejected",
                                      "replan_proposal_received", "replan_attempted",
                                      "branch_decision", "alternative_rejected",
                                      "replan_proposal_received"}));
  for (const auto& e : events) EXPECT_EQ(e.proposal_id, "p");
  EXPECT_EQ(events[0].data, (eventlog::EventData{{"attempt", Value(1)}, {"failed_count", Value(1)}}));
  EXPECT_EQ(events[1].data,
            (eventlog::EventData{{"branch", Value("replan")},
                                 {"reason", Value("actions failed; requesting a revised plan")},
                                 {"attempt", Value(1)}}));
  // Names the failed action "t1" and leaves out "w", which had completed.
  EXPECT_EQ(events[2].data,
            (eventlog::EventData{{"alternative", Value::array({Value("t1")})},
                                 {"reason", Value("plan superseded by replan after action failure")}}));
  EXPECT_EQ(events[3].data,
            (eventlog::EventData{{"attempt", Value(1)}, {"new_action_count", Value(1)}}));
  EXPECT_EQ(events[7].data,
            (eventlog::EventData{{"attempt", Value(2)}, {"new_action_count", Value(2)}}));
  std::vector<std::string> received;
  for (const auto& e : events_of_kind(*f.rt, "proposal_received")) received.push_back(*e.proposal_id);
  EXPECT_EQ(received, (std::vector<std::string>{"p", "v2", "v3"}));
  for (const auto& e : events_of_kind(*f.rt, "action_succeeded")) {
    if (e.action_id == "t3") {
      EXPECT_EQ(e.proposal_id, "v3");
    }
  }

  // What the callback was told.
  ASSERT_EQ(f.replanner->contexts.size(), 2u);
  const ReplanContext& first = f.replanner->contexts[0];
  EXPECT_EQ(first.proposal_id, "p");
  EXPECT_EQ(first.source, "test");
  EXPECT_EQ(first.attempt, 1u);
  // Counts the attempts left after the current one: with a limit of 2, the first call sees 2 - 1 =
  // 1 and the second sees 0.
  EXPECT_EQ(first.remaining_attempts, 1u);
  EXPECT_EQ(first.submitted_action_count, 2u);
  // "w" is listed as completed although its write has been undone, so a replanner that still needs
  // the write has to include it in the new plan.
  EXPECT_EQ(first.completed_action_ids, std::vector<std::string>{"w"});
  const FailedAction expected_failure{"t1", "boom", "fail", {{"q", Value(1)}}};
  EXPECT_EQ(first.failed_actions, std::vector<FailedAction>{expected_failure});
  // The aborted pass was rolled back before the callback saw the state.
  EXPECT_FALSE(first.state.contains("k"));
  EXPECT_EQ(f.replanner->contexts[1].attempt, 2u);
  EXPECT_EQ(f.replanner->contexts[1].remaining_attempts, 0u);
  // The second context describes the failure of "v2", the plan that ran last, not that of the
  // submitted plan.
  EXPECT_EQ(f.replanner->contexts[1].failed_actions[0].action_id, "t2");

  const auto records = f.trajectories.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, TrajectoryOutcome::replan_success);
  EXPECT_EQ(records[0].replan_attempts, 2u);
  // The record belongs to the submitted proposal even though the returned result carries the id
  // "v3".
  EXPECT_EQ(records[0].proposal_id, "p");
  EXPECT_EQ(records[0].action_count, 2u);
  // Of the three plans just "v3" calls "ok", so the recorded events are those of the final pass.
  EXPECT_EQ(records[0].events[0].tool, "ok");
}

struct RefusalCase {
  std::string name;
  // Called before the run starts, to make one of the checks refuse the revision "bad" while "p"
  // remains acceptable.
  std::function<void(Runtime&, FakeVerifier&)> arrange;
  std::string error;
};

TEST(ProposalRun, RefusedRevisedPlanCostsAnAttemptAndTheCurrentPlanRunsAgain) {
  const std::vector<RefusalCase> cases = {
      {"verification",
       [](Runtime&, FakeVerifier& v) {
         // Four issues go in and two come out in the text: those with severity "error" and code
         // `error`, joined by "; ". The `not_yet_available` issue is left out despite its
         // severity, and so is the warning.
         v.issues["bad"] = {{"x", "error", "state dependency 'z' not available at this point",
                             IssueCode::not_yet_available},
                            {"x", "error", "duplicate tool call: ok (2x)", IssueCode::error},
                            {"x", "warning", "something else", IssueCode::warning},
                            {"y", "error", "unknown tool 'nope'", IssueCode::error}};
       },
       "duplicate tool call: ok (2x); unknown tool 'nope'"},
      {"strict conflict",
       [](Runtime& rt, FakeVerifier& v) {
         run(rt.governance.conflict_check.set(true));
         // The key and actions given here do not show up in the replan error, which is a fixed
         // sentence for conflicts.
         v.conflicts["bad"] = {TransactionConflict{ConflictKind::read_write, "k", {"x"}, "", ""}};
       },
       "transactional conflict with current state"},
      {"admission",
       [](Runtime& rt, FakeVerifier&) {
         run(rt.governance.admission_gates.set({std::make_shared<RefuseIdGate>("bad")}));
       },
       "admission gate blocked replan (gate: id-gate; not that one)"},
  };

  for (const auto& c : cases) {
    auto verifier = std::make_shared<FakeVerifier>();
    // With a limit of one, the refused revision uses up the whole budget, so the failure of the
    // second pass ends the run.
    ReplanFixture f(1);
    c.arrange(*f.rt, *verifier);
    f.rt->attachments.verifier = verifier;
    f.replanner->answers.push_back(
        Outcome<ir::ActionProposal>::success(plan_of("bad", {tool_action("x", "ok")})));

    const ir::ProposalResult result = execute(*f.rt, plan_of("p", {tool_action("t", "fail")}));

    // The cost is that of a single pass even though "fail" was called twice: the result is the one
    // from the rerun.
    EXPECT_EQ(normalized(result), proposal_result("p", {failed("t", "boom")}, cost_of(0, 1, 0, 0)))
        << c.name;
    // The first call is the submitted pass and the second is its rerun after the refusal. "ok"
    // belongs to the refused plan, so its count stays at zero.
    EXPECT_EQ(f.executor->calls("fail"), 2) << c.name;
    EXPECT_EQ(f.executor->calls("ok"), 0) << c.name;
    const auto events = f.replan_events();
    // `replan_rejected` comes from the refusal and `replan_exhausted` follows once the rerun has
    // failed too. No second `replan_attempted` appears, because no attempts are left.
    ASSERT_EQ(names(events),
              (std::vector<std::string>{"replan_attempted", "branch_decision",
                                        "alternative_rejected", "replan_rejected",
                                        "replan_exhausted"}))
        << c.name;
    EXPECT_EQ(events[3].data,
              (eventlog::EventData{{"error", Value(c.error)}, {"attempt", Value(1)}}))
        << c.name;
    EXPECT_EQ(events[4].data, (eventlog::EventData{{"attempts", Value(1)}})) << c.name;
    const auto records = f.trajectories.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].outcome, TrajectoryOutcome::replan_exhausted) << c.name;
    EXPECT_EQ(records[0].replan_attempts, 1u) << c.name;
  }
}

TEST(ProposalRun, RunsThatCannotReplanEndFailed) {
  struct Case {
    std::string name;
    std::uint32_t max_replans;
    bool callback;
  };
  // Covers each missing precondition by itself: a callback with a limit of zero, then a limit of
  // two with no callback.
  for (const Case& c : {Case{"replanning off", 0, true}, Case{"no callback", 2, false}}) {
    ReplanFixture f(c.max_replans, c.callback);
    const ir::ProposalResult result = execute(*f.rt, plan_of("p", {tool_action("t", "fail")}));
    EXPECT_EQ(result.results[0].status, ActionStatus::failed) << c.name;
    // Not even `replan_exhausted` is logged, and the outcome is `failed`: a run that could not
    // replan differs from one that used up its attempts.
    EXPECT_TRUE(f.replan_events().empty()) << c.name;
    EXPECT_TRUE(f.replanner->contexts.empty()) << c.name;
    const auto records = f.trajectories.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].outcome, TrajectoryOutcome::failed) << c.name;
    EXPECT_EQ(records[0].replan_attempts, 0u) << c.name;
  }
}

TEST(ProposalRun, CallbackErrorEndsTheRunFailed) {
  ReplanFixture f(3);
  // One answer is queued although three attempts are allowed. An error from the callback must end
  // the run at once, so a second call is not expected.
  f.replanner->answers.push_back(Outcome<ir::ActionProposal>::failure("no idea"));

  const ir::ProposalResult result = execute(*f.rt, plan_of("p", {tool_action("t", "fail")}));

  EXPECT_EQ(normalized(result), proposal_result("p", {failed("t", "boom")}, cost_of(0, 1, 0, 0)));
  // One call means that the submitted plan is not run again, in contrast to a revision that
  // arrives and is then refused.
  EXPECT_EQ(f.executor->calls("fail"), 1);
  const auto events = f.replan_events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"replan_attempted", "branch_decision",
                                                     "alternative_rejected", "replan_exhausted"}));
  // The same event kind as for a spent budget but with different data: a reason, the callback's
  // error and the attempt, in place of the total "attempts".
  EXPECT_EQ(events[3].data, (eventlog::EventData{{"reason", Value("callback_error")},
                                                  {"error", Value("no idea")},
                                                  {"attempt", Value(1)}}));
  const auto records = f.trajectories.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, TrajectoryOutcome::failed);
  // An attempt was announced in the events, but no revised plan came back, so the record counts
  // zero attempts and the outcome is `failed`, not `replan_exhausted`.
  EXPECT_EQ(records[0].replan_attempts, 0u);
}

TEST(ProposalRun, CallbackWaitsForTheReplanDelay) {
  base::ManualClock clock;
  auto executor = basic_executor();
  // Built step by step because `basic_runtime` has no way to pass in a clock. The clock is
  // declared first so that it outlives the runtime.
  auto rt = new_runtime(clock);
  run(with_tool_executor(*rt, executor));
  register_tools(*rt, {"ok", "fail"});
  ReplanConfig config;
  config.max_replans = 1;
  config.delay_ms = 250;
  run(rt->run_settings.replan_config.set(config));
  auto replanner = std::make_shared<ScriptedReplanner>();
  replanner->answers.push_back(
      Outcome<ir::ActionProposal>::success(plan_of("v2", {tool_action("b", "ok")})));
  rt->attachments.replanner = replanner;
  const auto plan = plan_of("p", {tool_action("a", "fail")});

  // Starts the run without waiting for its result, which leaves this thread free to advance the
  // clock.
  auto done = kiv::testing::start(proposal_run_entry(*rt, plan));
  // The run must already be asleep before time moves. If the clock advanced first, the delay would
  // be measured from a later start and the total of 250 ms below would not wake it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));
  // The context was taken before the pause; the call waits for it.
  EXPECT_TRUE(replanner->contexts.empty());
  // Stops one millisecond short of the 250 ms delay. Settling afterwards gives a call made too
  // early the chance to show up before the check.
  clock.advance(std::chrono::milliseconds(249));
  kiv::testing::settle();
  EXPECT_TRUE(replanner->contexts.empty());
  // 249 + 1 = 250, exactly the configured delay, so reaching the deadline is enough and it need
  // not be passed.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(done.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_EQ(done.get().proposal_id, "v2");
  EXPECT_EQ(replanner->contexts.size(), 1u);
}

// ---- trajectory outcome ----------------------------------------------------------------------

TEST(ProposalRun, TrajectoryOutcomeOfRunsWithoutReplanning) {
  struct Case {
    std::string name;
    ir::ActionProposal plan;
    TrajectoryOutcome outcome;
  };
  // "nope" is not registered, so its actions are rejected. In the mixed case `skip` lets "b" run
  // after "a" is rejected, and one success is enough for the run to count as successful. An empty
  // plan has nothing rejected and is a success as well.
  const std::vector<Case> cases = {
      {"all succeeded", plan_of("p", {tool_action("a", "ok")}), TrajectoryOutcome::success},
      // Rejections do not ask for a replan, but a run that rejected everything failed.
      {"all rejected", plan_of("p", {tool_action("a", "nope"), tool_action("b", "nope")}),
       TrajectoryOutcome::failed},
      {"some rejected", plan_of("p", {tool_action("a", "nope", FailureBehavior::skip),
                                      tool_action("b", "ok", FailureBehavior::skip)}),
       TrajectoryOutcome::success},
      {"empty plan", plan_of("p", {}), TrajectoryOutcome::success},
  };
  for (const auto& c : cases) {
    TrajectoryDir trajectories;
    auto rt = basic_runtime(basic_executor(), &trajectories);
    execute(*rt, c.plan);
    const auto records = trajectories.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].outcome, c.outcome) << c.name;
    // The count takes in every submitted action, rejected ones too: the all-rejected plan records
    // 2 and the empty plan 0.
    EXPECT_EQ(records[0].action_count, c.plan.actions.size()) << c.name;
  }
}

TEST(ProposalRun, TrajectoryWriteFailureIsReportedAsAnEvent) {
  kiv::testing::TempDir tmp;
  const auto blocker = tmp.path() / "blocker";
  // A regular file stands where a parent directory is needed, so creating "blocker/sub" has to
  // fail whatever the permissions are.
  base::write_file_atomic(blocker, "not a directory");
  auto rt = basic_runtime(basic_executor());
  rt->run_settings.trajectory_store = blocker / "sub";

  const ir::ProposalResult result = execute(*rt, plan_of("p", {tool_action("a", "ok")}));

  // Failing to store the record must not change the outcome of the actions themselves.
  EXPECT_TRUE(ir::all_actions_succeeded(result));
  const auto failures = events_of_kind(*rt, "action_failed");
  ASSERT_EQ(failures.size(), 1u);
  // The event reuses the kind `action_failed`. The missing action id and the
  // `trajectory_persist_error` key tell it apart from a real action failure.
  EXPECT_FALSE(failures[0].action_id);
  EXPECT_EQ(failures[0].proposal_id, "p");
  // Matches just the fixed part of the message, so the test does not depend on any further detail
  // in the text.
  EXPECT_THAT(failures[0].data.at("trajectory_persist_error").as_string(),
              ::testing::HasSubstr("failed to create trajectory directory"));
}

}  // namespace
}  // namespace kiv::engine
