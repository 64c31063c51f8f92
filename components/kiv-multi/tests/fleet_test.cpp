/*
 * Runs fleets of members side by side and checks that each outcome keeps its member's name and
 * place, whether the member answers, fails, throws, runs out of time or is refused by the budget.
 * MemberRunner picks the behaviour from the member's name and records the prompts it was given.
 * The tests use those prompts to see which members really started, and the "probe" member looks
 * into the mailbox during the run to see which entries are gone. The last test calls the turn of a
 * single member directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/json/json.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/multi/patterns/fleet.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/fake_agent_runner.hpp"

namespace kiv::multi {
namespace fleet_test {

using kiv::json::Value;
using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;

// Without a task the metadata gets no "task" entry at all, which is a different case from an entry
// that is not a string.
AgentSpec member(std::string name, std::optional<Value> task) {
  AgentSpec spec = agent_spec(std::move(name), "work");
  if (task) spec.metadata["task"] = *task;
  return spec;
}

// Answers "did: {prompt}"; "empty" answers nothing, "fails" fails, "throws" throws, "sleepy"
// waits on a timer, "stuck" holds a blocking-pool thread for 3 s, "probe" waits until the others
// are done and reports which names the mailbox still holds.
class MemberRunner final : public AgentRunner {
 public:
  boost::asio::awaitable<AgentResult> run_agent(AgentSpec spec, std::string prompt, kiv::engine::Runtime& runtime,
                                                Mailbox& mailbox) override {
    {
      // Members may run at the same time, so the map needs the lock. The inner block frees it
      // before the first co_await: a coroutine can resume on another thread, and a std::mutex must
      // be unlocked by the thread that locked it.
      std::lock_guard lock(mutex);
      prompts[spec.name] = prompt;
    }
    if (spec.name == "stuck") {
      // A sleeping thread can't be interrupted, so the member's time-out has to take effect while
      // this job is still running.
      auto job = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
      co_await kiv::base::AsyncRuntime::current()->run_blocking(std::move(job));
    }
    if (spec.name == "probe") {
      // The order rests on time alone: 400 ms must be enough for the quick members to end and
      // leave the mailbox.
      co_await kiv::base::sleep_for(kiv::base::real_clock(), std::chrono::milliseconds(400));
      std::string held;
      // Joins the names still registered with commas, so "a,probe" would mean that the entry of
      // "a" was left behind.
      for (const char* name : {"a", "empty", "fails", "throws", "probe"}) {
        if (co_await mailbox.is_registered(name)) held += std::string(held.empty() ? "" : ",") + name;
      }
      co_return kiv::testing::answer(spec, held).result;
    }
    // Lives in this coroutine's frame. The turn is awaited below rather than returned unawaited,
    // so the fake stays alive until it has finished.
    FakeAgentRunner fake([&](const AgentSpec& s, const std::string& p) -> FakeReply {
      if (s.name == "fails") return FakeReply{MultiError::agent_failed("fails", "Python agent error: no")};
      if (s.name == "throws") {
        FakeReply reply = kiv::testing::answer(s, "");
        // Makes the fake throw rather than return an error; the fleet is expected to turn that
        // into "Task join error: boom".
        reply.throw_message = "boom";
        return reply;
      }
      if (s.name == "sleepy") {
        FakeReply reply = kiv::testing::answer(s, "late");
        // Five times the limit of 1 s used in the time-out test.
        reply.delay = std::chrono::seconds(5);
        return reply;
      }
      if (s.name == "empty") return kiv::testing::answer(s, "");
      AgentOutput output;
      output.name = s.name;
      output.answer = "did: " + p;
      // Only this plain reply sets tokens in this runner, which lets a test tell from the budget
      // totals whose usage was charged.
      output.tokens = TokenAccounting{3, 4, 0.0, std::nullopt};
      return FakeReply{output};
    });
    co_return co_await fake.run_agent(std::move(spec), std::move(prompt), runtime, mailbox);
  }
  // Guards prompts while members run. The tests read the map without it, after run_fleet has
  // returned.
  std::mutex mutex;
  std::map<std::string, std::string> prompts;
};

FleetResult run_fleet(const FleetPattern& pattern, const SharedInfra& infra, std::shared_ptr<AgentRunner> runner) {
  return kiv::testing::run(run_fleet_pattern(pattern, infra, std::move(runner)));
}

std::vector<std::string> names(const FleetResult& result) {
  std::vector<std::string> out;
  for (const auto& output : result.outputs) out.push_back(output.name);
  return out;
}

TEST(Fleet, EveryOutcomeKeepsItsMembersNameAndPlaceAndTheMailboxEntryGoes) {
  auto runner = std::make_shared<MemberRunner>();
  const SharedInfra infra = new_shared_infra();
  // The tasks cover a string, a number and no entry. "probe" is a member like the others, so its
  // own entry is still there when it looks.
  const FleetPattern pattern{{member("a", Value("write the intro")), member("empty", Value(7)), member("fails", {}),
                              member("throws", {}), member("probe", {})},
                             std::nullopt};
  const FleetResult result = run_fleet(pattern, infra, runner);

  EXPECT_EQ(names(result), (std::vector<std::string>{"a", "empty", "fails", "throws", "probe"}));
  // Task texts: a string entry as is; a number or no entry gives the empty text.
  EXPECT_EQ(runner->prompts["a"], "write the intro");
  EXPECT_EQ(runner->prompts["empty"], "");
  EXPECT_EQ(runner->prompts["fails"], "");
  EXPECT_EQ(result.outputs[0].answer, "did: write the intro");
  EXPECT_EQ(result.outputs[2].error, "agent 'fails' failed: Python agent error: no");
  EXPECT_EQ(result.outputs[2].answer, "");
  EXPECT_EQ(result.outputs[3].error, "Task join error: boom");
  // Only the probe itself is still registered once the others have ended, whatever their end.
  EXPECT_EQ(result.outputs[4].answer, "probe");
  // Success takes an answer that is not empty as well as no error: "empty" reports no error and
  // still counts as failed.
  EXPECT_EQ(result.succeeded, 2u);  // a and probe; an empty answer counts as failed
  EXPECT_EQ(result.failed, 3u);
  // The 3 and 4 tokens are those of "a" alone.
  EXPECT_EQ(infra.budget->input_tokens_used(), 3u);
  EXPECT_EQ(infra.budget->output_tokens_used(), 4u);
  // A fleet charges the budget but logs no event for it and writes nothing to the shared state.
  auto log = infra.event_log->try_lock();
  EXPECT_TRUE((*log)->events().empty());
  EXPECT_TRUE(infra.state->store_keys().empty());
}

TEST(Fleet, RefusedMembersComeLastAndCountAsFailed) {
  auto runner = std::make_shared<MemberRunner>();
  const SharedInfra infra = with_budget(new_shared_infra(), BudgetLimits{.max_agents = 2});
  const FleetResult result =
      run_fleet(FleetPattern{{member("w", {}), member("x", {}), member("y", {}), member("z", {})}, std::nullopt}, infra,
                runner);
  // With a cap of 2, w and x run while y and z are refused, yet the refused ones keep an output
  // each.
  EXPECT_EQ(names(result), (std::vector<std::string>{"w", "x", "y", "z"}));
  EXPECT_EQ(result.outputs[2].error, "coordination budget agent cap reached: 2 of 2 agents already started");
  // Two prompts for four members: y and z never reached the runner.
  EXPECT_EQ(runner->prompts.size(), 2u);
  EXPECT_EQ(result.succeeded, 2u);
  EXPECT_EQ(result.failed, 2u);

  // A fleet without members ends at once with no outputs rather than with an error.
  const FleetResult none = run_fleet(FleetPattern{}, new_shared_infra(), runner);
  EXPECT_TRUE(none.outputs.empty());
  EXPECT_EQ(none.succeeded + none.failed, 0u);
  EXPECT_LT(none.elapsed_ms, 1000.0);
}

TEST(Fleet, TheTimeOutCancelsATurnWaitingOnATimerOrOnTheBlockingPool) {
  auto runner = std::make_shared<MemberRunner>();
  const auto started = std::chrono::steady_clock::now();
  const FleetResult result =
      run_fleet(FleetPattern{{member("sleepy", {}), member("stuck", {}), member("a", Value("quick"))}, 1}, new_shared_infra(),
                runner);
  // Both slow members end at their time-out, not at their own end (5 s and 3 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(result.outputs[i].answer, "Timed out after 1s");
    EXPECT_EQ(result.outputs[i].error, "timeout");
    // The duration is the limit itself, exactly 1000 ms, not a measured time; a measured one would
    // rarely match.
    EXPECT_EQ(result.outputs[i].duration_ms, 1000.0);
    EXPECT_EQ(result.outputs[i].turns, 0u);
    // A turn cut short has no usage to report, so tokens is absent rather than zero.
    EXPECT_FALSE(result.outputs[i].tokens);
  }
  EXPECT_EQ(result.outputs[1].name, "stuck");
  EXPECT_EQ(result.outputs[2].answer, "did: quick");  // finished in time: its own output
  EXPECT_EQ(result.succeeded, 1u);
  EXPECT_EQ(result.failed, 2u);
}

TEST(Fleet, AMemberTurnRemovesItsEntryAndAHugeLimitMeansNone) {
  auto runner = std::make_shared<MemberRunner>();
  auto mailbox = new_mailbox();
  // The captures of a coroutine lambda live in the closure, not in the coroutine's frame. The
  // closure is a temporary here, which is fine because it lasts until the end of the full
  // expression, and run() has finished by then.
  const bool gone = kiv::testing::run([&]() -> boost::asio::awaitable<bool> {
    // Registered by hand because the test calls the member's turn directly; without the entry, the
    // final check would pass without showing anything.
    auto receiver = co_await mailbox->register_agent_channel("a");
    AgentSpec spec = member("a", Value("t"));
    auto runtime = new_agent_runtime(new_shared_infra());
    // The limit is the largest 64-bit number of seconds, more than a signed 64-bit duration can
    // hold. The turn must still give its own answer rather than time out at once.
    AgentResult result =
        co_await run_fleet_member(std::move(spec), runner, std::move(runtime), mailbox, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(result.value().answer, "did: t");
    co_return !(co_await mailbox->is_registered("a"));
  }());
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kiv::multi
