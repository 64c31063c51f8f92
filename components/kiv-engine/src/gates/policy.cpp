#include "kiv/engine/gates/policy.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::engine {

std::vector<PolicyViolation> run_policy_checks(const std::vector<RegisteredPolicy>& policies,
                                               const ir::Action& action, const state::StateStore& state) {
  std::vector<PolicyViolation> violations;
  for (const RegisteredPolicy& entry : policies) {
    std::optional<std::string> message;
    bool panicked = false;
    try {
      // An entry without a policy object cannot vouch for the action: it fails like a broken check.
      if (!entry.policy) throw std::logic_error("no policy object");
      message = entry.policy->check(action, state);
    } catch (...) {
      // Whatever the failure carried is dropped unread.
      panicked = true;
    }
    if (panicked) {
      violations.push_back({entry.name, action.id, fmt::format("policy {} panicked during check",
                                                               base::utf8::quoted_excerpt(entry.name))});
    } else if (message) {
      violations.push_back({entry.name, action.id, std::move(*message)});
    }
  }
  return violations;
}

}  // namespace kiv::engine
