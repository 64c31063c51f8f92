// The plan verifier as the engine sees it, and the check that keeps a revised plan from running
// when static verification finds errors the run would not get past.
//
// `PlanVerifier` is the interface of static plan verification: `verify_plan` (a report of issues)
// and `check_transaction_conflicts` (conflicts between a proposal's actions and the present
// state). The verifier itself lives above the engine; it is installed process-wide with
// `set_plan_verifier` (a stateless analysis, shared by every runtime). Without one, revised plans
// are not verified and strict conflict checks find nothing.
//
// `blocking_verification_errors` reduces a verifier's report to the issues that block a run:
// issues of severity exactly "error" whose message contains none of the exempt fragments
// "repeated identical tool call", "precondition will fail" and "not available at this point"
// (byte for byte, case-sensitive, anywhere in the message).
//
// Thread safety: a `PlanVerifier` is called from many tasks at once and must be safe for that;
// the installation slot is guarded internally. The records and functions here are plain values
// and pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kiv/engine/tools/tool_registry.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {

// One finding of the verifier.
struct VerificationIssue {
  std::string action_id;
  // "error" or "warning", compared as exact text.
  std::string severity;
  std::string message;

  bool operator==(const VerificationIssue&) const = default;
};

// The parts of a verification report the engine reads.
struct VerificationReport {
  // True exactly when no issue has severity "error".
  bool valid = true;
  std::vector<VerificationIssue> issues;

  bool operator==(const VerificationReport&) const = default;
};

enum class ConflictKind { write_write, read_write, stale_assumption };

// "write_write", "read_write" or "stale_assumption".
std::string conflict_kind_name(ConflictKind kind);

struct TransactionConflict {
  ConflictKind kind = ConflictKind::write_write;
  // The state key in conflict.
  std::string key;
  // The actions involved, in the analysis' order; may be empty.
  std::vector<std::string> actions;
  std::string explanation;
  std::string resolution;

  bool operator==(const TransactionConflict&) const = default;
};

struct TransactionReport {
  std::vector<TransactionConflict> conflicts;
  // True exactly when `conflicts` is empty.
  bool ok = true;

  bool operator==(const TransactionReport&) const = default;
};

class PlanVerifier {
 public:
  virtual ~PlanVerifier() = default;

  // Static verification of `proposal`, simulated from `initial_state`. With a `registry` the tool
  // existence and parameter schemas are checked against it; with nullptr those checks are
  // skipped. More than `max_actions` actions is itself an issue. Never fails.
  virtual VerificationReport verify_plan(const ir::ActionProposal& proposal,
                                         const state::ValueSnapshot& initial_state,
                                         const ToolRegistry* registry,
                                         std::uint64_t max_actions) const = 0;

  // Conflicts of `proposal` with itself and with the state described by `versions` and `values`
  // (one consistent snapshot). Never fails.
  virtual TransactionReport check_transaction_conflicts(const ir::ActionProposal& proposal,
                                                        const state::VersionMap& versions,
                                                        const state::ValueSnapshot& values) const = 0;
};

// Installs the process-wide verifier (nullptr removes it); returns the one it replaced.
std::shared_ptr<const PlanVerifier> set_plan_verifier(std::shared_ptr<const PlanVerifier> verifier);
// The installed verifier, or nullptr.
std::shared_ptr<const PlanVerifier> plan_verifier();

// Whether `issue` blocks a run: severity exactly "error" and no exempt fragment in its message.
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
