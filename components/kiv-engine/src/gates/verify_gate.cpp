/*
 * Reduces a verification report to the issues that must stop a plan, which are those with the
 * error code; an empty result means nothing blocks it.
 */
#include "kiv/engine/gates/verify_gate.hpp"

#include <utility>

namespace kiv::engine {

bool is_blocking_issue(const VerificationIssue& issue) { return issue.code == IssueCode::error; }

std::vector<VerificationIssue> blocking_verification_errors(const PlanVerifier& verifier,
                                                            const ir::ActionProposal& proposal,
                                                            const state::ValueSnapshot& state,
                                                            const ToolRegistry& registry,
                                                            std::uint64_t max_actions) {
  // An empty registry is passed as null, so the verifier sees no registry at all.
  VerificationResult report = verifier.verify_plan(
      proposal, state, registry.empty() ? nullptr : &registry, max_actions);
  std::vector<VerificationIssue> blocking;
  // The valid flag takes precedence over the list: a valid report blocks nothing, whatever issues
  // it carries.
  if (report.valid) return blocking;
  for (auto& issue : report.issues) {
    if (is_blocking_issue(issue)) blocking.push_back(std::move(issue));
  }
  return blocking;
}

}  // namespace kiv::engine
