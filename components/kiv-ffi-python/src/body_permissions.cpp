// Permission tiers, the approval ledger and the skill deployment gate; every failure of the
// bridge is raised as ValueError with its text.
//
// The permission status methods of KivRuntime: failures are raised as RuntimeError with the
// bridge's text, a JSON object {"code","message"}. permission_status("calendar") asks the
// calendar helper on the blocking pool while the interpreter lock is released; Ctrl-C ends the
// helper and raises KeyboardInterrupt.
#include <optional>
#include <string>
#include <string_view>

#include "bodies.hpp"
#include "kiv/ffi_common/permissions.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {
Output permission_classify(Text<"proposal_json"> proposal_json) {
  return unwrap(ffi_common::permission_classify_json(*proposal_json));
}

Output permission_evaluate(Text<"proposal_json"> proposal_json, Text<"granted_tier"> granted_tier,
                           OptionalPath<"ledger_path"> ledger_path) {
  return unwrap(ffi_common::permission_evaluate_json(*proposal_json, *granted_tier, view(*ledger_path)));
}

Output permission_record_decision(Text<"action_json"> action_json, Bool<"approve"> approve, Text<"reviewer"> reviewer,
                                  Text<"reason"> reason, Path<"ledger_path"> ledger_path,
                                  OptionalText<"evidence"> evidence) {
  return unwrap(ffi_common::permission_record_decision_json(*action_json, *approve, *reviewer, *reason,
                                                            view(*evidence), *ledger_path));
}

Output permission_record_for_fingerprint(Text<"fingerprint"> fingerprint, Text<"required_tier"> required_tier,
                                         Bool<"approve"> approve, Text<"reviewer"> reviewer, Text<"reason"> reason,
                                         Path<"ledger_path"> ledger_path, OptionalText<"evidence"> evidence) {
  return unwrap(ffi_common::permission_record_for_fingerprint_json(*fingerprint, *required_tier, *approve, *reviewer,
                                                                   *reason, view(*evidence), *ledger_path));
}

Output gate_skill_deployment(Text<"provenance_json"> provenance_json, Text<"requested_tier"> requested_tier) {
  return unwrap(ffi_common::gate_skill_deployment_json(*provenance_json, *requested_tier));
}

Output permission_status(Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id) {
  BlockingBridge waiter;
  return unwrap(ffi_common::permission_status_json(waiter, *domain, view(*target_bundle_id)));
}

Output permission_request(Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id) {
  return unwrap(ffi_common::permission_request_json(*domain, view(*target_bundle_id)));
}

Output permission_explain(Self, Text<"domain"> domain, OptionalText<"target_bundle_id"> target_bundle_id) {
  return unwrap(ffi_common::permission_explain_json(*domain, view(*target_bundle_id)));
}

Output permission_domains(Self) {
  ffi_common::BridgeResult domains = ffi_common::permission_domains_json();
  if (!domains) return std::string(R"({"domains":[]})");
  return std::move(domains).value();
}

}  // namespace kiv::ffi_python::body
