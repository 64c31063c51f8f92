// Action policies and the runner that checks an action against every policy in force.
//
// An `ActionPolicy` is a rule object registered with the engine under a name; its `check` answers
// nothing when the action may run, or a violation message. `run_policy_checks` asks every policy
// of a list exactly once, in list order, and returns the violations found. A check that throws is
// contained: it yields the violation "policy '{name}' panicked during check" and the run goes on,
// so one faulty policy cannot bring down the run.
//
// The runner takes no lock and keeps nothing; its caller holds the read side of the list's lock
// while it runs, so several actions may be checked at once and a policy's `check` must tolerate
// concurrent calls. The list owns its policies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/ir/plan.hpp"

namespace kiv::state {
class StateStore;
}

namespace kiv::engine {

class ActionPolicy {
 public:
  virtual ~ActionPolicy() = default;

  // A short identifier of the kind of rule, for listings.
  virtual std::string kind() const = 0;
  // One sentence saying what the policy enforces, for listings.
  virtual std::string description() const = 0;
  // Nothing when `action` may run; otherwise the violation message (an empty message is still a
  // violation). Must be safe to call from several threads at once.
  virtual std::optional<std::string> check(const ir::Action& action, const state::StateStore& state) const = 0;
};

// One entry of a policy list.
struct RegisteredPolicy {
  std::string name;
  std::unique_ptr<ActionPolicy> policy;
};

struct PolicyViolation {
  std::string policy;     // the entry's name
  std::string action_id;  // the checked action's id
  std::string message;

  bool operator==(const PolicyViolation&) const = default;
};

// Checks `action` against every policy of `policies` in order; never throws.
std::vector<PolicyViolation> run_policy_checks(const std::vector<RegisteredPolicy>& policies,
                                               const ir::Action& action, const state::StateStore& state);

}  // namespace kiv::engine
