// Fixtures of the proposal-run tests: a tool executor scripted per tool name that counts how many
// calls overlap, builders of plans, a normalised view of results (times and durations dropped)
// and the shared readers of the event log.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/timer.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/eventlog/event.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/events.hpp"

namespace kiv::engine::proposal_testing {

using kiv::testing::events_of;
using kiv::testing::events_of_kind;
using kiv::testing::kinds_among;
using kiv::testing::run;
using kiv::testing::spans_of;
using Handler = std::function<boost::asio::awaitable<ToolOutcome>(const json::Value& parameters)>;

// Runs each tool by the handler registered under its name ("unknown tool" otherwise), counting
// calls and the largest number of calls in progress at once.
class ScriptedExecutor final : public ToolExecutor {
 public:
  // Register handlers before calls start: `handlers_` is read without the lock, and a second
  // registration under the same name replaces the handler a running call may still be using.
  void on(std::string tool, Handler handler) { handlers_[std::move(tool)] = std::move(handler); }

  boost::asio::awaitable<ToolOutcome> execute_tool(std::string_view tool,
                                                   const json::Value& parameters) override {
    // The lookup comes before any counting, so a call to an unknown tool shows up neither in
    // `calls()` nor in `max_overlap()`.
    auto it = handlers_.find(std::string(tool));
    if (it == handlers_.end()) co_return ToolOutcome::failure("unknown tool: " + std::string(tool));
    {
      // The inner block releases the lock before the co_await below. Holding a std::mutex across a
      // suspension could block other calls, or unlock it on a different thread than the one that
      // locked it.
      std::lock_guard lock(mu_);
      ++calls_[std::string(tool)];
    }
    // Lives in the coroutine frame, so the call counts as in progress while the handler is
    // suspended and stops counting when it returns or throws.
    InFlight mark(*this);
    co_return co_await it->second(parameters);
  }

  // Uses find instead of operator[], which would insert an entry and is not available on a const
  // map. A tool that was never run gives 0.
  int calls(const std::string& tool) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(tool);
    return it == calls_.end() ? 0 : it->second;
  }
  // The peak over the executor's whole life. It is never reset, so use a new executor for each
  // measurement.
  int max_overlap() const { return max_in_flight_.load(); }

 private:
  // Raises the number of running calls on construction and lowers it on destruction, recording the
  // peak in between.
  struct InFlight {
    explicit InFlight(ScriptedExecutor& e) : executor(e) {
      const int now = ++executor.in_flight_;
      int seen = executor.max_in_flight_.load();
      // Lifts the peak unless another call has already set it as high. A failed exchange reloads
      // `seen`: with now = 3 and seen = 2, if another thread has just stored 4, `seen` becomes 4
      // and the loop ends without lowering the peak.
      while (now > seen && !executor.max_in_flight_.compare_exchange_weak(seen, now)) {
      }
    }
    ~InFlight() { --executor.in_flight_; }
    ScriptedExecutor& executor;
  };

  std::map<std::string, Handler> handlers_;
  // Guards `calls_`; the two counters below are atomics and need no lock.
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// Handlers.
inline Handler answers(json::Value value) {
  // The captured value belongs to the lambda object, not to the coroutine frame, so the stored
  // handler must outlive each call it starts. The value is copied into the outcome, which lets one
  // handler answer many calls.
  return [value](const json::Value&) -> boost::asio::awaitable<ToolOutcome> {
    co_return ToolOutcome::success(value);
  };
}
inline Handler fails(std::string error) {
  return [error](const json::Value&) -> boost::asio::awaitable<ToolOutcome> {
    co_return ToolOutcome::failure(error);
  };
}
// Sleeps `d` of real time, then answers "slept".
inline Handler sleeps(std::chrono::milliseconds d) {
  return [d](const json::Value&) -> boost::asio::awaitable<ToolOutcome> {
    // Suspends the coroutine instead of blocking the thread, so other calls can start meanwhile
    // and the overlap can be measured even on a single thread.
    co_await base::sleep_for(base::real_clock(), d);
    co_return ToolOutcome::success(json::Value("slept"));
  };
}

// ---- plan builders ---------------------------------------------------------------------------

inline ir::Action tool_action(std::string id, std::string tool,
                              ir::FailureBehavior behavior = ir::FailureBehavior::abort) {
  ir::Action action;
  action.id = std::move(id);
  action.type = ir::ActionType::tool_call;
  action.tool = std::move(tool);
  action.failure_behavior = behavior;
  // Asks for no retries, so that a failing handler's call count reflects the plan and not repeated
  // attempts.
  action.max_retries = 0;
  return action;
}

inline ir::Action write_action(std::string id, std::string key, json::Value value,
                               ir::FailureBehavior behavior = ir::FailureBehavior::abort) {
  ir::Action action;
  action.id = std::move(id);
  action.type = ir::ActionType::state_write;
  // A state write carries its target and its value as the parameters "key" and "value"; no
  // `write_set` is filled in.
  action.parameters = {{"key", json::Value(std::move(key))}, {"value", std::move(value)}};
  action.failure_behavior = behavior;
  action.max_retries = 0;
  return action;
}

// A state_read of `key` that depends on the key's writer.
inline ir::Action read_action(std::string id, std::string key) {
  ir::Action action;
  action.id = std::move(id);
  action.type = ir::ActionType::state_read;
  action.parameters = {{"key", json::Value(key)}};
  // Names the key a second time as a dependency, which is what ties the read to its writer. The
  // key is used twice here, so it is copied rather than moved.
  action.state_dependencies = {key};
  action.max_retries = 0;
  return action;
}

inline ir::ActionProposal plan_of(std::string id, std::vector<ir::Action> actions) {
  ir::ActionProposal plan;
  plan.id = std::move(id);
  plan.source = "test";
  plan.actions = std::move(actions);
  return plan;
}

// ---- results ---------------------------------------------------------------------------------

// A result with only the fields the tests compare (no time, no duration).
inline ir::ActionResult result_of(std::string id, ir::ActionStatus status,
                                  std::optional<std::string> error = std::nullopt,
                                  std::optional<json::Value> output = std::nullopt,
                                  ir::ValueMap changes = {}) {
  // Time and duration keep their defaults, which lets the result equal an actual one after
  // `normalized`.
  ir::ActionResult result;
  result.action_id = std::move(id);
  result.status = status;
  result.error = std::move(error);
  result.output = std::move(output);
  result.state_changes = std::move(changes);
  return result;
}

inline ir::ActionResult skipped(std::string id, std::string error) {
  return result_of(std::move(id), ir::ActionStatus::skipped, std::move(error));
}
inline ir::ActionResult rejected(std::string id, std::string error) {
  return result_of(std::move(id), ir::ActionStatus::rejected, std::move(error));
}
inline ir::ActionResult failed(std::string id, std::string error) {
  return result_of(std::move(id), ir::ActionStatus::failed, std::move(error));
}

// The result without its times and durations, which vary from run to run.
inline ir::ProposalResult normalized(ir::ProposalResult result) {
  // Works on its own copy, so the caller's result keeps its times. Apply it to the actual result
  // before comparing with one built by `proposal_result`.
  for (auto& r : result.results) {
    r.timestamp = {};
    r.duration_ms.reset();
  }
  // The total is measured time as well, so clearing the single results would not be enough for an
  // exact comparison.
  result.cost.total_duration_ms = 0.0;
  return result;
}

inline ir::CostSummary cost_of(std::uint32_t tool_calls, std::uint32_t executed,
                               std::uint32_t rejected_count, std::uint32_t skipped_count) {
  // The counts are given by the test and not derived from a result list, so a miscount by the
  // engine shows up as a difference. The total duration keeps its default.
  ir::CostSummary cost;
  cost.tool_calls = tool_calls;
  cost.actions_executed = executed;
  cost.actions_rejected = rejected_count;
  cost.actions_skipped = skipped_count;
  return cost;
}

inline ir::ProposalResult proposal_result(std::string id, std::vector<ir::ActionResult> results,
                                          ir::CostSummary cost) {
  ir::ProposalResult out;
  out.proposal_id = std::move(id);
  out.results = std::move(results);
  // Taken as passed; nothing checks that the cost agrees with the results.
  out.cost = cost;
  return out;
}

// Registers tools known by name alone.
inline void register_tools(Runtime& runtime, const std::vector<std::string>& tools) {
  // Each registration is run to its end before the next starts, so all tools are in place on
  // return.
  for (const auto& name : tools) run(register_tool(runtime, name));
}

// A runtime on the real clock with `executor` installed and `tools` registered.
inline std::shared_ptr<Runtime> runtime_with(std::shared_ptr<ToolExecutor> executor,
                                             const std::vector<std::string>& tools) {
  auto rt = new_runtime();
  // The pointer is handed over to the runtime. A test that wants to read `calls()` or
  // `max_overlap()` later must keep its own shared_ptr to the executor.
  run(with_tool_executor(*rt, std::move(executor)));
  register_tools(*rt, tools);
  return rt;
}

}  // namespace kiv::engine::proposal_testing
