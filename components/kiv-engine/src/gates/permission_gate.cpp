/*
 * Decides whether an action may run, needs a human's approval or is denied, and records the
 * human's answers. An action is reduced to a tier and to a fingerprint of its type, tool and
 * parameters. The fingerprint finds an earlier answer in the ledger, which takes precedence over
 * the tier rules. Recording builds its fingerprint with the same function, so an answer given for
 * an action is found when an identical action is evaluated later.
 */
#include "kiv/engine/gates/permission_gate.hpp"

#include <utility>

#include <fmt/format.h>

namespace kiv::engine {

void kiv_json_write(kiv::json::Writer& writer, const PermissionDecision& decision) {
  const auto tier = [&writer](PermissionTier t) { writer.string(permission_tier_name(t)); };
  writer.begin_object();
  writer.key("decision");
  switch (decision.kind) {
    case PermissionDecision::Kind::allow:
      writer.string("allow");
      break;
    case PermissionDecision::Kind::needs_approval:
      writer.string("needs_approval");
      break;
    case PermissionDecision::Kind::deny:
      writer.string("deny");
      break;
  }
  writer.key("required");
  tier(decision.required);
  // The members depend on the verdict: a denial carries no `granted`, and an allowed action
  // carries neither `fingerprint` nor `reason`, since there is nothing left to approve.
  if (decision.kind != PermissionDecision::Kind::deny) {
    writer.key("granted");
    tier(decision.granted.value_or(PermissionTier::read_only));
  }
  if (decision.kind != PermissionDecision::Kind::allow) {
    writer.key("fingerprint");
    writer.string(decision.fingerprint);
    writer.key("reason");
    writer.string(decision.reason);
  }
  writer.end_object();
}

// The name is the first part of the operation fingerprint, so renaming one would detach the
// records already stored for that type.
std::string_view action_type_name(ir::ActionType type) noexcept {
  switch (type) {
    case ir::ActionType::tool_call:
      return "tool_call";
    case ir::ActionType::state_write:
      return "state_write";
    case ir::ActionType::state_read:
      return "state_read";
    case ir::ActionType::assertion:
      return "assertion";
  }
  return "tool_call";
}

std::string canonical_parameters_json(const ir::ValueMap& parameters) {
  // ValueMap is ordered by byte comparison of its keys, and the JSON writer puts the members of
  // nested objects in the same order, so the text depends only on the parameters' contents.
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : parameters) {
    if (!first) out += ',';
    first = false;
    kiv::json::append_quoted(out, key);
    out += ':';
    kiv::json::append(out, value);
  }
  out += '}';
  return out;
}

// A call of tool `ls` with the parameter `n` set to 1 gives `tool_call|ls|{"n":1}`; an action
// without a tool has `-` in the middle. A change to any parameter gives another fingerprint and so
// needs its own answer.
std::string operation_fingerprint(const ir::Action& action) {
  return fmt::format("{}|{}|{}", action_type_name(action.type), action.tool ? *action.tool : std::string("-"),
                     canonical_parameters_json(action.parameters));
}

PermissionGate new_permission_gate(PermissionTier granted) {
  PermissionGate gate;
  gate.ledger = new_in_memory_ledger();
  gate.granted = granted;
  // With this threshold a full-access action needs approval even in a session that is granted full
  // access.
  gate.approval_threshold = PermissionTier::full_access;
  return gate;
}

// Replaces the gate's ledger outright: records held by the previous one are not carried over.
PermissionGate attach_ledger(PermissionGate gate, ApprovalLedger ledger) {
  gate.ledger = std::move(ledger);
  return gate;
}

// Uses the `granted` and `ledger` arguments, not the gate's own members of the same names; from
// the gate it takes just the classifier and the approval threshold.
PermissionDecision evaluate_permission(const PermissionGate& gate, const ir::Action& action,
                                       PermissionTier granted, const ApprovalLedger& ledger) {
  using Kind = PermissionDecision::Kind;
  PermissionDecision decision;
  decision.required = classify_action(gate.classifier, action);
  std::string fingerprint = operation_fingerprint(action);
  const auto name = permission_tier_name;

  // A recorded answer is settled before the tiers are compared. An approval holds only up to the
  // tier it was given for: one recorded at sandbox_edit no longer covers the operation once the
  // classifier puts it at full_access, and approval is asked for again.
  if (const ApprovalRecord* record = lookup_approval(ledger, fingerprint)) {
    if (record->decision == ApprovalDecision::rejected) {
      // `granted` stays unset on this path, matching the JSON writer, which leaves it out of a
      // denial.
      decision.kind = Kind::deny;
      decision.reason = fmt::format("previously rejected by {} ({})", record->reviewer, record->reason);
    } else if (record->required_tier >= decision.required) {
      // An approved operation runs whatever the standing tier.
      decision.kind = Kind::allow;
      decision.granted = granted;
      return decision;
    } else {
      decision.kind = Kind::needs_approval;
      decision.granted = granted;
      decision.reason =
          fmt::format("operation reclassified {} \u2192 {} since it was approved; re-approval required",
                      name(record->required_tier), name(decision.required));
    }
    decision.fingerprint = std::move(fingerprint);
    return decision;
  }

  decision.granted = granted;
  // Tested before the granted tier, since the other order would let a session with a high grant
  // skip the approval.
  if (decision.required >= gate.approval_threshold) {
    decision.kind = Kind::needs_approval;
    decision.reason = fmt::format("{} actions require human approval before execution", name(decision.required));
  } else if (decision.required <= granted) {
    decision.kind = Kind::allow;
    return decision;
  } else {
    // Too low a grant is not a denial: sandbox_edit needed in a read_only session asks for
    // approval, and the fingerprint set below tells the reviewer which operation to answer for.
    decision.kind = Kind::needs_approval;
    decision.reason = fmt::format("action requires {} but session is granted only {}", name(decision.required),
                                  name(granted));
  }
  decision.fingerprint = std::move(fingerprint);
  return decision;
}

PermissionDecision evaluate_with_gate(const PermissionGate& gate, const ir::Action& action) {
  return evaluate_permission(gate, action, gate.granted, gate.ledger);
}

// Stores the tier the action has at this moment, which a later evaluation compares with the tier
// it computes then. Nothing is written to the ledger here.
ApprovalRecord build_approval_record(const PermissionGate& gate, const ir::Action& action,
                                     ApprovalDecision decision, std::string reviewer, std::string reason,
                                     std::optional<std::string> evidence) {
  return ApprovalRecord{operation_fingerprint(action),
                        classify_action(gate.classifier, action),
                        decision,
                        std::move(reviewer),
                        std::move(reason),
                        std::move(evidence),
                        approval_timestamp_now()};
}

ApprovalRecord record_approval(PermissionGate& gate, const ir::Action& action, std::string reviewer,
                               std::string reason, std::optional<std::string> evidence) {
  ApprovalRecord record = build_approval_record(gate, action, ApprovalDecision::approved, std::move(reviewer),
                                                std::move(reason), std::move(evidence));
  write_approval_record(gate.ledger, record);
  return record;
}

ApprovalRecord record_rejection(PermissionGate& gate, const ir::Action& action, std::string reviewer,
                                std::string reason, std::optional<std::string> evidence) {
  ApprovalRecord record = build_approval_record(gate, action, ApprovalDecision::rejected, std::move(reviewer),
                                                std::move(reason), std::move(evidence));
  write_approval_record(gate.ledger, record);
  return record;
}

// For a caller that holds a fingerprint but no action: the tier cannot be computed, so it must be
// supplied. If it is lower than the tier found at evaluation, the approval does not take effect.
ApprovalRecord record_for_fingerprint(PermissionGate& gate, std::string fingerprint, PermissionTier required_tier,
                                      ApprovalDecision decision, std::string reviewer, std::string reason,
                                      std::optional<std::string> evidence) {
  return record_for_fingerprint(gate.ledger, std::move(fingerprint), required_tier, decision, std::move(reviewer),
                                std::move(reason), std::move(evidence));
}

}  // namespace kiv::engine
