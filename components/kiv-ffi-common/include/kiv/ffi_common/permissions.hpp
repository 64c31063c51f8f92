#pragma once
// The permissions family: the engine's permission tiers, approval ledger and skill deployment
// gate as JSON bridges.
//
// - permission_classify_json(proposal_json): one row per action, in order, each
//   {"action_id", "required_tier", "tool" (null without a tool)}.
// - permission_evaluate_json(proposal_json, granted_tier, ledger_path): one row per action,
//   the gate's decision ({"decision", "required", "granted" | "fingerprint", "reason"}) plus
//   "action_id" and the action's "fingerprint", members in byte order. The ledger file is read
//   when a path is given (a missing file is an empty ledger) and never written.
// - permission_record_decision_json / permission_record_for_fingerprint_json: read the whole
//   ledger, then append one ApprovalRecord line (creating the file when missing, owner-only) and
//   answer the stored record in its declared member order.
// - gate_skill_deployment_json(provenance_json, requested_tier): the SkillDeploymentDecision.
//
// Failures are value errors, checked in this order and nothing is written after one:
// "invalid proposal JSON: {}" / "invalid action JSON: {}" / "invalid provenance JSON: {}";
// "invalid tier '{}' (expected read_only|sandbox_edit|full_access)" (the evaluation's granted
// tier, the fingerprint record's tier) or "invalid requested_tier '{}' (...)" (the skill gate);
// "could not open ledger '{}': {}" for a ledger file that exists but cannot be read (nothing is
// appended then); "failed to persist approval decision: {}" when the line cannot be appended (a
// missing directory, no permission). Tier names: "read" / "readonly" / "read_only", "edit" /
// "sandbox" / "sandbox_edit", "full" / "full_access", exact.
//
// Every call builds its own gate; the ledger file is the only lasting state. Calls are
// independent and may run on any thread; two writers of one ledger both append (no file lock).
#include <optional>
#include <string_view>

#include "kiv/engine/gates/permission_gate.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {

// The classification row of one action.
json::Value permission_classify_row(const ir::Action& action);
// The evaluation row of one action under `gate` (its granted tier and ledger).
json::Value permission_evaluate_row(const engine::PermissionGate& gate, const ir::Action& action);

BridgeResult permission_classify_json(std::string_view proposal_json);
BridgeResult permission_evaluate_json(std::string_view proposal_json, std::string_view granted_tier,
                                      std::optional<std::string_view> ledger_path);
BridgeResult permission_record_decision_json(std::string_view action_json, bool approve, std::string_view reviewer,
                                             std::string_view reason, std::optional<std::string_view> evidence,
                                             std::string_view ledger_path);
BridgeResult permission_record_for_fingerprint_json(std::string_view fingerprint, std::string_view required_tier,
                                                    bool approve, std::string_view reviewer, std::string_view reason,
                                                    std::optional<std::string_view> evidence,
                                                    std::string_view ledger_path);

BridgeResult gate_skill_deployment_json(std::string_view provenance_json, std::string_view requested_tier);

}  // namespace kiv::ffi_common
