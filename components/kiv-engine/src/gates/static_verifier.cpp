#include "kiv/engine/gates/static_verifier.hpp"

#include "kiv/verify/static_verify.hpp"

namespace kiv::engine {
namespace {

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

  TransactionReport check_transaction_conflicts(const ir::ActionProposal&,
                                                const state::VersionMap&,
                                                const state::ValueSnapshot&) const override {
    return TransactionReport{};
  }
};

}  // namespace

std::shared_ptr<const PlanVerifier> static_plan_verifier() {
  static const std::shared_ptr<const PlanVerifier> verifier =
      std::make_shared<StaticPlanVerifier>();
  return verifier;
}

}  // namespace kiv::engine
