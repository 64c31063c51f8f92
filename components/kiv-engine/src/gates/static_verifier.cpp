#include "kiv/engine/gates/static_verifier.hpp"

#include "kiv/verify/static_verify.hpp"
#include "kiv/verify/transaction.hpp"

namespace kiv::engine {
namespace {

ConflictKind conflict_kind(verify::ConflictKind kind) {
  switch (kind) {
    case verify::ConflictKind::write_write:
      return ConflictKind::write_write;
    case verify::ConflictKind::read_write:
      return ConflictKind::read_write;
    case verify::ConflictKind::stale_assumption:
      return ConflictKind::stale_assumption;
  }
  return ConflictKind::write_write;
}

class StaticPlanVerifier final : public PlanVerifier {
 public:
  VerificationReport verify_plan(const ir::ActionProposal& proposal,
                                 const state::ValueSnapshot& initial_state,
                                 const ToolRegistry* registry,
                                 std::uint64_t max_actions) const override {
    const verify::StateMap state(initial_state.begin(), initial_state.end());
    verify::VerificationResult result;
    if (registry != nullptr) {
      verify::ToolSchemas schemas;
      for (const auto& [name, tool] : *registry) schemas.emplace(name, tool.schema);
      result = verify::verify_with_schemas(proposal, &state, schemas, max_actions);
    } else {
      result = verify::verify_with_registry(proposal, &state, nullptr, max_actions);
    }
    VerificationReport report;
    report.valid = result.valid;
    report.issues.reserve(result.issues.size());
    for (verify::VerificationIssue& issue : result.issues) {
      report.issues.push_back(VerificationIssue{std::move(issue.action_id),
                                                std::move(issue.severity),
                                                std::move(issue.message), std::nullopt});
    }
    return report;
  }

  TransactionReport check_transaction_conflicts(const ir::ActionProposal& proposal,
                                                const state::VersionMap& versions,
                                                const state::ValueSnapshot& values) const override {
    const verify::VersionsMap current_versions(versions.begin(), versions.end());
    const verify::StateMap current_values(values.begin(), values.end());
    verify::TransactionReport found =
        verify::check_transaction_conflicts(proposal, current_versions, &current_values);
    TransactionReport report;
    report.conflicts.reserve(found.conflicts.size());
    for (verify::TransactionConflict& conflict : found.conflicts) {
      report.conflicts.push_back(TransactionConflict{conflict_kind(conflict.kind), std::move(conflict.key),
                                                     std::move(conflict.actions),
                                                     std::move(conflict.explanation),
                                                     std::move(conflict.resolution)});
    }
    report.ok = report.conflicts.empty();
    return report;
  }
};

}  // namespace

std::shared_ptr<const PlanVerifier> static_plan_verifier() {
  static const std::shared_ptr<const PlanVerifier> verifier =
      std::make_shared<StaticPlanVerifier>();
  return verifier;
}

}  // namespace kiv::engine
