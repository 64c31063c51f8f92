// Folding gate answers into an admission outcome, and reading the outcome against the approval
// ledger.

#include "kiv/engine/gates/admission.hpp"

#include <gtest/gtest.h>

namespace kiv::engine {
namespace admission_test {

using Decision = AdmissionDecision;

// Folds the answers one by one into a fresh outcome. The order of the list matters: the first
// objection fixes the gate and the reason, while a later denial overwrites annotations of the same
// name.
AdmissionOutcome fold(std::initializer_list<std::pair<std::string, Decision>> answers) {
  AdmissionOutcome outcome = new_admission_outcome();
  for (const auto& [gate, decision] : answers) fold_admission_decision(outcome, gate, decision);
  return outcome;
}

// Builds a ledger in which only the fingerprint and the decision of each record are set; the other
// fields keep their defaults, as the refusals tested here depend on those two alone.
ApprovalLedger ledger_with(std::initializer_list<std::pair<std::string, ApprovalDecision>> records) {
  ApprovalLedger ledger = new_in_memory_ledger();
  for (const auto& [fingerprint, decision] : records) {
    ApprovalRecord record;
    record.fingerprint = fingerprint;
    record.decision = decision;
    write_approval_record(ledger, record);
  }
  return ledger;
}

TEST(AdmissionOutcome, OnlyAdmitsLeaveTheOutcomeUntouched) {
  // An admit adds no trace of the gate that gave it, so two of them compare equal to an outcome
  // that no gate has seen.
  const AdmissionOutcome outcome = fold({{"a", Decision::admit()}, {"b", Decision::admit()}});
  EXPECT_EQ(outcome, new_admission_outcome());
  EXPECT_TRUE(outcome.admitted);
  EXPECT_FALSE(outcome.denied);
  EXPECT_TRUE(outcome.pending.empty());
  EXPECT_TRUE(outcome.annotations.empty());
  EXPECT_FALSE(outcome.blocking_gate);
  EXPECT_EQ(admission_refusal(outcome, nullptr), std::nullopt);
}

TEST(AdmissionOutcome, FirstObjectingGateIsNamedEvenWhenALaterOneDenies) {
  // A's request for approval sets the blocking gate and the reason. B's denial then sets the
  // denied flag without replacing either. The outcome ends with B's value 2 for k, while the
  // pending entry keeps A's own value 1.
  const AdmissionOutcome outcome =
      fold({{"A", Decision::require_approval("fp-a", "needs a look", {{"k", 1}})},
            {"B", Decision::deny("forbidden", {{"k", 2}, {"j", true}})}});
  EXPECT_FALSE(outcome.admitted);
  EXPECT_TRUE(outcome.denied);
  EXPECT_EQ(outcome.blocking_gate, "A");
  EXPECT_EQ(outcome.reason, "needs a look");
  ASSERT_EQ(outcome.pending.size(), 1u);
  EXPECT_EQ(outcome.pending[0],
            (PendingGateApproval{"A", "fp-a", "needs a look", {{"k", 1}}}));
  EXPECT_EQ(outcome.annotations, (ir::ValueMap{{"k", 2}, {"j", true}}));
  // A denial refuses with the first objecting gate's reason, whatever the ledger says.
  const ApprovalLedger ledger = ledger_with({{"fp-a", ApprovalDecision::approved}});
  // The approval of fp-a would settle the pending entry, but a denied outcome is refused before
  // approvals can help.
  EXPECT_EQ(admission_refusal(outcome, &ledger), "needs a look (gate: A)");
}

TEST(AdmissionOutcome, TwoDenialsKeepTheFirstAndMergeAnnotations) {
  // Both gates annotate y: the later value 2 replaces 1, and x from the first denial stays. Gate
  // and reason go the other way and keep the first.
  const AdmissionOutcome outcome = fold({{"A", Decision::deny("first", {{"x", 1}, {"y", 1}})},
                                         {"B", Decision::deny("second", {{"y", 2}})}});
  EXPECT_EQ(outcome.blocking_gate, "A");
  EXPECT_EQ(outcome.reason, "first");
  EXPECT_EQ(outcome.annotations, (ir::ValueMap{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(admission_refusal(outcome, nullptr), "first (gate: A)");
}

TEST(AdmissionOutcome, ApprovalsAreLookedUpInGateOrder) {
  // The admit between the two requests leaves no entry, so pending holds A and B next to each
  // other.
  const AdmissionOutcome outcome = fold({{"A", Decision::require_approval("fp-a", "ra")},
                                         {"X", Decision::admit()},
                                         {"B", Decision::require_approval("fp-b", "rb")}});
  ASSERT_EQ(outcome.pending.size(), 2u);
  EXPECT_EQ(outcome.pending[0].gate, "A");
  EXPECT_EQ(outcome.pending[1].gate, "B");
  EXPECT_EQ(outcome.blocking_gate, "A");
  EXPECT_FALSE(outcome.denied);

  // The optional ledger separates a caller without a ledger from one whose ledger is empty. An
  // empty refusal means that the action may go ahead.
  struct Case {
    const char* label;
    std::optional<ApprovalLedger> ledger;
    std::optional<std::string> refusal;
  };
  // Pending entries are checked in order and the first one not approved decides the text. With
  // only fp-a approved, A passes and B, which has no record, is named with fp-b. With fp-a
  // rejected the check ends at A, and B's missing record is not mentioned. No ledger and an empty
  // one give the same request.
  const Case cases[] = {
      {"no ledger", std::nullopt,
       "requires human approval (gate: A; ra); approve fingerprint 'fp-a' then re-run"},
      {"empty ledger", new_in_memory_ledger(),
       "requires human approval (gate: A; ra); approve fingerprint 'fp-a' then re-run"},
      {"first approved only", ledger_with({{"fp-a", ApprovalDecision::approved}}),
       "requires human approval (gate: B; rb); approve fingerprint 'fp-b' then re-run"},
      {"second rejected", ledger_with({{"fp-a", ApprovalDecision::approved},
                                       {"fp-b", ApprovalDecision::rejected}}),
       "rejected by operator (gate: B; fingerprint: fp-b)"},
      {"first rejected", ledger_with({{"fp-a", ApprovalDecision::rejected}}),
       "rejected by operator (gate: A; fingerprint: fp-a)"},
      {"all approved", ledger_with({{"fp-a", ApprovalDecision::approved},
                                    {"fp-b", ApprovalDecision::approved}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admission_refusal(outcome, c.ledger ? &*c.ledger : nullptr), c.refusal) << c.label;
  }
}

TEST(AdmissionOutcome, DefaultsStandInForAMissingGateOrReason) {
  // Set by hand, because folding a denial fills in the gate and the reason, and this case needs
  // both to be absent.
  AdmissionOutcome outcome = new_admission_outcome();
  outcome.admitted = false;
  outcome.denied = true;
  EXPECT_EQ(admission_refusal(outcome, nullptr), "blocked by admission gate (gate: admission)");
  // An empty reason is a reason.
  const AdmissionOutcome empty = fold({{"X", Decision::deny("")}});
  // The empty text is used as it stands, which leaves the message starting with a space; the
  // default wording is for an absent reason only.
  EXPECT_EQ(admission_refusal(empty, nullptr), " (gate: X)");
}

TEST(AdmissionContext, HoldsOnlyWhatTheScopeCarries) {
  // No scope and a scope with nothing set give the same empty context, so a gate cannot tell them
  // apart.
  EXPECT_TRUE(admission_context(std::nullopt).empty());
  EXPECT_TRUE(admission_context(RuntimeScope{}).empty());
  const AdmissionContext full =
      admission_context(RuntimeScope{"caller", "t1", {{"role", "admin"}}});
  // The claims go in as one nested object under their own key, so a claim named tenant_id could
  // not overwrite the real tenant.
  EXPECT_EQ(full, (AdmissionContext{{"caller_id", "caller"},
                                    {"tenant_id", "t1"},
                                    {"claims", json::Value::object({{"role", "admin"}})}}));
  // Absent parts get no entry: the missing caller is not a null, and empty claims do not become an
  // empty object.
  EXPECT_EQ(admission_context(RuntimeScope{std::nullopt, "t1", {}}),
            (AdmissionContext{{"tenant_id", "t1"}}));
}

}  // namespace
}  // namespace kiv::engine
