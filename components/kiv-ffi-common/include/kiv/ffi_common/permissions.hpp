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
//
// The permission status of the running process (kiv-permissions), by domain name, matched
// exactly ("Calendar" is no domain):
// - permission_status_json: {"domain","status","target_bundle_id"}; "calendar" is answered by
//   the calendar helper's status query (its text as it comes, "unknown" when the helper cannot
//   be used), run on the blocking pool through the waiter: a cancelled wait kills the helper (or
//   its build) and reaps it. Every other domain by the probe.
// - permission_request_json: the same from the probe for every domain, calendar included; it
//   never makes the system ask the user.
// - permission_explain_json: {"domain","fix","message","status","target_bundle_id"}.
// - permission_domains_json: {"domains":[the ten names in order]}.
// "domain" echoes the argument; "target_bundle_id" is the argument (also when empty) or null,
// and no status depends on it. Failures are runtime errors whose message is the compact object
// {"code","message"}: "invalid_domain" with "unknown permission domain: {name}" (nothing is
// probed), or "unavailable" / "backend" with the probe's error text.
#include <optional>
#include <string>
#include <string_view>

#include "kiv/engine/gates/permission_gate.hpp"
#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/json/value.hpp"
#include "kiv/permissions/permissions.hpp"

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

// The domain named `name`, or the "invalid_domain" error text.
Result<permissions::PermissionDomain> parse_permission_domain(std::string_view name);
// The error text of a probe failure.
std::string permission_error_json(const permissions::PermissionError& error);

BridgeResult permission_status_json(Waiter& waiter, std::string_view domain,
                                    std::optional<std::string_view> target_bundle_id);
BridgeResult permission_request_json(std::string_view domain, std::optional<std::string_view> target_bundle_id);
BridgeResult permission_explain_json(std::string_view domain, std::optional<std::string_view> target_bundle_id);
BridgeResult permission_domains_json();

}  // namespace kiv::ffi_common
