// Single actions end to end through process_action: checks, de-duplication, attempts, time
// limits, effects and the events of each step.
#include "execution/process_action.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "action_test_support.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/base/file.hpp"
#include "execution/action_results.hpp"
#include "execution/idempotency.hpp"
#include "kiv/engine/gates/policy.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/events.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::engine {
namespace process_action_test {

using namespace std::chrono_literals;
using json::Value;
using ::testing::ElementsAre;
using testing::FakeExecutor;
using testing::SeenCall;
using testing::action_from;
using kiv::testing::event_kinds;
using kiv::testing::events_of_kind;
using kiv::testing::run;
using kiv::testing::start;
using kiv::testing::task;

// Runs actions against a real runtime on a manual clock. Time stands still unless a test moves it,
// so timestamps and durations can be compared for exact equality.
class ProcessActionTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so detached work has ended while the runtime, the clock
  // and the executor still exist.
  void TearDown() override { EXPECT_TRUE(testing::wait_for_detached(*rt)); }

  // Installs an executor answering with `handler`.
  FakeExecutor& install(FakeExecutor::Handler handler) {
    // The fixture keeps a share of the executor, so the returned reference stays valid until the
    // next install or the end of the test.
    executor_ = std::make_shared<FakeExecutor>(clock, std::move(handler));
    run(with_tool_executor(*rt, executor_));
    return *executor_;
  }

  void add_tool(std::string name) { run(register_tool(*rt, std::move(name))); }
  void add_schema(ir::ToolSchema schema) { run(register_tool_schema(*rt, std::move(schema))); }

  // Without this call the runtime has no capabilities set, and the tests that leave it out run
  // with nothing restricted.
  void set_capabilities(Capabilities caps) {
    run(rt->governance.capabilities.set(std::optional<Capabilities>(std::move(caps))));
  }

  // The view borrows the caller's string, which must outlive its use. In process it points into
  // the session parameter, which lives until run returns.
  static std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  }

  // Blocks until the action is done, so capturing by reference is fine here. An action that sleeps
  // on the manual clock would never finish this way, since nobody moves the clock meanwhile; use
  // process_later for those.
  ProcessedAction process(const ir::Action& action, std::optional<std::string> session = {},
                          std::optional<RuntimeScope> scope = {}) {
    return run(task([&]() -> boost::asio::awaitable<ProcessedAction> {
      co_return co_await process_action(*rt, action, "p1", view(session), scope);
    }));
  }

  // Starts processing without waiting (the caller moves the clock).
  std::future<ProcessedAction> process_later(const ir::Action& action) {
    // The action is captured by value because this function returns while the coroutine may still
    // be running. Callers may pass a temporary, as the rate limit test does with query("c", 2).
    auto op = [this, action]() -> boost::asio::awaitable<ProcessedAction> {
      co_return co_await process_action(*rt, action, "p1", std::nullopt, std::nullopt);
    };
    return start(task(std::move(op)));
  }

  // Waits for the next sleeper on the manual clock and moves the clock by `d`.
  void advance_after_sleeper(base::Clock::Duration d) {
    // The sleep must have begun before the clock moves. If the clock moved first, the sleep would
    // count from the later time and the test would wait for a wake-up that never comes. A failing
    // ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::milliseconds(kiv::testing::kSoon)));
    clock.advance(d);
  }

  // Builds an expected result stamped with the clock's present time, so call it after the action
  // has run and before moving the clock again. The duration stays unset, as the tests expect of
  // failures.
  ir::ActionResult failed(std::string id, std::string error) const {
    ir::ActionResult r;
    r.action_id = std::move(id);
    r.status = ir::ActionStatus::failed;
    r.error = std::move(error);
    r.timestamp = clock.system_now();
    return r;
  }
  // Differs from a failure in its status alone; the error text and the unset duration are kept.
  ir::ActionResult rejected(std::string id, std::string error) const {
    ir::ActionResult r = failed(std::move(id), std::move(error));
    r.status = ir::ActionStatus::rejected;
    return r;
  }
  // The duration is 0.0 because the manual clock does not move while a body runs in these tests.
  ir::ActionResult succeeded(std::string id, Value output, ir::ValueMap changes = {}) const {
    ir::ActionResult r;
    r.action_id = std::move(id);
    r.status = ir::ActionStatus::succeeded;
    r.output = std::move(output);
    r.state_changes = std::move(changes);
    r.duration_ms = 0.0;
    r.timestamp = clock.system_now();
    return r;
  }

  // Declared before the runtime and the executor, which both use it, so it is built first and
  // destroyed last.
  base::ManualClock clock;
  std::shared_ptr<Runtime> rt = new_runtime(clock);
  // Null until install is called; tests of the built-in state actions never need it.
  std::shared_ptr<FakeExecutor> executor_;
  kiv::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

// Wraps the call's parameters as {"echo": ...}, so a test can tell from the output which call
// produced it.
ToolOutcome echo(const SeenCall& call) {
  return ToolOutcome::success(Value::object({{"echo", call.parameters}}));
}

// ---- the built-in state actions through the whole pipeline --------------------------------

TEST_F(ProcessActionTest, AssertionKeepsNumberClassesApart) {
  // Stores an integer 1, while the action expects the JSON number 1.0. The two are equal as
  // numbers but differ in class, so the assertion must fail.
  rt->state->store_set("k", Value(1), "seed");
  auto action = action_from(
      R"({"id":"a1","type":"assertion","parameters":{"key":"k","expected":1.0}})");

  auto out = process(action);

  // Each number is printed in its own class, 1 against 1.0; otherwise the message would read as if
  // the values were equal.
  EXPECT_EQ(out.result, failed("a1", "assertion failed: state['k'] = 1, expected 1.0"));
  EXPECT_EQ(out.retries, 0u);
  EXPECT_THAT(event_kinds(*rt), ElementsAre("action_validated", "action_executing",
                                            "action_failed"));
  auto failure = events_of_kind(*rt, "action_failed").at(0);
  EXPECT_EQ(failure.action_id, "a1");
  EXPECT_EQ(failure.proposal_id, "p1");
  // A built-in action reports no "tool" member, unlike the tool_call failures further down.
  // Attempts count from 1.
  EXPECT_EQ(Value(failure.data),
            Value::object({{"error", "assertion failed: state['k'] = 1, expected 1.0"},
                           {"attempt", 1},
                           {"ok", false}}));

  // The same class passes and reports the stored value.
  auto same = action_from(R"({"id":"a2","type":"assertion","parameters":{"key":"k","expected":1}})");
  EXPECT_EQ(process(same).result,
            succeeded("a2", Value::object({{"asserted", "k"}, {"value", 1}})));
}

TEST_F(ProcessActionTest, StateWriteSucceedsWithItsChangeAndEvents) {
  auto action =
      action_from(R"({"id":"w1","type":"state_write","parameters":{"key":"k","value":[1]}})");

  auto out = process(action);

  // The write shows up twice: as the output text and as the entry for "k" in the state changes.
  EXPECT_EQ(out.result, succeeded("w1", Value("written: k"), {{"k", Value::array({1})}}));
  // state_changed comes after action_succeeded, so a reader of the log learns of the change once
  // the action is known to have worked.
  EXPECT_THAT(event_kinds(*rt), ElementsAre("action_validated", "action_executing",
                                            "action_succeeded", "state_changed"));
  EXPECT_EQ(Value(events_of_kind(*rt, "action_succeeded").at(0).data),
            Value::object({{"ok", true}, {"duration_ms", 0.0}}));
  EXPECT_EQ(Value(events_of_kind(*rt, "state_changed").at(0).data),
            Value::object({{"changes", Value::object({{"k", Value::array({1})}})}}));
}

// ---- capability checks --------------------------------------------------------------------

struct CapabilityCase {
  // Becomes the suffix of the test name, so it may hold only letters, digits and underscores and
  // must be unique in the suite.
  std::string name;
  Capabilities caps;
  std::string action_json;
  std::optional<std::string> refusal;  // none: the action passes the check
};

// Takes the runtime and helpers from the fixture and adds the case parameter; each case gets a
// fresh runtime.
class CapabilityTest : public ProcessActionTest,
                       public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityTest, RefusesOrPasses) {
  const auto& c = GetParam();
  auto& ex = install(echo);
  // The tool is registered for every case, so a rejection of 'search' comes from the capabilities
  // and not from a failed lookup.
  add_tool("search");
  set_capabilities(c.caps);
  auto action = action_from(c.action_json);

  auto out = process(action);

  // A refusal ends the action before validation and execution: one action_rejected event, no
  // executor call and an empty store.
  if (c.refusal) {
    EXPECT_EQ(out.result, rejected(action.id, *c.refusal));
    EXPECT_THAT(event_kinds(*rt), ElementsAre("action_rejected"));
    EXPECT_EQ(ex.call_count(), 0u);
    EXPECT_TRUE(rt->state->store_keys().empty()) << "nothing may be written";
  } else {
    // A case that passes the check may still fail later in its body, for example on the numeric
    // key 5, so only the rejected status is ruled out.
    EXPECT_NE(out.result.status, ir::ActionStatus::rejected) << out.result.error.value_or("");
  }
}

// The cases fix these rules: a denial beats an allowed entry, an empty allow list permits what is
// not denied, and a non-empty one permits its entries alone. State keys are checked in the
// parameters of reads and writes and also in expected_effects. For instance, with "a" allowed,
// effects on "a" and "zz" are refused because of 'zz'. Assertions pass unchecked.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityTest,
    ::testing::Values(
        CapabilityCase{"DenialWinsOverAllowList",
                       Capabilities{.allowed_tools = {"search"}, .denied_tools = {"search"}},
                       R"({"id":"a","type":"tool_call","tool":"search"})",
                       "capability denied: tool 'search' not allowed"},
        CapabilityCase{"ToolMissingFromAllowList", Capabilities{.allowed_tools = {"other"}},
                       R"({"id":"a","type":"tool_call","tool":"search"})",
                       "capability denied: tool 'search' not allowed"},
        CapabilityCase{"EmptyAllowListAllowsUndeniedTools",
                       Capabilities{.denied_tools = {"other"}},
                       R"({"id":"a","type":"tool_call","tool":"search"})", std::nullopt},
        CapabilityCase{"StateWriteKey", Capabilities{.allowed_state_keys = {"a"}},
                       R"({"id":"a","type":"state_write","parameters":{"key":"b","value":1}})",
                       "capability denied: state key 'b' not allowed"},
        CapabilityCase{"StateReadKey", Capabilities{.allowed_state_keys = {"a"}},
                       R"({"id":"a","type":"state_read","parameters":{"key":"b"}})",
                       "capability denied: state key 'b' not allowed"},
        CapabilityCase{"ExpectedEffectKey", Capabilities{.allowed_state_keys = {"a"}},
                       R"({"id":"a","type":"tool_call","tool":"search",
                           "expected_effects":{"a":1,"zz":2}})",
                       "capability denied: state key 'zz' not allowed"},
        CapabilityCase{"ExpectedEffectOfStateWrite", Capabilities{.allowed_state_keys = {"a"}},
                       R"({"id":"a","type":"state_write","parameters":{"key":"a","value":1},
                           "expected_effects":{"b":2}})",
                       "capability denied: state key 'b' not allowed"},
        CapabilityCase{"NumericKeyIsLeftToTheBody", Capabilities{.allowed_state_keys = {"a"}},
                       R"({"id":"a","type":"state_write","parameters":{"key":5}})", std::nullopt},
        CapabilityCase{"AssertionIsNotChecked", Capabilities{.allowed_state_keys = {"a"}},
                       R"({"id":"a","type":"assertion","parameters":{"key":"b"}})",
                       std::nullopt},
        CapabilityCase{"AllowedKeyAndEffects", Capabilities{.allowed_state_keys = {"a"}},
                       R"({"id":"a","type":"state_write","parameters":{"key":"a"},
                           "expected_effects":{"a":3}})",
                       std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Neither the tool nor the effect key "x" appears in a list, and both pass because no capabilities
// are set.
TEST_F(ProcessActionTest, WithoutCapabilitiesNothingIsRefused) {
  install(echo);
  add_tool("anything");
  auto out = process(action_from(
      R"({"id":"a","type":"tool_call","tool":"anything","expected_effects":{"x":1}})"));
  EXPECT_EQ(out.result.status, ir::ActionStatus::succeeded);
}

// ---- validation, policies, sessions -----------------------------------------------------------

TEST_F(ProcessActionTest, ValidationFailuresAreJoined) {
  install(echo);
  auto action = action_from(R"({"id":"v1","type":"tool_call","tool":"nope",
      "state_dependencies":["missing"]})");

  auto out = process(action);

  // Validation goes on after the first problem and joins the messages with "; ", the tool lookup
  // before the state dependencies.
  EXPECT_EQ(out.result, rejected("v1", "tool 'nope' is not registered; "
                                       "state dependency 'missing' not found"));
  EXPECT_THAT(event_kinds(*rt), ElementsAre("action_rejected"));
  EXPECT_EQ(executor_->call_count(), 0u);
}

// Gives the same answer for every action and store: a message is a violation, nullopt lets the
// action pass.
class FixedPolicy final : public ActionPolicy {
 public:
  explicit FixedPolicy(std::optional<std::string> message) : message_(std::move(message)) {}
  std::string kind() const override { return "fixed"; }
  std::string description() const override { return "answers a fixed verdict"; }
  std::optional<std::string> check(const ir::Action&, const state::StateStore&) const override {
    return message_;
  }

 private:
  std::optional<std::string> message_;
};

void add_policy(PolicyList& list, std::string name, std::optional<std::string> message) {
  // Takes the lock without waiting, so the helper works only while nobody else holds it. The guard
  // is released on return, before an action needs to read the list.
  auto guard = list.try_write();
  ASSERT_TRUE(guard);
  (*guard)->push_back(RegisteredPolicy{std::move(name),
                                       std::make_unique<FixedPolicy>(std::move(message))});
}

TEST_F(ProcessActionTest, GlobalThenSessionViolationsInOneText) {
  add_policy(*rt->governance.policies, "g1", "first");
  // A passing policy between two violating ones: it must add nothing to the text and must not stop
  // the policies after it.
  add_policy(*rt->governance.policies, "ok", std::nullopt);
  add_policy(*rt->governance.policies, "g2", "second");
  auto session = std::make_shared<PolicyList>();
  add_policy(*session, "s1", "third");
  {
    // The inner block ends the write lock before process looks the session up.
    auto sessions = rt->governance.session_policies->try_write();
    (*sessions)->emplace("sess", session);
  }
  auto action = action_from(R"({"id":"p","type":"state_write","parameters":{"key":"k"}})");

  auto out = process(action, "sess");

  // Global policies come first in the order of registration, then those of the session. Each
  // message carries the name of its policy.
  EXPECT_EQ(out.result, rejected("p", "policy 'g1': first; policy 'g2': second; "
                                      "policy 's1': third"));
  // A policy refusal is logged as policy_violation in place of action_rejected, though the
  // result's status is rejected in both cases.
  EXPECT_THAT(event_kinds(*rt), ElementsAre("policy_violation"));
  EXPECT_FALSE(rt->state->store_exists("k"));
}

TEST_F(ProcessActionTest, UnknownSessionIsRefusedEvenWithoutPolicies) {
  // Would object to the action if it were asked. The result holds only the session error, so an
  // unknown session ends the check before the global policies add their messages.
  add_policy(*rt->governance.policies, "g1", "ignored for an unknown session");
  auto action = action_from(R"({"id":"s","type":"state_read","parameters":{"key":"k"}})");

  auto out = process(action, "ghost");

  EXPECT_EQ(out.result, rejected("s", "unknown session id 'ghost' — open one via "
                                      "Runtime::open_session before executing under a session"));
  EXPECT_THAT(event_kinds(*rt), ElementsAre("policy_violation"));
}

TEST_F(ProcessActionTest, KnownSessionWithoutViolationsRunsAndReachesTheExecutor) {
  auto& ex = install(echo);
  add_tool("search");
  // Opens the session through the engine, so its id is known to the policy check, unlike "ghost"
  // above.
  const std::string sess = run(task([&]() -> boost::asio::awaitable<std::string> {
    co_return co_await open_session(*rt);
  }));
  EXPECT_EQ(sess.size(), 36u);
  auto out = process(action_from(R"({"id":"a","type":"tool_call","tool":"search"})"), sess);
  EXPECT_EQ(out.result.status, ir::ActionStatus::succeeded);
  ASSERT_EQ(ex.call_count(), 1u);
  // The session id reaches the executor unchanged, so an executor can tell which session a call
  // belongs to.
  EXPECT_EQ(ex.calls()[0].session_id, sess);
  EXPECT_EQ(ex.calls()[0].action_id, "a");
}

// ---- attempts, back-off, time limits -------------------------------------------------------

TEST_F(ProcessActionTest, RetriesWithDoublingBackOffUntilSuccess) {
  // Fails three times, then answers.
  install([n = 0](const SeenCall&) mutable {
    // The counter lives in the mutable lambda, which the executor keeps between calls, so it
    // counts across the attempts.
    ++n;
    if (n <= 3) return ToolOutcome::failure("boom " + std::to_string(n));
    return ToolOutcome::success(Value::array({1, 2, 3}));
  });
  add_tool("flaky");
  // Three retries allow four attempts in all, which is just enough: the handler fails on calls 1
  // to 3 and answers on call 4.
  auto action = action_from(
      R"({"id":"r1","type":"tool_call","tool":"flaky","failure_behavior":"retry","max_retries":3})");

  auto future = process_later(action);
  // The wait starts at 100 ms and doubles. Each step waits for its sleep to begin, so one large
  // jump of 700 ms would not do: the later sleeps do not exist yet.
  advance_after_sleeper(100ms);
  advance_after_sleeper(200ms);
  advance_after_sleeper(400ms);
  auto out = future.get();

  EXPECT_EQ(out.retries, 3u);
  EXPECT_EQ(out.result, succeeded("r1", Value::array({1, 2, 3})));
  std::vector<std::chrono::milliseconds> at;
  for (const auto& call : executor_->calls()) at.push_back(call.at);
  // The call times are the running sums of the waits: 0, 0+100, 100+200 and 300+400 ms.
  EXPECT_THAT(at, ElementsAre(0ms, 100ms, 300ms, 700ms));

  // action_validated appears once, so validation is not repeated for a retry; action_executing
  // appears for each attempt.
  EXPECT_THAT(event_kinds(*rt),
              ElementsAre("action_validated", "action_executing", "action_failed",
                          "action_retrying", "action_executing", "action_failed",
                          "action_retrying", "action_executing", "action_failed",
                          "action_retrying", "action_executing", "action_succeeded"));
  auto failures = events_of_kind(*rt, "action_failed");
  EXPECT_EQ(Value(failures.at(2).data), Value::object({{"error", "boom 3"},
                                                       {"attempt", 3},
                                                       {"tool", "flaky"},
                                                       {"ok", false}}));
  auto retrying = events_of_kind(*rt, "action_retrying");
  // The event names the attempt about to start, not the one that failed: after failure 1 it says
  // 2, after failure 3 it says 4.
  EXPECT_EQ(Value(retrying.at(0).data), Value::object({{"attempt", 2}}));
  EXPECT_EQ(Value(retrying.at(2).data), Value::object({{"attempt", 4}}));
  // result_count is the length of the output array. The duration is 0.0 although the clock moved
  // 700 ms, so failed attempts and back-off waits are not part of it.
  EXPECT_EQ(Value(events_of_kind(*rt, "action_succeeded").at(0).data),
            Value::object({{"tool", "flaky"}, {"ok", true}, {"result_count", 3},
                           {"duration_ms", 0.0}}));
}

TEST_F(ProcessActionTest, RetryPolicyCapsAttemptsAndSetsTheBase) {
  install([n = 0](const SeenCall&) mutable {
    return ToolOutcome::failure("fail " + std::to_string(++n));
  });
  add_tool("bad");
  // The policy sets a lower limit than the action asks for, 1 against 3, and a base of 250 ms in
  // place of 100.
  run(rt->run_settings.retry_policy.set(RetryPolicy{.backoff_base_ms = 250, .max_retries = 1}));
  auto action = action_from(
      R"({"id":"c","type":"tool_call","tool":"bad","failure_behavior":"retry","max_retries":3})");

  auto future = process_later(action);
  // Stops one millisecond short of the wait. The second call must not have happened by then, and
  // the last 1 ms releases it.
  advance_after_sleeper(249ms);
  kiv::testing::settle();
  EXPECT_FALSE(kiv::testing::is_ready(future));
  EXPECT_EQ(executor_->call_count(), 1u);
  clock.advance(1ms);
  auto out = future.get();

  EXPECT_EQ(out.retries, 1u);
  // The error is that of the last attempt; "fail 1" survives only in the events.
  EXPECT_EQ(out.result, failed("c", "fail 2"));
  EXPECT_EQ(executor_->call_count(), 2u);
  EXPECT_EQ(executor_->calls()[1].at, 250ms);
}

TEST_F(ProcessActionTest, ZeroBackOffBaseFallsBackToTheDefault) {
  install([](const SeenCall&) { return ToolOutcome::failure("no"); });
  add_tool("bad");
  // Here the policy permits 5 retries and the action asks for 1. One retry is made, so the smaller
  // number wins whichever side it comes from.
  run(rt->run_settings.retry_policy.set(RetryPolicy{.backoff_base_ms = 0, .max_retries = 5}));
  auto action = action_from(
      R"({"id":"c","type":"tool_call","tool":"bad","failure_behavior":"retry","max_retries":1})");

  auto future = process_later(action);
  advance_after_sleeper(100ms);
  auto out = future.get();

  EXPECT_EQ(out.retries, 1u);
  // A base of 0 does not mean an immediate retry: the second call comes after the usual 100 ms.
  EXPECT_EQ(executor_->calls().at(1).at, 100ms);
}

// max_retries counts only with the "retry" behavior. Both actions ask for 3 and get one attempt
// each, so process returns without the clock being moved.
TEST_F(ProcessActionTest, AbortAndSkipMakeOneAttempt) {
  install([](const SeenCall&) { return ToolOutcome::failure("nope"); });
  add_tool("bad");

  auto aborting = process(action_from(
      R"({"id":"a","type":"tool_call","tool":"bad","failure_behavior":"abort","max_retries":3})"));
  EXPECT_EQ(aborting.result, failed("a", "nope"));
  EXPECT_EQ(aborting.retries, 0u);

  auto skipping = process(action_from(
      R"({"id":"s","type":"tool_call","tool":"bad","failure_behavior":"skip","max_retries":3})"));
  ir::ActionResult expected = failed("s", "nope");
  // Skipping changes the final status alone; the error of the failed attempt is kept in the
  // result.
  expected.status = ir::ActionStatus::skipped;
  EXPECT_EQ(skipping.result, expected);
  EXPECT_EQ(skipping.retries, 0u);
  EXPECT_EQ(executor_->call_count(), 2u);
}

TEST_F(ProcessActionTest, AnExceptionEscapingTheExecutorFailsTheAttempt) {
  // The return type is spelled out because the body only throws; a deduced one would be void and
  // would not fit the handler.
  install([](const SeenCall&) -> ToolOutcome { throw std::runtime_error("executor crashed"); });
  add_tool("fragile");
  auto out = process(action_from(R"({"id":"x","type":"tool_call","tool":"fragile"})"));
  // The exception's text becomes the error, just as if the tool had returned a failure, and
  // nothing is thrown to the caller.
  EXPECT_EQ(out.result, failed("x", "executor crashed"));
  EXPECT_EQ(events_of_kind(*rt, "action_failed").size(), 1u);
}

TEST_F(ProcessActionTest, TimeLimitCancelsANeverCompletingCall) {
  auto& ex = install(echo);
  // Set before the action starts, so the call never completes by itself and the time limit alone
  // can end it.
  ex.hang = true;
  add_tool("stuck");
  auto action = action_from(R"({"id":"t","type":"tool_call","tool":"stuck","timeout_ms":100})");

  auto future = process_later(action);
  // Makes sure the executor holds the call before time moves; the test is about cancelling a call
  // already under way.
  ASSERT_TRUE(kiv::testing::eventually([&] { return ex.call_count() == 1; }));
  // At 99 of 100 ms the action must still be pending; the next 1 ms reaches the limit exactly, and
  // that is enough to end it.
  advance_after_sleeper(99ms);
  kiv::testing::settle();
  EXPECT_FALSE(kiv::testing::is_ready(future));
  clock.advance(1ms);
  auto out = future.get();

  EXPECT_EQ(out.result, failed("t", "action timed out after 100ms"));
  // The result alone would not show whether the call was left hanging, so the executor's own count
  // of dropped calls is checked too.
  EXPECT_EQ(ex.dropped.load(), 1) << "the abandoned call must have been unwound";
  EXPECT_EQ(Value(events_of_kind(*rt, "action_failed").at(0).data),
            Value::object({{"error", "action timed out after 100ms"},
                           {"attempt", 1},
                           {"tool", "stuck"},
                           {"ok", false}}));
}

// A limit of 0 ms does not fail the action in advance: a body that completes without waiting wins
// over the limit that has already run out.
TEST_F(ProcessActionTest, ZeroTimeLimitStillLetsAnImmediateBodyFinish) {
  auto out = process(action_from(
      R"({"id":"z","type":"state_write","timeout_ms":0,"parameters":{"key":"k","value":1}})"));
  EXPECT_EQ(out.result, succeeded("z", Value("written: k"), {{"k", Value(1)}}));
}

// The limit is the largest unsigned 64-bit number, more than a signed 64-bit count of milliseconds
// can hold. It must be taken as no limit; if it wrapped to a negative value, the action would time
// out at once.
TEST_F(ProcessActionTest, TimeLimitTooLargeForTheClockMeansNone) {
  install(echo);
  add_tool("search");
  auto out = process(action_from(
      R"({"id":"big","type":"tool_call","tool":"search","timeout_ms":18446744073709551615})"));
  EXPECT_EQ(out.result.status, ir::ActionStatus::succeeded);
}

// ---- state changes and expected effects ----------------------------------------------------

TEST_F(ProcessActionTest, TenantEffectsAreReportedOnceWithoutThePrefix) {
  install(echo);
  add_tool("search");
  RuntimeScope scope{.tenant_id = "t1"};
  auto action = action_from(
      R"({"id":"e","type":"tool_call","tool":"search","expected_effects":{"k":1}})");

  auto out = process(action, std::nullopt, scope);

  // The store holds the key as "tenant:t1:k", but the result and the event show the name the
  // action used, "k". The map has one entry, so the prefixed form is not reported next to it.
  EXPECT_EQ(out.result.state_changes, (ir::ValueMap{{"k", Value(1)}}));
  EXPECT_EQ(rt->state->store_get("tenant:t1:k"), Value(1));
  EXPECT_FALSE(rt->state->store_exists("k"));
  EXPECT_EQ(Value(events_of_kind(*rt, "state_changed").at(0).data),
            Value::object({{"changes", Value::object({{"k", 1}})}}));
}

TEST_F(ProcessActionTest, ChangesKeepTheLastValueWrittenAndOnlyThisActionsWrites) {
  // The third argument tells who wrote. "w" is the id of the action below, so x and y count as its
  // changes, while z, written as "concurrent" in the same span of time, does not.
  install([this](const SeenCall&) {
    rt->state->store_set("x", Value(1), "w");
    rt->state->store_set("x", Value(2), "w");
    rt->state->store_set("y", Value("body"), "w");
    // A write that another action makes meanwhile is not this action's change.
    rt->state->store_set("z", Value(3), "concurrent");
    return ToolOutcome::success(Value::object());
  });
  add_tool("writer");
  // The effect on "y" comes after the body's own write.
  auto action = action_from(
      R"({"id":"w","type":"tool_call","tool":"writer","expected_effects":{"y":"effect"}})");

  auto out = process(action);

  // One value is kept for each key: x was set to 1 and then 2, so 2 is reported. Effects are
  // applied after the body, so "effect" replaces "body".
  EXPECT_EQ(out.result.state_changes,
            (ir::ValueMap{{"x", Value(2)}, {"y", Value("effect")}}));
  // The output is an object, not an array, so there is nothing to count and the member is left
  // out.
  EXPECT_TRUE(events_of_kind(*rt, "action_succeeded").at(0).data.count("result_count") == 0);
}

TEST_F(ProcessActionTest, WritesOfFailedAttemptsAreNotReported) {
  // The first attempt writes under the action's own id "f" and then fails; the second writes
  // nothing. Reported changes must therefore come from the successful attempt alone, not from
  // everything the action id wrote.
  install([this, n = 0](const SeenCall&) mutable {
    if (++n == 1) {
      rt->state->store_set("junk", Value(1), "f");
      return ToolOutcome::failure("first try fails");
    }
    return ToolOutcome::success(Value(nullptr));
  });
  add_tool("once");
  auto action = action_from(
      R"({"id":"f","type":"tool_call","tool":"once","failure_behavior":"retry","max_retries":1})");

  auto future = process_later(action);
  advance_after_sleeper(100ms);
  auto out = future.get();

  EXPECT_EQ(out.result.status, ir::ActionStatus::succeeded);
  EXPECT_TRUE(out.result.state_changes.empty());
  // With no changes to report, the event is left out instead of being sent with an empty map.
  EXPECT_TRUE(events_of_kind(*rt, "state_changed").empty());
  EXPECT_EQ(rt->state->store_get("junk"), Value(1)) << "rollback is not this step's business";
}

// ---- idempotent de-duplication and its journal ----------------------------------------------

TEST_F(ProcessActionTest, IdempotentRepeatInAnotherKeyOrderIsAnsweredFromTheFirst) {
  const auto journal = dir_ / "idem.jsonl";
  run(rt->run_settings.idempotency_journal_path.set(journal));
  auto& ex = install(echo);
  add_tool("search");
  auto first = action_from(R"({"id":"a1","type":"tool_call","tool":"search","idempotent":true,
      "parameters":{"q":"x","opts":{"b":1,"a":[2,{"d":1,"c":2}]}}})");
  // The same call with object members reordered at each level and another id. The array keeps its
  // order, since [2, {...}] turned round would be different content.
  auto second = action_from(R"({"parameters":{"opts":{"a":[2,{"c":2,"d":1}],"b":1},"q":"x"},
      "idempotent":true,"tool":"search","type":"tool_call","id":"a2"})");

  auto out1 = process(first);
  // Moves time between the calls so that the answer's own timestamp can be told from the stored
  // one.
  clock.advance(5s);
  auto out2 = process(second);

  EXPECT_EQ(ex.call_count(), 1u);
  // The answer is the stored result with three fields replaced: the id of the asking action, a
  // duration of 0.0 and the present time. Output, status and changes come from the first run.
  ir::ActionResult expected = out1.result;
  expected.action_id = "a2";
  expected.duration_ms = 0.0;
  expected.timestamp = clock.system_now();
  EXPECT_EQ(out2.result, expected);
  EXPECT_EQ(out2.retries, 0u);
  auto dedup = events_of_kind(*rt, "action_deduplicated");
  ASSERT_EQ(dedup.size(), 1u);
  EXPECT_EQ(dedup[0].action_id, "a2");
  // The event belongs to the second action and points back to the one that did the work.
  EXPECT_EQ(Value(dedup[0].data), Value::object({{"cached_action_id", "a1"}}));
  EXPECT_EQ(event_kinds(*rt).back(), "action_deduplicated");

  // One journal line, for the first success only, readable only by its owner.
  auto lines = base::read_lines(journal);
  // The repeat is answered from the map and must not append a second line.
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_TRUE(lines.partial_tail.empty());
  auto record = json::read<IdempotencyRecord>(lines.lines[0]);
  // The file holds the same key the lookup uses, here made without a scope, as both actions ran
  // without one.
  EXPECT_EQ(record.key, action_key(first, std::nullopt));
  EXPECT_EQ(record.result, out1.result);
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The first call runs for t1 and the second for t2, although the actions are identical. The third
// repeats t1 and is answered from its stored result, which makes two executor calls.
TEST_F(ProcessActionTest, TenantsDoNotShareIdempotentResults) {
  auto& ex = install(echo);
  add_tool("search");
  auto action = action_from(
      R"({"id":"a","type":"tool_call","tool":"search","idempotent":true,"parameters":{"q":1}})");
  process(action, std::nullopt, RuntimeScope{.tenant_id = "t1"});
  process(action, std::nullopt, RuntimeScope{.tenant_id = "t2"});
  process(action, std::nullopt, RuntimeScope{.tenant_id = "t1"});
  EXPECT_EQ(ex.call_count(), 2u);
}

TEST_F(ProcessActionTest, FailedOrDetachedIdempotentActionsAreNotRecorded) {
  const auto journal = dir_ / "idem.jsonl";
  run(rt->run_settings.idempotency_journal_path.set(journal));
  auto& ex = install([n = 0](const SeenCall& call) mutable {
    // The tool name is tested first, so calls of other tools do not advance the counter and only
    // the first "flaky" call fails.
    if (call.tool == "flaky" && ++n == 1) return ToolOutcome::failure("down");
    return ToolOutcome::success(Value("up"));
  });
  ex.stream_chunks = std::vector<ToolChunk>{final_chunk(Value(1))};
  add_tool("flaky");
  add_tool("stream");

  auto flaky = action_from(R"({"id":"f","type":"tool_call","tool":"flaky","idempotent":true})");
  EXPECT_EQ(process(flaky).result.status, ir::ActionStatus::failed);
  // Setting the path does not create the file; it appears with the first recorded success.
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(process(flaky).result.status, ir::ActionStatus::succeeded) << "the repeat runs";

  // A streaming call succeeds but is not stored, so repeating it runs the tool again in spite of
  // "idempotent".
  auto streaming = action_from(R"({"id":"s","type":"tool_call","tool":"stream",
      "invocation_mode":"streaming","idempotent":true})");
  EXPECT_EQ(process(streaming).result.status, ir::ActionStatus::succeeded);
  EXPECT_EQ(process(streaming).result.status, ir::ActionStatus::succeeded);
  EXPECT_TRUE(events_of_kind(*rt, "action_deduplicated").empty());
  // Two calls of "flaky" and two of "stream": none of the four was answered from a stored result.
  EXPECT_EQ(ex.call_count(), 4u);
  EXPECT_EQ(base::read_lines(journal).lines.size(), 1u) << "only the flaky success";
}

TEST_F(ProcessActionTest, UnwritableJournalWarnsAndDedupStillWorks) {
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  // Catches diagnostics while it is in scope, so it must be in place before the action runs.
  base::diag::ScopedCollector scoped(collector);
  // The folder "missing" is never created, and the journal does not create it, so opening the file
  // fails.
  const auto journal = dir_ / "missing" / "idem.jsonl";
  run(rt->run_settings.idempotency_journal_path.set(journal));
  auto& ex = install(echo);
  add_tool("search");
  auto action = action_from(R"({"id":"a","type":"tool_call","tool":"search","idempotent":true})");

  EXPECT_EQ(process(action).result.status, ir::ActionStatus::succeeded);
  EXPECT_EQ(process(action).result.status, ir::ActionStatus::succeeded);

  // The journal and the map are separate: the failed write costs the record on disk, while the
  // second call is still answered from memory.
  EXPECT_EQ(ex.call_count(), 1u);
  auto warnings = collector->events_with_message(
      "idempotency journal write failed — durable dedup is NOT covering this result");
  // One warning for two actions, because the repeat records nothing and so does not try the file
  // again.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::diag::Level::warn);
  EXPECT_EQ(warnings[0].target, "kiv_engine::executor");
  EXPECT_EQ(warnings[0].field_text("path"), journal.string());
  EXPECT_EQ(warnings[0].field_text("error"), "No such file or directory");
}

// ---- cache and rate limits through the tool_call body ----------------------------------------

TEST_F(ProcessActionTest, CacheHitSkipsTheRateLimitAndAMissWaitsForAToken) {
  auto& ex = install(echo);
  ir::ToolSchema schema = ir::tool_schema_named("slow");
  // The cache lifetime of 7200 s is longer than the 3601 s this test moves the clock, so entries
  // do not expire during it.
  schema.cache_ttl_secs = 7200;
  // One call per hour: the first miss takes the only token, and the next miss has to wait for a
  // new one.
  schema.rate_limit = ir::ToolRateLimit{.max_calls = 1, .interval_secs = 3600.0};
  add_schema(schema);
  // The id is pasted into the JSON text unescaped, so pass plain letters. Different ids with the
  // same q make the same tool call for the cache.
  auto query = [](std::string id, int q) {
    return action_from(R"({"id":")" + id + R"(","type":"tool_call","tool":"slow",
        "parameters":{"q":)" + std::to_string(q) + "}}");
  };

  auto first = process(query("a", 1));
  // Would hang if a hit needed a token, because process blocks and nothing moves the manual clock.
  auto hit = process(query("b", 1));
  EXPECT_EQ(ex.call_count(), 1u);
  EXPECT_EQ(hit.result.output, first.result.output);
  EXPECT_EQ(rt->surface.result_cache->hits.load(), 1u);

  auto future = process_later(query("c", 2));
  // One second short of the interval the call is still held back, and the executor has not seen
  // it.
  advance_after_sleeper(3599s);
  kiv::testing::settle();
  EXPECT_FALSE(kiv::testing::is_ready(future)) << "the bucket has no token yet";
  EXPECT_EQ(ex.call_count(), 1u);
  // Brings the total to 3601 s, past the 3600 s interval, so the result does not rest on exact
  // equality at the edge.
  clock.advance(2s);
  auto waited = future.get();
  EXPECT_EQ(waited.result.output, Value::object({{"echo", Value::object({{"q", 2}})}}));
  EXPECT_EQ(ex.call_count(), 2u);
}

// ---- traced processing -----------------------------------------------------------------------

TEST_F(ProcessActionTest, TracedActionRecordsItsSpanAndDiagnostics) {
  auto collector = std::make_shared<base::diag::CaptureCollector>();
  // Installed before both actions, so the spans and events of the accepted and the refused one
  // land in the same collector.
  base::diag::ScopedCollector scoped(collector);
  install(echo);
  add_tool("search");
  auto action = action_from(R"({"id":"a9","type":"tool_call","tool":"search"})");
  // The tool is not registered, so validation refuses this action; it shows what a refusal leaves
  // behind in the traces.
  auto rejected_action = action_from(R"({"id":"r9","type":"tool_call","tool":"unknown"})");

  auto traced = run(task([&]() -> boost::asio::awaitable<TracedAction> {
    co_return co_await run_action_traced(*rt, action, 7, "p1", std::nullopt, std::nullopt,
                                         "trace-1", "parent-1");
  }));
  auto refused = run(task([&]() -> boost::asio::awaitable<TracedAction> {
    co_return co_await run_action_traced(*rt, rejected_action, 0, "p1", std::nullopt,
                                         std::nullopt, "trace-1", "parent-1");
  }));

  // The index is handed back as given, so a caller can put results in order again.
  EXPECT_EQ(traced.index, 7u);
  EXPECT_EQ(traced.result.status, ir::ActionStatus::succeeded);
  // The lock is a temporary released at the end of this statement. Both actions have finished, so
  // taking it without waiting succeeds.
  auto spans = (*rt->event_log->try_lock())->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "action.tool_call");
  EXPECT_EQ(spans[0].trace_id, "trace-1");
  EXPECT_EQ(spans[0].parent_span_id, "parent-1");
  EXPECT_EQ(Value(spans[0].attributes), Value::object({{"action_id", "a9"}, {"tool", "search"}}));
  EXPECT_EQ(spans[0].status, eventlog::SpanStatus::ok);
  EXPECT_TRUE(spans[0].finished_at.has_value());
  // A refused action also gets a span in the event log, and its rejected status is shown there as
  // an error.
  EXPECT_EQ(spans[1].status, eventlog::SpanStatus::error);
  EXPECT_EQ(refused.result.status, ir::ActionStatus::rejected);

  // This is the diagnostic span, which is separate from the event log's "action.tool_call" span
  // checked above.
  auto span = collector->find_span("action.process");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->target, "kiv_engine::executor");
  EXPECT_EQ(span->field_text("action_id"), "a9");
  EXPECT_EQ(span->field_text("action_type"), "tool_call");
  EXPECT_EQ(span->field_text("tool"), "search");
  auto completed = collector->find_event("action completed");
  ASSERT_TRUE(completed);
  // Ties the completion event to the span of the accepted action, so its status can be traced to
  // the right action.
  EXPECT_EQ(completed->span_id, span->id);
  EXPECT_EQ(completed->field_text("status"), "succeeded");
  EXPECT_EQ(collector->events_with_message("action completed").size(), 1u)
      << "a refusal returns before the completion event";
}

// The name is "action." followed by the type as written in the JSON. No tool name or id enters
// into it, so actions of one type share a span name.
TEST(ActionSpanName, UsesTheTypeName) {
  EXPECT_EQ(action_span_name(action_from(R"({"type":"state_write"})")), "action.state_write");
  EXPECT_EQ(action_span_name(action_from(R"({"type":"assertion"})")), "action.assertion");
}

}  // namespace
}  // namespace kiv::engine
