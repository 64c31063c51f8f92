// Permission tiers, the approval ledger and the skill deployment gate; every failure of the
// bridge is raised as ValueError with its text.
#include <optional>
#include <string_view>

#include "bodies.hpp"
#include "kiv/ffi_common/permissions.hpp"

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

}  // namespace kiv::ffi_python::body
