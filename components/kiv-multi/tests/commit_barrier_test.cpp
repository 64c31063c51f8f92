/*
 * Runs small batches of operations through the commit barrier and checks the decision, the
 * per-agent answer and the event it logs. Control goes from op() through barrier(), which runs the
 * batch on fresh shared parts and hands back the gate view with the last logged event. The cases
 * climb from allow, through holding one agent for approval, to rejecting the whole batch. The last
 * test skips the run and builds a view straight from a handmade gate, to pin who counts as held.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/eventlog/event.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/concurrency.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::multi {
namespace commit_barrier_test {

using kiv::json::Value;
namespace verify = kiv::verify;

// Fills AgentOp by position, so the order of the braces must follow the struct: depends_on goes
// before the two times there, though it comes last here to allow a default. The id serves for the
// first two members and is copied, not moved, because it is used twice.
verify::AgentOp op(std::string id, std::vector<std::string> reads, std::vector<std::string> writes, std::uint64_t read_at,
                   std::uint64_t commit_at, std::vector<std::string> depends_on = {}) {
  return verify::AgentOp{id, id, std::move(reads), std::move(writes), {}, {}, std::move(depends_on), read_at, commit_at};
}

// Keeps the order in which the object yields its members, so comparing the result checks the order
// as well as the names.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

struct Barrier {
  CommitGateView view;
  kiv::eventlog::Event event;
  std::size_t events = 0;
};

// New shared parts for each call mean that the event count covers this batch alone. The log is
// locked after run() has returned, and the last event is copied out before the parts go away.
// back() on an empty vector is undefined, hence the test on the count.
Barrier barrier(const std::vector<verify::AgentOp>& ops, verify::ConcurrencyGatePolicy policy = {}) {
  const SharedInfra infra = new_shared_infra();
  Barrier out;
  out.view = kiv::testing::run(run_commit_barrier(infra, ops, policy));
  auto log = infra.event_log->try_lock();
  out.events = (*log)->events().size();
  if (out.events > 0) out.event = (*log)->events().back();
  return out;
}

TEST(CommitBarrier, SeparateWritesAreAllowedWithTheShortRecord) {
  // The spans 0..1 and 2..3 don't overlap and the keys differ, so neither operation can disturb
  // the other.
  const Barrier b = barrier({op("a", {}, {"x"}, 0, 1), op("b", {}, {"y"}, 2, 3)});
  EXPECT_EQ(barrier_decision(b.view), "allow");
  EXPECT_FALSE(check_commit(b.view, "a"));
  EXPECT_EQ(summarize_anomalies(b.view), "no anomalies");
  ASSERT_EQ(b.events, 1u);
  EXPECT_EQ(b.event.kind, kiv::eventlog::EventKind::admission_gate_decision);
  EXPECT_FALSE(b.event.action_id);
  EXPECT_FALSE(b.event.proposal_id);
  const Value data{b.event.data};
  // Comparing the whole object also proves what is absent: an allowed batch logs no blocked,
  // reason, anomalies or remediations member.
  EXPECT_EQ(data, Value::object({{"gate", "concurrency"},
                                 {"phase", "commit_barrier"},
                                 {"decision", "allow"},
                                 {"level", "l4"},
                                 {"abort", false}}));
}

TEST(CommitBarrier, ALostUpdateHoldsTheStaleAgentOnly) {
  // a read and wrote k over 0..3; b overwrote k in between.
  const Barrier b = barrier({op("a", {"k"}, {"k"}, 0, 3), op("b", {}, {"k"}, 1, 2)});
  EXPECT_EQ(barrier_decision(b.view), "needs_approval");
  // b commits at 2, inside a's span from 0 to 3, so what a read is out of date when it commits. b
  // read nothing and is not held.
  EXPECT_EQ(b.view.held, (std::set<std::string>{"a"}));
  const std::string summary = summarize_anomalies(b.view);
  // Position 0 means that the summary starts with the explanation of the first anomaly; a mere
  // match further on would not pass.
  EXPECT_EQ(summary.find(b.view.report.anomalies[0].explanation), 0u);
  EXPECT_EQ(check_commit(b.view, "a"), "concurrency gate rejected this commit (lost-update/stale generation) — " + summary);
  EXPECT_FALSE(check_commit(b.view, "b"));
  const Value data{b.event.data};
  // Next to the short record of an allowed batch, this one adds anomalies, blocked, reason and
  // remediations.
  EXPECT_EQ(keys(data), (std::vector<std::string>{"abort", "anomalies", "blocked", "decision", "gate", "level", "phase",
                                                  "reason", "remediations"}));
  EXPECT_EQ(data.find("level")->as_string(), "l1");
  EXPECT_EQ(*data.find("blocked"), Value::array({"a"}));
  EXPECT_EQ(data.find("reason")->as_string(), summary);
  // first, and remedy below, refer into data, so data has to outlive both.
  const Value& first = data.find("anomalies")->as_array()[0];
  EXPECT_EQ(first, Value::object({{"anomaly", "stale_generation"},
                                  {"key", "k"},
                                  {"ops", Value::array({"a", "b"})},
                                  {"explanation", b.view.report.anomalies[0].explanation}}));
  const Value& remedy = data.find("remediations")->as_array()[0];
  EXPECT_EQ(remedy, Value::object({{"anomaly", "stale_generation"},
                                   {"remediation", Value::object({{"kind", "reread_and_regenerate"}, {"op", "a"}, {"key", "k"}})},
                                   {"disposition", "require_approval"}}));
}

TEST(CommitBarrier, ACausalCascadeRejectsTheBatch) {
  // a depends on b but committed first.
  const Barrier b = barrier({op("a", {}, {"x"}, 0, 1, {"b"}), op("b", {}, {"y"}, 2, 3)});
  // b commits at 3, after a, which depends on it, committed at 1. Unlike a held agent, an abort
  // refuses every operation of the batch: b gets the same message as a.
  EXPECT_EQ(barrier_decision(b.view), "reject");
  EXPECT_TRUE(b.view.abort);
  const std::string expected =
      "concurrency gate aborted the batch at consistency level L0: " + summarize_anomalies(b.view);
  EXPECT_EQ(check_commit(b.view, "a"), expected);
  EXPECT_EQ(check_commit(b.view, "b"), expected);
  EXPECT_EQ(Value(b.event.data).find("abort")->as_bool(), true);
}

TEST(CommitGateView, HeldSubjectsInByteOrderAndEmptyWritersHoldNothing) {
  using verify::GatedRemediation;
  using verify::RemediationDisposition;
  namespace r = verify::remediation;
  verify::ConcurrencyGate gate;
  gate.safe = false;
  // b is listed before a, yet the record must name them as a, b. The third entry asks for approval
  // but has an empty writer list, so it adds no name. The fourth names c but is remedied
  // automatically, so c may commit.
  gate.remediations = {
      {verify::AnomalyKind::stale_generation, r::RereadAndRegenerate{"b", "k"}, RemediationDisposition::require_approval},
      {verify::AnomalyKind::stale_generation, r::RereadAndRegenerate{"a", "k"}, RemediationDisposition::require_approval},
      {verify::AnomalyKind::tool_effect_reorder, r::SerializeWriters{{}, "k"}, RemediationDisposition::require_approval},
      {verify::AnomalyKind::phantom_tool, r::PinToolRegistry{"c", "t"}, RemediationDisposition::auto_remediate},
  };
  const CommitGateView view = build_commit_gate_view({}, gate);
  EXPECT_EQ(*commit_barrier_record(view).find("blocked"), Value::array({"a", "b"}));
  EXPECT_FALSE(check_commit(view, "c"));

  // With the empty writer list as its sole remediation nobody is held, and the decision is allow
  // even though the disposition is require_approval.
  verify::ConcurrencyGate only_writers;
  only_writers.remediations = {gate.remediations[2]};
  EXPECT_EQ(barrier_decision(build_commit_gate_view({}, only_writers)), "allow");
}

}  // namespace
}  // namespace kiv::multi
