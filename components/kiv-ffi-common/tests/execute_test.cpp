// execute_json: a proposal run on a fresh engine with a C++ tool executor.
#include "kiv/ffi_common/execute.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/base/runtime.hpp"
#include "kiv/json/value.hpp"
#include "runtime_waiter.hpp"

namespace kiv::ffi_common {
namespace execute_test {

using engine::ToolOutcome;

// Answers every tool call with `answer` and keeps a log of (tool, compact parameters).
class FakeExecutor final : public engine::ToolExecutor {
 public:
  using Answer = std::function<ToolOutcome(std::string_view tool, int attempt)>;
  explicit FakeExecutor(Answer answer) : answer_(std::move(answer)) {}

  // The lock covers only the log and the counter and is released before the answer runs, so a slow
  // answer does not hold up other calls. It also means answers can overlap, so a callback with
  // state of its own must do its own locking.
  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view tool, const json::Value& parameters) override {
    int attempt = 0;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(std::string(tool), json::to_string(parameters));
      // Attempts are counted per tool name from 1: a missing entry starts at 0 and is incremented
      // before it is read. RetriesCallTheToolAgain depends on this.
      attempt = ++attempts_[std::string(tool)];
    }
    co_return answer_(tool, attempt);
  }

  // Returns a copy made under the lock, so the caller can read it while further calls are logged.
  std::vector<std::pair<std::string, std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Answer answer_;
  // Mutable so that the const calls() can lock it. It guards calls_ and attempts_; answer_ is set
  // once in the constructor.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::map<std::string, int> attempts_;
};

using RuntimeWaiter = test_support::RuntimeWaiter<2>;

// No white space outside strings.
bool compact(std::string_view text) {
  // Walks the text with two flags, so white space inside a string is let through: {"a b":1}
  // passes, {"a": 1} fails at the space after the colon.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The escape is tested first, so the character after a backslash is used up whatever it is.
      // An escaped quote does not end the string, and the second of two backslashes does not start
      // a new escape.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return false;
    }
  }
  return true;
}

class ExecuteJson : public ::testing::Test {
 protected:
  std::shared_ptr<FakeExecutor> tools_with(FakeExecutor::Answer answer) {
    return std::make_shared<FakeExecutor>(std::move(answer));
  }
  // ADD_FAILURE is used because FAIL returns without a value, which this lambda cannot do. The
  // failure outcome handed back lets the run carry on to its end, with the test already marked as
  // failed.
  std::shared_ptr<FakeExecutor> never_called() {
    return tools_with([](std::string_view tool, int) -> ToolOutcome {
      ADD_FAILURE() << "tool " << tool << " must not be called";
      return ToolOutcome::failure("not expected");
    });
  }

  // Runs `actions_json` as proposal "p1" and decodes the answer, which must be compact JSON.
  ir::ProposalResult run(const std::string& actions_json, std::vector<std::string> tools,
                         std::shared_ptr<FakeExecutor> executor) {
    // The actions text is pasted in as it stands, so it must be a complete JSON array.
    BridgeResult out =
        execute_json(R"({"id":"p1","actions":)" + actions_json + "}", std::move(tools), std::move(executor), waiter_);
    EXPECT_TRUE(out.ok()) << out.error().message;
    // The function returns a value, so ASSERT cannot be used. A failed run yields an empty result,
    // and by_id then throws on it instead of reading something wrong.
    if (!out) return {};
    EXPECT_TRUE(compact(*out)) << *out;
    return json::read<ir::ProposalResult>(*out);
  }

  // The reference points into the given result, which must outlive it, so callers keep the result
  // in a named variable. An unknown id throws, and that fails the test.
  static const ir::ActionResult& by_id(const ir::ProposalResult& r, std::string_view id) {
    for (const auto& a : r.results) {
      if (a.action_id == id) return a;
    }
    throw std::out_of_range(std::string(id));
  }

  // One waiter serves all the runs of a test, including those made from several threads at once.
  // Its count of waits shows whether a call got as far as running something.
  RuntimeWaiter waiter_;
};

TEST_F(ExecuteJson, StateActionsAndToolsRunEndToEnd) {
  auto tools = tools_with([](std::string_view, int) { return ToolOutcome::success(json::parse(R"({"echo":1})")); });
  // The read and the assertion declare their dependency on k, which ties them to the write of 7.
  // The tool call has no dependency, and its parameters are given as b, a on purpose, to show the
  // sorting checked below.
  auto result = run(R"([
      {"id":"w","type":"state_write","parameters":{"key":"k","value":7}},
      {"id":"r","type":"state_read","parameters":{"key":"k"},"state_dependencies":["k"]},
      {"id":"t","type":"tool_call","tool":"echo","parameters":{"b":1,"a":[true,null]}},
      {"id":"a","type":"assertion","parameters":{"key":"k","expected":7},"state_dependencies":["k"]}])",
                    {"echo"}, tools);
  EXPECT_EQ(result.proposal_id, "p1");
  ASSERT_EQ(result.results.size(), 4u);
  std::vector<std::string> order;
  for (const auto& a : result.results) {
    order.push_back(a.action_id);
    EXPECT_EQ(a.status, ir::ActionStatus::succeeded) << a.action_id << ": " << a.error.value_or("");
  }
  // The results come back in the order of the proposal.
  EXPECT_EQ(order, (std::vector<std::string>{"w", "r", "t", "a"}));
  EXPECT_EQ(by_id(result, "w").output, json::parse(R"("written: k")"));
  EXPECT_EQ(by_id(result, "r").output, json::parse("7"));
  EXPECT_EQ(by_id(result, "t").output, json::parse(R"({"echo":1})"));
  EXPECT_EQ(by_id(result, "a").output, json::parse(R"({"asserted":"k","value":7})"));
  // The executor saw the parameters with their keys in ascending order.
  EXPECT_EQ(tools->calls(), (std::vector<std::pair<std::string, std::string>>{{"echo", R"({"a":[true,null],"b":1})"}}));
  EXPECT_EQ(result.cost.tool_calls, 1u);
}

TEST_F(ExecuteJson, BuiltInActionsNeverCallTheExecutorAndRunsShareNoState) {
  auto first = run(R"([{"id":"w","type":"state_write","parameters":{"key":"k","value":1}}])", {}, never_called());
  EXPECT_EQ(by_id(first, "w").status, ir::ActionStatus::succeeded);
  // Another run with the same key k. Its read succeeds in finding nothing: the output is absent,
  // not the 1 written by the first run.
  auto second = run(R"([{"id":"r","type":"state_read","parameters":{"key":"k"}}])", {}, never_called());
  EXPECT_EQ(by_id(second, "r").output, std::nullopt);
}

TEST_F(ExecuteJson, ExecutorFailuresBecomeActionErrorsUnchanged) {
  // The failure text must come through without a prefix or rewording, as the equality on the error
  // below requires.
  auto result = run(R"([{"id":"t","type":"tool_call","tool":"x"}])", {"x"},
                    tools_with([](std::string_view, int) { return ToolOutcome::failure("Python tool error: boom"); }));
  const auto& t = by_id(result, "t");
  EXPECT_EQ(t.status, ir::ActionStatus::failed);
  EXPECT_EQ(t.error, "Python tool error: boom");
}

TEST_F(ExecuteJson, UnlistedToolIsRefusedInTheResult) {
  auto result = run(R"([{"id":"t","type":"tool_call","tool":"nope"}])", {}, never_called());
  const auto& t = by_id(result, "t");
  // Either status is accepted. What is fixed is that the refusal appears inside the result with a
  // text, that execute_json itself succeeds, and that the executor is not called.
  EXPECT_TRUE(t.status == ir::ActionStatus::rejected || t.status == ir::ActionStatus::failed);
  EXPECT_FALSE(t.error.value_or("").empty());
}

TEST_F(ExecuteJson, RetriesCallTheToolAgain) {
  // Attempts 1 and 2 fail and attempt 3 succeeds. With up to 3 retries allowed, that makes 3 calls
  // but only 2 retries in the cost, as the first call is not a retry.
  auto tools = tools_with([](std::string_view, int attempt) {
    return attempt < 3 ? ToolOutcome::failure("flaky") : ToolOutcome::success(json::parse("42"));
  });
  auto result = run(R"([{"id":"t","type":"tool_call","tool":"x","failure_behavior":"retry","max_retries":3}])",
                    {"x"}, tools);
  const auto& t = by_id(result, "t");
  EXPECT_EQ(t.status, ir::ActionStatus::succeeded);
  EXPECT_EQ(t.output, json::parse("42"));
  EXPECT_EQ(tools->calls().size(), 3u);
  EXPECT_EQ(result.cost.retries, 2u);
}

TEST_F(ExecuteJson, ABadProposalIsAValueErrorWithTheReaderMessageAndRunsNothing) {
  // The columns count from 1 and are part of the expected message. In the third text the 5 is the
  // 13th character; in the last, column 28 is the closing quote of "jump".
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {"{}", "missing field `actions` at line 1 column 2"},
      {R"({"actions": 5})", "invalid type: integer `5`, expected a sequence at line 1 column 13"},
      {R"({"actions": [{"type": "jump"}]})",
       "unknown variant `jump`, expected one of `tool_call`, `state_write`, `state_read`, `assertion` "
       "at line 1 column 28"},
  };
  for (const auto& [text, message] : cases) {
    BridgeResult out = execute_json(text, {"x"}, never_called(), waiter_);
    ASSERT_FALSE(out.ok()) << text;
    // Compares the whole error, kind and message, so no prefix may be added to the reader's text.
    EXPECT_EQ(out.error(), value_error(message)) << text;
  }
  // No case reached the waiter: a bad proposal is turned down before any work is started.
  EXPECT_EQ(waiter_.waits, 0);
}

TEST_F(ExecuteJson, ConcurrentCallsRunIndependentEngines) {
  // Sized up front so that each thread writes only its own element. Growing the vector from the
  // threads would move elements under one another and need a lock.
  std::vector<ir::ProposalResult> results(4);
  std::vector<std::jthread> threads;
  for (int n = 0; n < 4; ++n) {
    // n is captured by value because the loop changes it while the threads run; results is
    // captured by reference so that the answers reach the test.
    threads.emplace_back([this, n, &results] {
      std::string value = std::to_string(n);
      // All four runs use the same key k with different values. If they shared state, run 2 could
      // find a 3 where its assertion expects 2, and its action would fail.
      results[n] = run(R"([
          {"id":"w","type":"state_write","parameters":{"key":"k","value":)" + value + R"(}},
          {"id":"t","type":"tool_call","tool":"x","state_dependencies":["k"]},
          {"id":"a","type":"assertion","parameters":{"key":"k","expected":)" + value + R"(},"state_dependencies":["k"]}])",
                       {"x"}, tools_with([value](std::string_view, int) { return ToolOutcome::success(json::parse(value)); }));
    });
  }
  // The results may be read only after all the threads have ended.
  for (auto& t : threads) t.join();
  for (int n = 0; n < 4; ++n) {
    for (const auto& a : results[n].results) EXPECT_EQ(a.status, ir::ActionStatus::succeeded) << n << a.action_id;
    // This also catches a run that failed outright: its empty result would pass the loop above
    // without a check, but by_id throws.
    EXPECT_EQ(by_id(results[n], "t").output, json::parse(std::to_string(n)));
  }
}

TEST_F(ExecuteJson, TheRunReleasesItsHandleOnTheExecutorBeforeReturning) {
  auto tools = tools_with([](std::string_view, int) { return ToolOutcome::success(json::parse("1")); });
  // A weak pointer watches the executor without keeping it alive. As the test's own handle is
  // moved into the call, the executor expires only if no copy is left behind once execute_json
  // returns.
  std::weak_ptr<FakeExecutor> watch = tools;
  BridgeResult out = execute_json(R"({"id":"p","actions":[{"id":"t","type":"tool_call","tool":"x"}]})", {"x"},
                                  std::move(tools), waiter_);
  // The run must have succeeded, or the expiry below would say nothing about a handle held by a
  // finished tool call.
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kiv::ffi_common
