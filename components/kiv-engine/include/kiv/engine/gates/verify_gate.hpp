// The plan verifier as the engine sees it, and the check that keeps a revised plan from running
// when static verification finds errors the run would not get past.
//
// `PlanVerifier` is the interface of static plan verification: `verify_plan` (kiv-verify's
// report) and `check_transaction_conflicts` (kiv-verify's conflicts between a proposal's actions
// and the present state). The engine reads kiv-verify's records as they are. The verifier itself
// is attached to a runtime in its `verifier` slot (kiv/engine/runtime.hpp); the engine's own is
// `static_plan_verifier` (kiv/engine/gates/static_verifier.hpp). Without one, revised plans are
// not verified and strict conflict checks find nothing.
//
// `blocking_verification_errors` reduces a verifier's report to the issues that block a run:
// those whose code is `IssueCode::error`. The verifier sets each issue's code where it finds the
// issue; the engine never reads an issue's texts to decide.
//
// Thread safety: a `PlanVerifier` is called from many tasks at once and must be safe for that;
// the records and functions here are plain values and pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "kiv/engine/tools/tool_registry.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/state/store.hpp"
#include "kiv/verify/static_verify.hpp"
#include "kiv/verify/transaction.hpp"

namespace kiv::engine {

using verify::ConflictKind;
using verify::IssueCode;
using verify::TransactionConflict;
using verify::TransactionReport;
using verify::VerificationIssue;
using verify::VerificationResult;

class PlanVerifier {
 public:
  virtual ~PlanVerifier() = default;

  // Static verification of `proposal`, simulated from `initial_state`. With a `registry` the tool
  // existence and parameter schemas are checked against it; with nullptr those checks are
  // skipped. More than `max_actions` actions is itself an issue. Never fails.
  virtual VerificationResult verify_plan(const ir::ActionProposal& proposal,
                                         const state::ValueSnapshot& initial_state,
                                         const ToolRegistry* registry,
                                         std::uint64_t max_actions) const = 0;

  // Conflicts of `proposal` with itself and with the state described by `versions` and `values`
  // (one consistent snapshot). Never fails.
  virtual TransactionReport check_transaction_conflicts(const ir::ActionProposal& proposal,
                                                        const state::VersionMap& versions,
                                                        const state::ValueSnapshot& values) const = 0;
};

// Whether `issue` blocks a run: its code is `IssueCode::error`.
bool is_blocking_issue(const VerificationIssue& issue);

// Verifies `proposal` with `state` as initial state and, when `registry` holds at least one tool,
// against that registry (otherwise with no registry), then keeps the blocking issues in the
// verifier's order. A valid report yields nothing.
std::vector<VerificationIssue> blocking_verification_errors(const PlanVerifier& verifier,
                                                            const ir::ActionProposal& proposal,
                                                            const state::ValueSnapshot& state,
                                                            const ToolRegistry& registry,
                                                            std::uint64_t max_actions);

}  // namespace kiv::engine
