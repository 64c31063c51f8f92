#include "kiv/engine/gates/verify_gate.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace kiv::engine {
namespace {

// Issues whose messages hold one of these do not stop a run: the simulation cannot foresee
// them reliably.
constexpr std::array<std::string_view, 3> kExemptFragments = {
    "repeated identical tool call",
    "precondition will fail",
    "not available at this point",
};

// The code of an issue whose producer gave none, read from its texts.
IssueCode code_of_texts(const VerificationIssue& issue) {
  if (issue.severity != "error") return IssueCode::warning;
  if (issue.message.find(kExemptFragments[0]) != std::string::npos) {
    return IssueCode::repeated_tool_call;
  }
  if (issue.message.find(kExemptFragments[1]) != std::string::npos) {
    return IssueCode::precondition_will_fail;
  }
  if (issue.message.find(kExemptFragments[2]) != std::string::npos) {
    return IssueCode::not_yet_available;
  }
  return IssueCode::error;
}

}  // namespace

std::string conflict_kind_name(ConflictKind kind) {
  switch (kind) {
    case ConflictKind::write_write:
      return "write_write";
    case ConflictKind::read_write:
      return "read_write";
    case ConflictKind::stale_assumption:
      return "stale_assumption";
  }
  return "write_write";
}

IssueCode issue_code(const VerificationIssue& issue) {
  return issue.code ? *issue.code : code_of_texts(issue);
}

bool is_blocking_issue(const VerificationIssue& issue) {
  return issue_code(issue) == IssueCode::error;
}

std::vector<VerificationIssue> blocking_verification_errors(const PlanVerifier& verifier,
                                                            const ir::ActionProposal& proposal,
                                                            const state::ValueSnapshot& state,
                                                            const ToolRegistry& registry,
                                                            std::uint64_t max_actions) {
  VerificationReport report = verifier.verify_plan(
      proposal, state, registry.empty() ? nullptr : &registry, max_actions);
  std::vector<VerificationIssue> blocking;
  if (report.valid) return blocking;
  for (auto& issue : report.issues) {
    if (is_blocking_issue(issue)) blocking.push_back(std::move(issue));
  }
  return blocking;
}

}  // namespace kiv::engine
