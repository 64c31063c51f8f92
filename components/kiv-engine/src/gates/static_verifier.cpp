/*
 * Adapts the verify library to the engine's PlanVerifier interface and hands out one shared
 * verifier per process. Each check copies the caller's snapshots into the map types the library
 * takes, runs on those copies and returns the library's report. The verifier has no fields of its
 * own, so calls share no state through it.
 */
#include "kiv/engine/gates/static_verifier.hpp"

#include "kiv/base/fork.hpp"

namespace kiv::engine {
namespace {

class StaticPlanVerifier final : public PlanVerifier {
 public:
  VerificationResult verify_plan(const ir::ActionProposal& proposal,
                                 const state::ValueSnapshot& initial_state,
                                 const ToolRegistry* registry,
                                 std::uint64_t max_actions) const override {
    const verify::StateMap state(initial_state.begin(), initial_state.end());
    // A null registry is passed on as null, not as an empty schema map, so having no registry
    // stays distinct from having one without tools.
    if (registry == nullptr) return verify::verify_with_registry(proposal, &state, nullptr, max_actions);
    verify::ToolSchemas schemas;
    // Schemas are keyed by the registry's own key for the tool, not by a name read from the
    // schema.
    for (const auto& [name, tool] : *registry) schemas.emplace(name, tool.schema);
    return verify::verify_with_schemas(proposal, &state, schemas, max_actions);
  }

  TransactionReport check_transaction_conflicts(const ir::ActionProposal& proposal,
                                                const state::VersionMap& versions,
                                                const state::ValueSnapshot& values) const override {
    const verify::VersionsMap current_versions(versions.begin(), versions.end());
    const verify::StateMap current_values(values.begin(), values.end());
    return verify::check_transaction_conflicts(proposal, current_versions, &current_values);
  }
};

}  // namespace

std::shared_ptr<const PlanVerifier> static_plan_verifier() {
  // One per process: a child of fork() makes its own rather than wait for one that a thread of
  // its parent was making at the fork.
  static constinit base::PerProcess<std::shared_ptr<const PlanVerifier>> verifier;
  return verifier.get([] { return std::make_shared<StaticPlanVerifier>(); });
}

}  // namespace kiv::engine
