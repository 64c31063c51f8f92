#include "kiv/engine/gates/verify_gate.hpp"

#include <array>
#include <mutex>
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

std::mutex& verifier_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const PlanVerifier>& verifier_slot() {
  static std::shared_ptr<const PlanVerifier> slot;
  return slot;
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

std::shared_ptr<const PlanVerifier> set_plan_verifier(std::shared_ptr<const PlanVerifier> verifier) {
  std::lock_guard lock(verifier_mutex());
  return std::exchange(verifier_slot(), std::move(verifier));
}

std::shared_ptr<const PlanVerifier> plan_verifier() {
  std::lock_guard lock(verifier_mutex());
  return verifier_slot();
}

bool is_blocking_issue(const VerificationIssue& issue) {
  if (issue.severity != "error") return false;
  for (std::string_view fragment : kExemptFragments) {
    if (issue.message.find(fragment) != std::string::npos) return false;
  }
  return true;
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
