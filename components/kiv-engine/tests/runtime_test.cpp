// The engine object: construction, sharing, the tool-executor slot, tool registration and the
// settings predicates.

#include "kiv/engine/runtime.hpp"

#include <atomic>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/testing/async.hpp"
#include "tools/validation.hpp"

namespace kiv::engine {
namespace runtime_test {

using namespace std::chrono_literals;
using kiv::testing::run;
using kiv::testing::task;

// The tests build runtimes with new_runtime or new_runtime_with_shared and check what two runtimes
// share, what registering a tool writes into the runtime's tables, and what the settings functions
// return. Async calls go through run, which drives one coroutine to its end and hands back its
// result. When that result is a guard, the table stays locked for as long as the local holding it
// lives or until unlock is called. The classes below are minimal implementations that give the
// executor slot and the policy list something to hold.
class NamedExecutor final : public ToolExecutor {
 public:
  explicit NamedExecutor(std::string name) : name_(std::move(name)) {}
  // Ignores both arguments and answers with its own name, so a result tells which executor ran. As
  // a coroutine it reads name_ only when the awaitable is run, so the executor must still be alive
  // then.
  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view, const json::Value&) override {
    co_return ToolOutcome::success(json::Value(name_));
  }

 private:
  std::string name_;
};

// The sharing test only pushes one of these into a policy list and counts it, so what check
// answers plays no part there.
class FlagPolicy final : public ActionPolicy {
 public:
  std::string kind() const override { return "flag"; }
  std::string description() const override { return "always objects"; }
  std::optional<std::string> check(const ir::Action&, const state::StateStore&) const override {
    return "no";
  }
};

// ---- construction ----------------------------------------------------------------------------

TEST(RuntimeConstruction, FreshRuntimeStartsEmptyWithDefaultSettings) {
  base::ManualClock clock;
  auto rt = new_runtime(clock);
  // ASSERT rather than EXPECT, because several of these pointers are dereferenced further down and
  // a null one has to end the test here.
  ASSERT_NE(rt->state, nullptr);
  ASSERT_NE(rt->event_log, nullptr);
  ASSERT_NE(rt->governance.policies, nullptr);
  ASSERT_NE(rt->surface.tool_handles, nullptr);
  ASSERT_NE(rt->surface.read_ledgers, nullptr);
  ASSERT_NE(rt->surface.read_ledgers->default_ledger, nullptr);
  // Compared by address: the runtime must refer to the caller's clock and not to a copy, or
  // advancing the manual clock would not reach it. The clock is therefore declared before the
  // runtime and outlives it.
  EXPECT_EQ(&rt->clock, &clock);

  run(task([&]() -> boost::asio::awaitable<void> {
    // The guard from read() is a temporary that dies with the statement, so no lock is carried
    // over to the next check.
    EXPECT_TRUE((co_await rt->surface.tools->read())->empty());
    EXPECT_TRUE((co_await rt->governance.policies->read())->empty());
    EXPECT_TRUE((co_await rt->governance.session_policies->read())->empty());
    EXPECT_EQ(rt->attachments.tool_executor.get(), nullptr);
    EXPECT_TRUE((co_await rt->idempotent_results.lock())->empty());
    // Settings tested as booleans read as empty until someone sets them, unlike replan_config
    // below, which yields a plain struct with defaults.
    EXPECT_FALSE(co_await rt->governance.capabilities.get());
    EXPECT_FALSE(co_await rt->governance.cost_budget.get());
    EXPECT_FALSE(co_await rt->run_settings.retry_policy.get());
    EXPECT_FALSE(co_await rt->governance.conflict_check.get());
    EXPECT_FALSE(co_await rt->governance.approval_ledger.get());
    EXPECT_FALSE(co_await rt->run_settings.idempotency_journal_path.get());
    EXPECT_TRUE((co_await rt->governance.admission_gates.read())->empty());
    auto substrate = co_await rt->surface.substrate.get();
    EXPECT_NE(substrate, nullptr);
    // EXPECT_NE does not stop the test, and ASSERT macros cannot be used in a coroutine because
    // they expand to a plain return. This check keeps a null substrate from being dereferenced.
    if (substrate) {
      EXPECT_EQ(substrate->name(), "local");
    }

    const ReplanConfig replan = co_await rt->run_settings.replan_config.get();
    EXPECT_EQ(replan.max_replans, 0u);
    EXPECT_EQ(replan.delay_ms, 0u);
    EXPECT_TRUE(replan.verify_before_execute);
    EXPECT_FALSE(replan.replan_on_rejected);
  }));
  EXPECT_EQ(rt->surface.result_cache->hits.load(), 0u);
  EXPECT_EQ(rt->surface.result_cache->misses.load(), 0u);
  EXPECT_EQ(rt->attachments.inference_service, nullptr);
  EXPECT_EQ(rt->attachments.memory_engine, nullptr);
  EXPECT_FALSE(rt->run_settings.trajectory_store);
  EXPECT_FALSE(rt->run_settings.learning_enabled);
  EXPECT_EQ(rt->state->journal_len(), 0u);
  // Outside the coroutine the log is taken with try_lock. Nothing else holds it at this point, so
  // value() has a guard to return.
  EXPECT_EQ(rt->event_log->try_lock().value()->event_count(), 0u);
}

// Checks identity first and behaviour second: the three shared parts must be the same objects, and
// a write through the first runtime must show through the second. A tool registered on the first
// must stay unknown to the second, as each has its own tool table.
TEST(RuntimeConstruction, SharedRuntimeSeesStateEventsAndPoliciesButNotTools) {
  base::ManualClock clock;
  auto first = new_runtime(clock);
  auto second = new_runtime_with_shared(first->state, first->event_log, first->governance.policies, clock);

  EXPECT_EQ(second->state, first->state);
  EXPECT_EQ(second->event_log, first->event_log);
  EXPECT_EQ(second->governance.policies, first->governance.policies);
  // Everything else is the second runtime's own.
  EXPECT_NE(second->surface.tools, first->surface.tools);
  EXPECT_NE(second->surface.rate_limits, first->surface.rate_limits);
  EXPECT_NE(second->surface.result_cache, first->surface.result_cache);
  EXPECT_NE(second->surface.tool_handles, first->surface.tool_handles);
  EXPECT_NE(second->governance.session_policies, first->governance.session_policies);
  EXPECT_NE(second->surface.read_ledgers, first->surface.read_ledgers);

  first->state->store_set("k", 1, "a1");
  EXPECT_EQ(second->state->store_get("k"), json::Value(1));

  run(task([&]() -> boost::asio::awaitable<void> {
    {
      // The inner scope ends this guard before the log is locked again through the second runtime.
      // Both pointers lead to the same log, so a guard still held would stand in the way of that
      // second lock.
      auto log = co_await first->event_log->lock();
      log->append_event(eventlog::EventKind::action_validated, "a1", "p1", {});
    }
    EXPECT_EQ((co_await second->event_log->lock())->event_count(), 1u);

    {
      // The write guard has to be gone before the read below asks for the same policy list.
      auto policies = co_await first->governance.policies->write();
      policies->push_back(RegisteredPolicy{"flag", std::make_unique<FlagPolicy>()});
    }
    EXPECT_EQ((co_await second->governance.policies->read())->size(), 1u);

    co_await register_tool(*first, "search");
    // The pointer from find_tool is compared with null while the temporary read guard still lives,
    // and it is not kept beyond the statement.
    EXPECT_NE((co_await first->surface.tools->read())->find_tool("search"), nullptr);
    EXPECT_EQ((co_await second->surface.tools->read())->find_tool("search"), nullptr);
  }));
}

// Each call leaves out one shared part and passes the other two, so the exception can be put down
// to the null one.
TEST(RuntimeConstruction, SharedRuntimeRefusesMissingParts) {
  auto rt = new_runtime();
  EXPECT_THROW(new_runtime_with_shared(nullptr, rt->event_log, rt->governance.policies),
               std::invalid_argument);
  EXPECT_THROW(new_runtime_with_shared(rt->state, nullptr, rt->governance.policies), std::invalid_argument);
  EXPECT_THROW(new_runtime_with_shared(rt->state, rt->event_log, nullptr), std::invalid_argument);
}

TEST(RuntimeConstruction, SharedPartsOutliveTheRuntime) {
  auto rt = new_runtime();
  // A weak pointer does not keep the registry alive, so its expiry after the reset shows that the
  // runtime was the last owner. The state is copied into a strong pointer instead, and so survives
  // and still takes writes.
  std::weak_ptr<ToolHandleRegistry> handles = rt->surface.tool_handles;
  auto state = rt->state;
  rt.reset();
  EXPECT_TRUE(handles.expired());
  state->store_set("still", true, "a");
  EXPECT_EQ(state->store_get("still"), json::Value(true));
}

// ---- the tool-executor slot ------------------------------------------------------------------

TEST(ToolExecutorSlot, InstallingReplacesAndReleasesThePreviousExecutor) {
  auto rt = new_runtime();
  auto first = std::make_shared<NamedExecutor>("first");
  // Watches the first executor without owning it, so expired() can later tell whether the slot has
  // let go of it.
  std::weak_ptr<ToolExecutor> first_weak = first;

  // Moving hands over the test's only strong reference. A copy left behind here would keep the
  // executor alive and make the expiry check fail.
  run(with_tool_executor(*rt, std::move(first)));
  auto installed = run(current_tool_executor(*rt));
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(run(installed->execute_tool("t", json::Value::object())).value(), json::Value("first"));
  // The lookup returned a strong reference of its own, which must be dropped before the
  // replacement for the same reason.
  installed.reset();

  run(with_tool_executor(*rt, std::make_shared<NamedExecutor>("second")));
  EXPECT_TRUE(first_weak.expired());
  auto now_installed = run(current_tool_executor(*rt));
  EXPECT_EQ(run(now_installed->execute_tool("t", json::Value::object())).value(),
            json::Value("second"));
}

TEST(ToolExecutorSlot, InstallingWhileACallerHoldsTheOldExecutorKeepsItAliveForThatCaller) {
  auto rt = new_runtime();
  run(with_tool_executor(*rt, std::make_shared<NamedExecutor>("old")));
  // A caller in the middle of a call holds its own copy of the handle.
  std::shared_ptr<ToolExecutor> in_use = run(current_tool_executor(*rt));

  // Replacing changes only what the slot holds: in_use still points at the old object and answers
  // "old", while a fresh lookup answers "x".
  run(with_tool_executor(*rt, std::make_shared<NamedExecutor>("x")));
  EXPECT_EQ(run(in_use->execute_tool("t", json::Value::object())).value(), json::Value("old"));
  auto installed = run(current_tool_executor(*rt));
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(run(installed->execute_tool("t", json::Value::object())).value(), json::Value("x"));
}

// ---- registration ----------------------------------------------------------------------------

TEST(ToolRegistration, NameOnlyRegistrationStoresTheDefaultSchema) {
  auto rt = new_runtime();
  run(register_tool(*rt, "search"));
  auto tools = run(rt->surface.tools->read());
  ASSERT_NE(tools->find_tool("search"), nullptr);
  // A reference into the table that the read guard protects, so every check on it comes before the
  // unlock below.
  const ir::ToolSchema& schema = tools->find_tool("search")->schema;
  EXPECT_EQ(schema, ir::tool_schema_named("search"));
  EXPECT_EQ(schema.parameters, json::Value::object());
  EXPECT_EQ(tools->find_tool("other"), nullptr);
  tools.unlock();
  // A name-only tool sets up neither a time to live nor a bucket.
  EXPECT_TRUE(run(rt->surface.result_cache->ttls.lock())->empty());
  EXPECT_TRUE(run(rt->surface.rate_limits->buckets.lock())->empty());
}

TEST(ToolRegistration, ValidationFindsRegisteredToolsOnly) {
  auto rt = new_runtime();
  run(register_tool(*rt, "search"));
  ir::Action action;
  action.id = "a1";
  action.type = ir::ActionType::tool_call;
  action.tool = "search";
  auto tools = run(rt->surface.tools->read());
  EXPECT_TRUE(validate_action(action, *rt->state, *tools).valid());
  // Only the tool name changes between the two validations, so the single error must come from the
  // unregistered name.
  action.tool = "other";
  const ActionValidation other = validate_action(action, *rt->state, *tools);
  ASSERT_EQ(other.errors.size(), 1u);
  EXPECT_EQ(other.errors[0].message, "tool 'other' is not registered");
}

// The second schema carries neither a time to live nor a limit. Absent hints leave the side tables
// alone, so the description becomes "second" while the limit {1, 1.0}, its bucket and the 30 s
// remain from the first registration.
TEST(ToolRegistration, ReRegistrationReplacesTheSchemaButKeepsEarlierHints) {
  base::ManualClock clock;
  auto rt = new_runtime(clock);
  ir::ToolSchema limited = ir::tool_schema_named("search");
  limited.description = "first";
  limited.cache_ttl_secs = 30;
  limited.rate_limit = ir::ToolRateLimit{1, 1.0};
  run(register_tool_schema(*rt, limited));

  ir::ToolSchema plain = ir::tool_schema_named("search");
  plain.description = "second";
  run(register_tool_schema(*rt, plain));

  EXPECT_EQ(run(rt->surface.tools->read())->find_tool("search")->schema.description, "second");
  auto limits = run(rt->surface.rate_limits->limits.lock());
  ASSERT_TRUE(limits->contains("search"));
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(limits->at("search"), (ir::ToolRateLimit{1, 1.0}));
  // Ends the hold on the limits before the bucket table is locked, so the test does not keep both
  // at once.
  limits.unlock();
  EXPECT_TRUE(run(rt->surface.rate_limits->buckets.lock())->contains("search"));
  EXPECT_EQ(run(rt->surface.result_cache->ttls.lock())->at("search"), std::chrono::seconds(30));
}

// One call per 10 s means that the first acquire leaves nothing for the second. It can pass at
// once only if registering again put a full bucket in place of the empty one.
TEST(ToolRegistration, RegisteringALimitAgainGivesAFullBucket) {
  base::ManualClock clock;
  auto rt = new_runtime(clock);
  ir::ToolSchema schema = ir::tool_schema_named("search");
  schema.rate_limit = ir::ToolRateLimit{1, 10.0};
  run(register_tool_schema(*rt, schema));
  run(acquire_rate_limit(*rt->surface.rate_limits, "search"));  // empties the bucket

  run(register_tool_schema(*rt, schema));
  // The new bucket lets a call through at once, with no time passing.
  auto acquired = kiv::testing::start(acquire_rate_limit(*rt->surface.rate_limits, "search"));
  // This bounds the wait in real time. The manual clock never moves here, so a call that had to
  // sleep would show up as a timeout.
  EXPECT_EQ(acquired.wait_for(kiv::testing::kSoon), std::future_status::ready);
}

// Refusal has to be all or nothing, so the limit must be checked before the schema, time to live,
// limit or bucket is stored. The schema also asks for a 5 s time to live so that a value stored
// too early would be noticed.
TEST(ToolRegistration, UnusableRateLimitsAreRefusedAndNothingIsRegistered) {
  struct Case {
    const char* label;
    ir::ToolRateLimit limit;
    const char* message_part;
  };
  // The last case passes the interval check, since denorm_min is positive and finite, but 5
  // divided by about 4.9e-324 overflows to infinity. That is why the refill rate is checked
  // separately and has its own message.
  const Case cases[] = {
      {"no calls", {0, 1.0}, "max_calls must be at least 1"},
      {"zero interval", {2, 0.0}, "interval_secs must be a positive finite number"},
      {"negative interval", {2, -1.0}, "interval_secs must be a positive finite number"},
      {"infinite interval", {2, std::numeric_limits<double>::infinity()},
       "interval_secs must be a positive finite number"},
      {"nan interval", {2, std::numeric_limits<double>::quiet_NaN()},
       "interval_secs must be a positive finite number"},
      {"infinite rate", {5, std::numeric_limits<double>::denorm_min()}, "infinite refill rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new runtime for each case, so that the emptiness checks below speak only of this case's
    // registration.
    auto rt = new_runtime();
    ir::ToolSchema schema = ir::tool_schema_named("slow");
    schema.cache_ttl_secs = 5;
    schema.rate_limit = c.limit;
    try {
      run(register_tool_schema(*rt, schema));
      // Reached only if nothing was thrown. It records a failure without leaving the test, so the
      // table checks still run.
      ADD_FAILURE() << "registration accepted";
    } catch (const InvalidRateLimit& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("invalid rate limit for tool 'slow'"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message_part));
    }
    EXPECT_TRUE(run(rt->surface.tools->read())->empty());
    EXPECT_TRUE(run(rt->surface.result_cache->ttls.lock())->empty());
    EXPECT_TRUE(run(rt->surface.rate_limits->limits.lock())->empty());
    EXPECT_TRUE(run(rt->surface.rate_limits->buckets.lock())->empty());
  }
}

TEST(ToolRegistration, VerySlowButFiniteLimitsAreAccepted) {
  auto rt = new_runtime();
  ir::ToolSchema schema = ir::tool_schema_named("glacial");
  // The refill rate is 1 / 1e300, which is tiny but still finite and above zero.
  schema.rate_limit = ir::ToolRateLimit{1, 1e300};
  EXPECT_NO_THROW(run(register_tool_schema(*rt, schema)));
  // check_rate_limit takes no runtime and returns the complaint, if there is one. One call per
  // 0.001 s is a rate of 1000 per second, so it has none.
  EXPECT_EQ(check_rate_limit("t", {1, 0.001}), std::nullopt);
}

// ---- settings --------------------------------------------------------------------------------

TEST(Capabilities, ToolAndStateKeyPredicates) {
  struct Case {
    // std::less<> permits lookups by string_view or C string without building a std::string first.
    std::set<std::string, std::less<>> allowed, denied;
    const char* tool;
    bool expected;
  };
  // An empty allow set places no restriction, while a filled one admits only its members. With
  // {"a"} allowed, "b" is refused; with nothing allowed and {"b"} denied, "a" passes.
  const Case cases[] = {
      {{}, {}, "anything", true},
      {{"a"}, {"a"}, "a", false},  // a denial wins
      {{"a"}, {}, "a", true},
      {{"a"}, {}, "b", false},
      {{}, {"b"}, "b", false},
      {{}, {"b"}, "a", true},
      {{"a"}, {}, "A", false},  // exact, case-sensitive
  };
  for (const Case& c : cases) {
    Capabilities caps;
    caps.allowed_tools = c.allowed;
    caps.denied_tools = c.denied;
    EXPECT_EQ(is_tool_allowed(caps, c.tool), c.expected) << c.tool;
  }
  // The same rule for state keys: with an empty allow set any key passes, and once the set holds
  // "x", "y" is refused.
  Capabilities keys;
  EXPECT_TRUE(is_state_key_allowed(keys, "any"));
  keys.allowed_state_keys = {"x"};
  EXPECT_TRUE(is_state_key_allowed(keys, "x"));
  EXPECT_FALSE(is_state_key_allowed(keys, "y"));
}

TEST(RetryPolicy, AttemptCounts) {
  struct Case {
    ir::FailureBehavior behavior;
    std::uint32_t action_retries;
    std::optional<RetryPolicy> policy;
    // 64 bits wide, because one more than the largest 32-bit retry count does not fit in 32 bits.
    std::uint64_t attempts;
  };
  constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
  // The count includes the first try, so 3 retries make 4 attempts. A policy can lower the
  // action's own number but not raise it: a cap of 1 gives min(3, 1) + 1 = 2, and a cap of 10
  // still gives 4. With abort or skip the retries are ignored.
  const Case cases[] = {
      {ir::FailureBehavior::abort, 3, std::nullopt, 1},
      {ir::FailureBehavior::skip, 3, std::nullopt, 1},
      {ir::FailureBehavior::retry, 3, std::nullopt, 4},
      {ir::FailureBehavior::retry, 3, RetryPolicy{0, 1}, 2},
      {ir::FailureBehavior::retry, 3, RetryPolicy{0, 10}, 4},
      {ir::FailureBehavior::retry, max32, std::nullopt, std::uint64_t{max32} + 1},  // no wrap
  };
  for (const Case& c : cases) {
    ir::Action action;
    action.failure_behavior = c.behavior;
    action.max_retries = c.action_retries;
    EXPECT_EQ(attempt_count(action, c.policy), c.attempts);
  }
}

// Retries are numbered from 1 and the delay is base * 2^(n - 1). A base of 250 ms at n = 3
// therefore gives 250 * 4 = 1000 ms.
TEST(RetryPolicy, BackoffDoublesFromTheBaseAndSaturates) {
  using std::chrono::milliseconds;
  EXPECT_EQ(retry_backoff(std::nullopt, 1), milliseconds(100));
  EXPECT_EQ(retry_backoff(std::nullopt, 2), milliseconds(200));
  EXPECT_EQ(retry_backoff(std::nullopt, 3), milliseconds(400));
  EXPECT_EQ(retry_backoff(RetryPolicy{0, 5}, 1), milliseconds(100));  // base 0 means the default
  EXPECT_EQ(retry_backoff(RetryPolicy{250, 5}, 3), milliseconds(1000));

  const auto max = base::Clock::Duration::max();
  // At n = 64 the factor is 2^63, and at n = 65 it no longer fits in 64 bits at all. Both have to
  // end at the maximum, since a wrapped value could come out as a short or negative delay.
  EXPECT_EQ(retry_backoff(std::nullopt, 64), max);
  EXPECT_EQ(retry_backoff(std::nullopt, 65), max);
  EXPECT_EQ(retry_backoff(std::nullopt, std::numeric_limits<std::uint64_t>::max()), max);
  // Here the base alone is too large, so even the first delay, which involves no doubling, has to
  // saturate.
  EXPECT_EQ(retry_backoff(RetryPolicy{std::numeric_limits<std::uint64_t>::max(), 1}, 1), max);
  // Just below the ceiling the doubling stays exact and monotonic.
  auto previous = retry_backoff(std::nullopt, 1);
  // The range runs from exact doubling well into saturation. EXPECT_GE allows equal neighbours
  // because values at the ceiling no longer grow.
  for (std::uint64_t n = 2; n < 80; ++n) {
    auto next = retry_backoff(std::nullopt, n);
    EXPECT_GE(next, previous) << n;
    previous = next;
  }
}

}  // namespace
}  // namespace kiv::engine
