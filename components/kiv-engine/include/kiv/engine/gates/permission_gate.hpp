// The permission gate: decides for each action whether it may run under a session's standing
// tier, must wait for a human decision, or is refused, and records human decisions in its
// approval ledger.
//
// An operation is named by its fingerprint "{type}|{tool or -}|{canonical parameters JSON}"; it
// holds no tier and no action id, so the same operation proposed again has the same fingerprint.
// A recorded decision always wins over the standing tier: a rejection denies, an approval allows
// unless the operation has since been reclassified to a higher tier. Without a record, an action
// at or above the approval threshold (full_access in every gate built here) needs approval, and
// otherwise the granted tier decides.
//
// A gate owns its classifier and ledger and is used by one thread at a time. Evaluation never
// fails and changes nothing; recording throws kiv::base::FileError when the ledger file cannot be
// written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/engine/gates/ledger.hpp"
#include "kiv/engine/gates/permission_tier.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::engine {

struct PermissionGate {
  ActionClassifier classifier;
  ApprovalLedger ledger;
  // The session's standing tier.
  PermissionTier granted = PermissionTier::read_only;
  // Actions whose required tier is at or above this need a human decision whatever is granted.
  PermissionTier approval_threshold = PermissionTier::full_access;
};

// The result of evaluating one action. Every kind carries the required tier; `granted` is set for
// allow and needs_approval, `fingerprint` and `reason` for needs_approval and deny.
struct PermissionDecision {
  enum class Kind : std::uint8_t { allow, needs_approval, deny };

  Kind kind = Kind::allow;
  PermissionTier required = PermissionTier::read_only;
  std::optional<PermissionTier> granted;
  std::string fingerprint;
  std::string reason;

  bool operator==(const PermissionDecision&) const = default;
};

// JSON: {"decision": "allow", "required", "granted"}, {"decision": "needs_approval", "required",
// "granted", "fingerprint", "reason"} or {"decision": "deny", "required", "fingerprint",
// "reason"}, members in this order.
void kiv_json_write(kiv::json::Writer& writer, const PermissionDecision& decision);

// "tool_call", "state_write", "state_read" or "assertion".
std::string_view action_type_name(ir::ActionType type) noexcept;

// The parameters as one compact JSON object, keys (and nested keys) in ascending byte order.
std::string canonical_parameters_json(const ir::ValueMap& parameters);

// "{type}|{tool or -}|{canonical parameters}", e.g. "state_read|-|{}".
std::string operation_fingerprint(const ir::Action& action);

// A gate with no classifier rules, an in-memory empty ledger, `granted` and the threshold
// full_access.
PermissionGate new_permission_gate(PermissionTier granted);

// Replaces the gate's ledger (the previous one is dropped).
PermissionGate attach_ledger(PermissionGate gate, ApprovalLedger ledger);

// Evaluates `action` with the gate's classifier and threshold against `granted` and `ledger`.
PermissionDecision evaluate_permission(const PermissionGate& gate, const ir::Action& action,
                                       PermissionTier granted, const ApprovalLedger& ledger);
// The same with the gate's own granted tier and ledger.
PermissionDecision evaluate_with_gate(const PermissionGate& gate, const ir::Action& action);

// A record of `decision` about `action`: its fingerprint and classified tier, stamped now.
ApprovalRecord build_approval_record(const PermissionGate& gate, const ir::Action& action,
                                     ApprovalDecision decision, std::string reviewer,
                                     std::string reason,
                                     std::optional<std::string> evidence = std::nullopt);

// Build the record with the decision approved / rejected and write it to the gate's ledger.
// Return the recorded record; throw kiv::base::FileError when the ledger file cannot be written.
ApprovalRecord record_approval(PermissionGate& gate, const ir::Action& action, std::string reviewer,
                               std::string reason, std::optional<std::string> evidence = std::nullopt);
ApprovalRecord record_rejection(PermissionGate& gate, const ir::Action& action, std::string reviewer,
                                std::string reason, std::optional<std::string> evidence = std::nullopt);

// `record_for_fingerprint` on the gate's own ledger.
ApprovalRecord record_for_fingerprint(PermissionGate& gate, std::string fingerprint,
                                      PermissionTier required_tier, ApprovalDecision decision,
                                      std::string reviewer, std::string reason,
                                      std::optional<std::string> evidence = std::nullopt);

}  // namespace kiv::engine
