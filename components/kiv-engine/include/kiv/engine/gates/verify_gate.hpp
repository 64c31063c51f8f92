// The plan verifier as the engine sees it, and the check that keeps a revised plan from running
// when static verification finds errors the run would not get past.
//
// `PlanVerifier` is the interface of static plan verification: `verify_plan` (a report of issues)
// and `check_transaction_conflicts` (conflicts between a proposal's actions and the present
// state). The verifier itself lives above the engine and is attached to a runtime in its
// `verifier` slot (kiv/engine/runtime.hpp). Without one, revised plans are not verified and
// strict conflict checks find nothing.
//
// `blocking_verification_errors` reduces a verifier's report to the issues that block a run:
// those whose `IssueCode` is `error`. A verifier states each issue's code; for an issue that
// comes without one, the code is read from its texts: severity exactly "error" is an error
// unless the message contains one of the exempt fragments "repeated identical tool call",
// "precondition will fail" and "not available at this point" (byte for byte, case-sensitive,
// anywhere in the message), which name the exempt codes.
//
// Thread safety: a `PlanVerifier` is called from many tasks at once and must be safe for that;
// the records and functions here are plain values and pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/engine/tools/tool_registry.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {

// How the engine treats a finding of the verifier.
enum class IssueCode : std::uint8_t {
  // Not an error: never blocks a run.
  warning,
  // An error that blocks a run.
  error,
  // Errors the simulation cannot foresee reliably; they never block a run.
  repeated_tool_call,
  precondition_will_fail,
  not_yet_available,
};

// One finding of the verifier.
struct VerificationIssue {
  std::string action_id;
  // "error" or "warning": the text the report shows.
  std::string severity;
  std::string message;
  // The verifier's own classification; when absent it is read from the texts (`issue_code`).
  std::optional<IssueCode> code;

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

// The issue's code: the one it carries, else the one its texts name.
IssueCode issue_code(const VerificationIssue& issue);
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
