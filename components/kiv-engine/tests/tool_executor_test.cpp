// The tool-executor interface: its layered defaults, cancellation of a call, and many calls at
// once on a small multi-thread runtime.

#include "kiv/engine/tool_executor.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::engine {
namespace tool_executor_test {

using namespace std::chrono_literals;
using kiv::testing::run;

// One record for each call that reaches an executor below. The level field names the override that
// ran, and the optional fields stay empty where that level is not given the value, so a test can
// tell both how far a call fell through and what was dropped on the way.
struct Seen {
  std::string level;
  std::string tool;
  json::Value parameters;
  std::optional<std::string> action_id;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> session_id;
};

// Implements only the first level.
class ToolOnly : public ToolExecutor {
 public:
  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view tool,
                                                   const json::Value& parameters) override {
    // The three empty initialisers are action_id, timeout_ms and session_id, which this level has
    // no parameters for.
    seen.push_back({"tool", std::string(tool), parameters, {}, {}, {}});
    // The parameters come back inside the answer, so a caller can check the input and the result
    // with one comparison.
    co_return ToolOutcome::success(json::Value::object({{"echo", parameters}}));
  }
  std::vector<Seen> seen;
};

// Implements the second level (and the required first).
class WithContext final : public ToolOnly {
 public:
  boost::asio::awaitable<ToolOutcome> execute_with_context(
      std::string_view tool, const json::Value& parameters, std::string_view action_id,
      std::optional<std::uint64_t> timeout_ms) override {
    // The tool name and action id arrive as views and are copied into strings, because the record
    // is read after the call has finished.
    seen.push_back(
        {"context", std::string(tool), parameters, std::string(action_id), timeout_ms, {}});
    // A failure is returned here so that the test can tell this answer from the echo of the first
    // level and see that an error travels back up as well.
    co_return ToolOutcome::failure("context failure");
  }
};

// Implements the third level.
class WithSession final : public ToolOnly {
 public:
  boost::asio::awaitable<ToolOutcome> execute_in_session(
      std::string_view tool, const json::Value& parameters, std::string_view action_id,
      std::optional<std::uint64_t> timeout_ms,
      std::optional<std::string_view> session_id) override {
    // An absent session must stay absent, so the view is turned into a string only when there is
    // one.
    seen.push_back({"session", std::string(tool), parameters, std::string(action_id), timeout_ms,
                    session_id ? std::optional<std::string>(*session_id) : std::nullopt});
    co_return ToolOutcome::success(json::Value(true));
  }
};

// The calls take their parameters by reference. Static storage keeps this value alive even for a
// call that is started in one statement and finishes in a later one, as in the cancellation test.
const json::Value kParams = json::Value::object({{"q", "x"}});

// The call enters at the third level while only the first is implemented. A single record marked
// "tool" shows that the defaults pass it down exactly once.
TEST(ToolExecutorDefaults, SessionCallFallsThroughToExecuteTool) {
  ToolOnly executor;
  const ToolOutcome outcome =
      run(executor.execute_in_session("search", kParams, "a1", 100, std::string_view("s1")));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), json::Value::object({{"echo", kParams}}));
  ASSERT_EQ(executor.seen.size(), 1u);
  EXPECT_EQ(executor.seen[0].level, "tool");
  EXPECT_EQ(executor.seen[0].tool, "search");
  EXPECT_EQ(executor.seen[0].parameters, kParams);
}

// A call made at the third level stops at the highest level the executor overrides. WithContext
// still gets the action id and the 250 ms limit, while the session id "s1" ends there because the
// second level has no parameter for it.
TEST(ToolExecutorDefaults, EachLevelReceivesWhatItAsksFor) {
  WithContext context;
  const ToolOutcome failed =
      run(context.execute_in_session("search", kParams, "a1", 250, std::string_view("s1")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "context failure");  // passed through unchanged
  ASSERT_EQ(context.seen.size(), 1u);
  EXPECT_EQ(context.seen[0].level, "context");
  EXPECT_EQ(context.seen[0].action_id, "a1");
  EXPECT_EQ(context.seen[0].timeout_ms, 250u);

  WithSession session;
  EXPECT_TRUE(run(session.execute_in_session("search", kParams, "a2", std::nullopt,
                                             std::string_view("s9")))
                  .ok());
  ASSERT_EQ(session.seen.size(), 1u);
  EXPECT_EQ(session.seen[0].level, "session");
  EXPECT_EQ(session.seen[0].session_id, "s9");
  // No limit must arrive as no limit and not as zero.
  EXPECT_EQ(session.seen[0].timeout_ms, std::nullopt);
}

// Starting a detached call has no fallback to execute_tool: the default answers with an error that
// names the tool, and the empty record list shows that nothing ran.
TEST(ToolExecutorDefaults, DetachedStartIsRefusedByDefault) {
  ToolOnly executor;
  DetachedStart start = run(executor.start_detached("search", kParams, "a1"));
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error(),
            "tool 'search': this executor does not support streaming/long-running invocation");
  EXPECT_TRUE(executor.seen.empty());
}

// The prefix "unknown tool" is 12 characters long and must stand at the very start in this exact
// case. "unknown" has only 7 characters, and in "error: unknown tool" the words begin at offset 7,
// so neither counts.
TEST(ToolExecutorDefaults, UnknownToolErrorsAreRecognisedByTheirFirst12Characters) {
  const auto is_unknown_tool_error = [](std::string text) {
    ToolOutcome answer = ToolOutcome::failure(text);
    classify_executor_answer(answer);
    EXPECT_EQ(answer.error(), text) << "the text is never rewritten";
    return answer.code() == ErrorCode::unknown_tool;
  };
  EXPECT_TRUE(is_unknown_tool_error("unknown tool: read_file"));
  EXPECT_TRUE(is_unknown_tool_error("unknown tool"));
  EXPECT_FALSE(is_unknown_tool_error("unknown"));
  EXPECT_FALSE(is_unknown_tool_error("Unknown tool: x"));
  EXPECT_FALSE(is_unknown_tool_error("error: unknown tool"));
}

// Never answers; records whether its frame unwound.
class Hanging final : public ToolExecutor {
 public:
  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view, const json::Value&) override {
    // The destructor runs when the coroutine frame is left or destroyed, which makes cancellation
    // visible from outside. The flag lives in the executor, so it can still be read once the frame
    // is gone.
    struct Unwound {
      std::atomic<bool>& flag;
      ~Unwound() { flag = true; }
    } guard{unwound};
    started = true;
    // Nobody else can reach this local token, so the wait below ends only when the call itself is
    // cancelled from outside.
    base::CancellationToken never;
    co_await never.cancelled();
    co_return ToolOutcome::success(json::Value());
  }
  // Both flags are atomic because the test polls them while the call is in progress.
  std::atomic<bool> started{false};
  std::atomic<bool> unwound{false};
};

TEST(ToolExecutorCancellation, TimeOutCancelsTheCallAndUnwindsIt) {
  base::ManualClock clock;
  auto executor = std::make_shared<Hanging>();
  auto call = kiv::testing::start(base::with_timeout(
      clock, executor->execute_in_session("slow", kParams, "a1", 100, std::nullopt), 100ms));
  // The timer has to be registered before the clock moves. If the clock advanced first, the 100 ms
  // would be counted from the later time and the time-out would not come.
  ASSERT_TRUE(clock.wait_for_sleepers(1, kiv::testing::kSoon));
  // The body must have been entered, or there would be no guard to unwind and the last check would
  // prove nothing.
  ASSERT_TRUE(kiv::testing::eventually([&] { return executor->started.load(); }));
  EXPECT_FALSE(executor->unwound);

  clock.advance(100ms);
  // Waiting with a bound before get() turns a call that never ends into a test failure instead of
  // a hang.
  ASSERT_EQ(call.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_THROW(call.get(), base::TimeoutError);
  EXPECT_TRUE(executor->unwound);  // with_timeout returns only after the call unwound
}

// A trivial tool that still suspends and takes a shared lock, so that calls interleave.
class Trivial final : public ToolExecutor {
 public:
  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view tool,
                                                   const json::Value& parameters) override {
    co_await kiv::testing::yield();
    {
      // The inner braces end the guard's life before the answer is built, so the lock is held for
      // the increment alone.
      auto count = co_await calls.lock();
      ++*count;
    }
    co_return ToolOutcome::success(json::Value::object({{"tool", tool}, {"n", parameters["n"]}}));
  }
  base::Locked<std::uint64_t> calls;
};

// Each call adds one to the executor's counter and one to done, so both must reach 10,000. The
// number sent as "n" must also come back in the same call's answer, which would expose answers
// mixed up between calls.
TEST(ToolExecutorConcurrency, TenThousandCallsOnTwoWorkersComplete) {
  constexpr int kCalls = 10'000;
  base::AsyncRuntime workers(base::AsyncRuntimeOptions{.worker_threads = 2});
  auto rt = new_runtime();
  auto executor = std::make_shared<Trivial>();
  // The executor is installed and waited for before any task is spawned, since every task looks it
  // up in rt.
  workers.block_on(with_tool_executor(*rt, executor));

  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  for (int i = 0; i < kCalls; ++i) {
    // The loop variable is captured by value because it changes while tasks are still waiting to
    // run. The rest is captured by reference and is shared by all tasks.
    workers.spawn(kiv::testing::task([&, i]() -> boost::asio::awaitable<void> {
      // As the engine does: copy the handle under the slot's lock, call without it.
      auto exec = co_await current_tool_executor(*rt);
      // A named local lives in the task's frame, so the reference passed to the call stays valid
      // across its suspensions.
      const json::Value params = json::Value::object({{"n", i}});
      ToolOutcome outcome = co_await exec->execute_in_session("echo", params, std::to_string(i),
                                                              std::nullopt, std::nullopt);
      // A wrong answer is counted before the call is marked done. Once done reaches kCalls, the
      // value of wrong is therefore final.
      if (!outcome.ok() || outcome.value()["n"] != json::Value(i)) ++wrong;
      ++done;
    }));
  }
  ASSERT_TRUE(kiv::testing::eventually([&] { return done.load() == kCalls; }, 120s))
      << done.load() << " of " << kCalls << " calls completed";
  EXPECT_EQ(wrong.load(), 0);
  // The counter is read under its own lock on the workers. Exactly kCalls means that no increment
  // was lost and no call ran twice.
  EXPECT_EQ(workers.block_on(kiv::testing::task([&]() -> boost::asio::awaitable<std::uint64_t> {
              co_return *co_await executor->calls.lock();
            })),
            static_cast<std::uint64_t>(kCalls));
}

}  // namespace
}  // namespace kiv::engine
