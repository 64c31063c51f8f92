/*
 * Checks how a list of registered policies is run against one action and how their answers become
 * violations. The fixture holds the list, the store and a fixed action; a test adds scripted
 * policies, calls `run()` and compares the full violation list. Together the tests require
 * registration order, no early stop after a rejection or a throw, and a violation whenever a
 * policy cannot give an answer.
 */
#include "kiv/engine/gates/policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kiv/state/store.hpp"

namespace kiv::engine {
namespace policy_test {

// A policy that answers a fixed result, or throws, and counts its calls.
class ScriptedPolicy final : public ActionPolicy {
 public:
  enum class Mode { pass, reject, throw_std, throw_other };

  ScriptedPolicy(Mode mode, std::string message = {}) : mode_(mode), message_(std::move(message)) {}

  std::string kind() const override { return "scripted"; }
  std::string description() const override { return "answers what the test scripted"; }
  std::optional<std::string> check(const ir::Action&, const state::StateStore&) const override {
    // Counted before the switch so that a call that ends in a throw is counted as well. The
    // counter is mutable because `check` is const.
    ++calls;
    switch (mode_) {
      case Mode::pass:
        return std::nullopt;
      case Mode::reject:
        return message_;
      case Mode::throw_std:
        // The text must not reach the violation: the expected message names the policy and says it
        // panicked, without quoting the exception.
        throw std::runtime_error("secret payload");
      case Mode::throw_other:
        // An int does not derive from std::exception, so the runner needs a catch-all handler to
        // contain it.
        throw 42;
    }
    // Not reached by the four modes, which all return or throw above; it gives the function a
    // result on the remaining path.
    return std::nullopt;
  }

  mutable std::atomic<int> calls{0};

 private:
  Mode mode_;
  std::string message_;
};

class PolicyRunner : public ::testing::Test {
 protected:
  // Returns a plain pointer so that a test can read the call count later. The entry in `policies_`
  // owns the object, and the pointer stays valid when the vector grows because the policy itself
  // lives on the heap.
  ScriptedPolicy* add(std::string name, ScriptedPolicy::Mode mode, std::string message = {}) {
    auto policy = std::make_unique<ScriptedPolicy>(mode, std::move(message));
    // Must be taken before the move below, which leaves `policy` null.
    ScriptedPolicy* raw = policy.get();
    policies_.push_back({std::move(name), std::move(policy)});
    return raw;
  }
  std::vector<PolicyViolation> run() { return run_policy_checks(policies_, action_, store_); }

  std::vector<RegisteredPolicy> policies_;
  state::StateStore store_;
  ir::Action action_ = [] {
    ir::Action a;
    a.id = "act-7";
    a.type = ir::ActionType::tool_call;
    a.tool = "shell";
    return a;
  }();
};

TEST_F(PolicyRunner, NoPoliciesNoViolations) { EXPECT_TRUE(run().empty()); }

TEST_F(PolicyRunner, ViolationsInRegistrationOrderWithTheActionId) {
  add("no-shell", ScriptedPolicy::Mode::reject, "shell is not allowed");
  add("quiet", ScriptedPolicy::Mode::pass);
  add("budget", ScriptedPolicy::Mode::reject, "over budget");
  // An empty message is still a rejection, since the optional holds a string; passing is signalled
  // by nullopt alone.
  add("empty", ScriptedPolicy::Mode::reject, "");
  EXPECT_EQ(run(), (std::vector<PolicyViolation>{{"no-shell", "act-7", "shell is not allowed"},
                                                 {"budget", "act-7", "over budget"},
                                                 {"empty", "act-7", ""}}));
}

TEST_F(PolicyRunner, ThrowingChecksAreContainedAndTheRunGoesOn) {
  ScriptedPolicy* first = add("flaky", ScriptedPolicy::Mode::throw_std);
  ScriptedPolicy* second = add("strict", ScriptedPolicy::Mode::reject, "nope");
  ScriptedPolicy* third = add("odd", ScriptedPolicy::Mode::throw_other);
  ScriptedPolicy* fourth = add("fine", ScriptedPolicy::Mode::pass);
  EXPECT_EQ(run(), (std::vector<PolicyViolation>{{"flaky", "act-7", "policy 'flaky' panicked during check"},
                                                 {"strict", "act-7", "nope"},
                                                 {"odd", "act-7", "policy 'odd' panicked during check"}}));
  // One call each shows that neither kind of throw ends the run and that a failed check is not
  // retried.
  for (ScriptedPolicy* p : {first, second, third, fourth}) EXPECT_EQ(p->calls.load(), 1);
}

TEST_F(PolicyRunner, EntryWithoutPolicyObjectFailsClosed) {
  // A null policy is reported with the same message as a throwing one, and the entry after it is
  // still asked.
  policies_.push_back({"vacant", nullptr});
  add("after", ScriptedPolicy::Mode::reject, "still asked");
  EXPECT_EQ(run(), (std::vector<PolicyViolation>{{"vacant", "act-7", "policy 'vacant' panicked during check"},
                                                 {"after", "act-7", "still asked"}}));
}

}  // namespace
}  // namespace kiv::engine
