#include "kiv/ffi_common/permissions.hpp"
#include "kiv/ffi_common/bridge.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/engine/gates/ledger.hpp"
#include "kiv/engine/gates/permission_tier.hpp"
#include "kiv/engine/gates/skill_gate.hpp"
#include "kiv/integrations/calendar/calendar.hpp"
#include "kiv/json/member.hpp"

namespace kiv::ffi_common {
namespace {

using engine::PermissionTier;
using json::optional_text;

BridgeError invalid_tier(std::string_view text) {
  return value_error(fmt::format("invalid tier '{}'{} (expected read_only|sandbox_edit|full_access)", base::utf8::message_excerpt(text), base::utf8::excerpt_note(text)));
}

Result<engine::ApprovalLedger> open_ledger(std::string_view path) {
  try {
    return engine::open_approval_ledger(std::string(path));
  } catch (const base::FileError& e) {
    return value_error(fmt::format("could not open ledger '{}'{}: {}", base::utf8::message_excerpt(path), base::utf8::excerpt_note(path), e.reason()));
  }
}

// A full_access gate over the ledger at `path`.
Result<engine::PermissionGate> recording_gate(std::string_view path) {
  Result<engine::ApprovalLedger> ledger = open_ledger(path);
  if (!ledger) return std::move(ledger).error();
  return engine::attach_ledger(engine::new_permission_gate(PermissionTier::full_access), std::move(*ledger));
}

// Runs a recording and answers the stored record, or the persist error.
template <class Record>
BridgeResult persist(Record record) {
  try {
    return write_json(record());
  } catch (const base::FileError& e) {
    return value_error(fmt::format("failed to persist approval decision: {}", e.reason()));
  }
}

// The calendar helper's status, asked on the blocking pool. The wait ignores cancellation: the
// query sees the token, ends its child and answers first.
std::string calendar_status(Waiter& waiter) {
  auto op = [](std::optional<base::CancellationToken> token) -> boost::asio::awaitable<std::string> {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
    auto work = [token = std::move(token)]() { return integrations::calendar_auth_status(token ? &*token : nullptr); };
    co_return co_await base::run_blocking(std::move(work));
  };
  return block_on(waiter, op(waiter.cancellation()));
}

BridgeResult status_answer(std::string_view domain, std::string_view status,
                           std::optional<std::string_view> target_bundle_id) {
  return write_json(json::Value::object({
      {"domain", json::Value(std::string(domain))},
      {"status", json::Value(std::string(status))},
      {"target_bundle_id", optional_text(target_bundle_id)},
  }));
}

BridgeResult probed_status(std::string_view name, std::optional<std::string_view> target_bundle_id) {
  Result<permissions::PermissionDomain> domain = parse_permission_domain(name);
  if (!domain) return std::move(domain).error();
  permissions::PermissionResult<permissions::PermissionStatus> status = permissions::probe_permission_status(*domain);
  if (!status) return runtime_error(permission_error_json(status.error()));
  return status_answer(name, permissions::permission_status_name(status.value()), target_bundle_id);
}

}  // namespace

Result<permissions::PermissionDomain> parse_permission_domain(std::string_view name) {
  if (auto domain = permissions::parse_permission_domain(name)) return *domain;
  return runtime_error(error_object("invalid_domain", "unknown permission domain: " + base::utf8::excerpt(name)));
}

std::string permission_error_json(const permissions::PermissionError& error) {
  const bool unavailable = error.kind() == permissions::PermissionError::Kind::unavailable;
  return error_object(unavailable ? "unavailable" : "backend", error.text());
}

BridgeResult permission_status_json(Waiter& waiter, std::string_view name,
                                    std::optional<std::string_view> target_bundle_id) {
  Result<permissions::PermissionDomain> domain = parse_permission_domain(name);
  if (!domain) return std::move(domain).error();
  if (*domain != permissions::PermissionDomain::calendar) return probed_status(name, target_bundle_id);
  const std::string status = calendar_status(waiter);
  return status_answer(name, status, target_bundle_id);
}

BridgeResult permission_request_json(std::string_view name, std::optional<std::string_view> target_bundle_id) {
  return probed_status(name, target_bundle_id);
}

BridgeResult permission_explain_json(std::string_view name, std::optional<std::string_view> target_bundle_id) {
  Result<permissions::PermissionDomain> domain = parse_permission_domain(name);
  if (!domain) return std::move(domain).error();
  permissions::PermissionResult<permissions::PermissionExplanation> explained =
      permissions::explain_permission(*domain, target_bundle_id);
  if (!explained) return runtime_error(permission_error_json(explained.error()));
  const permissions::PermissionExplanation& e = explained.value();
  return write_json(json::Value::object({
      {"domain", json::Value(std::string(name))},
      {"fix", e.fix ? json::Value(*e.fix) : json::Value()},
      {"message", json::Value(e.message)},
      {"status", json::Value(std::string(permissions::permission_status_name(e.status)))},
      {"target_bundle_id", optional_text(target_bundle_id)},
  }));
}

BridgeResult permission_domains_json() {
  json::Array names;
  for (permissions::PermissionDomain domain : permissions::all_permission_domains()) {
    names.emplace_back(std::string(permissions::permission_domain_name(domain)));
  }
  return write_json(json::Value::object({{"domains", json::Value(std::move(names))}}));
}

json::Value permission_classify_row(const ir::Action& action) {
  const PermissionTier tier = engine::classify_action(engine::ActionClassifier{}, action);
  return json::Value::object({
      {"action_id", json::Value(action.id)},
      {"required_tier", json::Value(std::string(engine::permission_tier_name(tier)))},
      {"tool", action.tool ? json::Value(*action.tool) : json::Value()},
  });
}

json::Value permission_evaluate_row(const engine::PermissionGate& gate, const ir::Action& action) {
  json::Value row = json::to_value(engine::evaluate_with_gate(gate, action));
  row["action_id"] = json::Value(action.id);
  row["fingerprint"] = json::Value(engine::operation_fingerprint(action));
  return row;
}

BridgeResult permission_classify_json(std::string_view proposal_json) {
  Result<ir::ActionProposal> proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  json::Array rows;
  rows.reserve(proposal->actions.size());
  for (const ir::Action& action : proposal->actions) rows.push_back(permission_classify_row(action));
  return write_json(json::Value(std::move(rows)));
}

BridgeResult permission_evaluate_json(std::string_view proposal_json, std::string_view granted_tier,
                                      std::optional<std::string_view> ledger_path) {
  Result<ir::ActionProposal> proposal = decode<ir::ActionProposal>(proposal_json, "proposal");
  if (!proposal) return std::move(proposal).error();
  const std::optional<PermissionTier> granted = engine::parse_permission_tier(granted_tier);
  if (!granted) return invalid_tier(granted_tier);
  engine::PermissionGate gate = engine::new_permission_gate(*granted);
  if (ledger_path) {
    Result<engine::ApprovalLedger> ledger = open_ledger(*ledger_path);
    if (!ledger) return std::move(ledger).error();
    gate = engine::attach_ledger(std::move(gate), std::move(*ledger));
  }
  json::Array rows;
  rows.reserve(proposal->actions.size());
  for (const ir::Action& action : proposal->actions) rows.push_back(permission_evaluate_row(gate, action));
  return write_json(json::Value(std::move(rows)));
}

BridgeResult permission_record_decision_json(std::string_view action_json, bool approve, std::string_view reviewer,
                                             std::string_view reason, std::optional<std::string_view> evidence,
                                             std::string_view ledger_path) {
  Result<ir::Action> action = decode<ir::Action>(action_json, "action");
  if (!action) return std::move(action).error();
  Result<engine::PermissionGate> gate = recording_gate(ledger_path);
  if (!gate) return std::move(gate).error();
  return persist([&] {
    auto record = approve ? &engine::record_approval : &engine::record_rejection;
    return record(*gate, *action, std::string(reviewer), std::string(reason), owned(evidence));
  });
}

BridgeResult permission_record_for_fingerprint_json(std::string_view fingerprint, std::string_view required_tier,
                                                    bool approve, std::string_view reviewer, std::string_view reason,
                                                    std::optional<std::string_view> evidence,
                                                    std::string_view ledger_path) {
  const std::optional<PermissionTier> tier = engine::parse_permission_tier(required_tier);
  if (!tier) return invalid_tier(required_tier);
  Result<engine::PermissionGate> gate = recording_gate(ledger_path);
  if (!gate) return std::move(gate).error();
  return persist([&] {
    return engine::record_for_fingerprint(
        *gate, std::string(fingerprint), *tier,
        approve ? engine::ApprovalDecision::approved : engine::ApprovalDecision::rejected, std::string(reviewer),
        std::string(reason), owned(evidence));
  });
}

BridgeResult gate_skill_deployment_json(std::string_view provenance_json, std::string_view requested_tier) {
  Result<engine::SkillProvenance> provenance = decode<engine::SkillProvenance>(provenance_json, "provenance");
  if (!provenance) return std::move(provenance).error();
  const std::optional<PermissionTier> tier = engine::parse_permission_tier(requested_tier);
  if (!tier) return value_error(engine::invalid_requested_tier_message(requested_tier));
  return write_json(engine::decide_skill_deployment(*provenance, *tier));
}

}  // namespace kiv::ffi_common
