#include "kiv/ffi_python/python_tool_executor.hpp"

#include <string>
#include <utility>

#include "kiv/base/runtime.hpp"
#include "kiv/ffi_python/python_call.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"
#include "tool_lane.hpp"

namespace kiv::ffi_python {
namespace {

thread_local int tl_tool_calls = 0;

kiv::engine::ToolOutcome outcome_of(const PyRef& callable, Interruption* interruption,
                                    std::string_view tool, std::string_view parameters_text) {
  using kiv::engine::ToolOutcome;
  auto returned = call_tool_function(callable, tool, parameters_text);
  if (!returned) {
    CallFailure& failure = returned.error();
    if (failure.stop_request && interruption != nullptr) interruption->interrupt(std::move(*failure.stop_request));
    return ToolOutcome::failure("Python tool error: " + failure.message);
  }
  try {
    return ToolOutcome::success(kiv::json::parse(returned.value()));
  } catch (const kiv::json::Error& e) {
    return ToolOutcome::failure(std::string("invalid tool result JSON: ") + e.what());
  }
}

}  // namespace

ToolCallMark::ToolCallMark() noexcept { ++tl_tool_calls; }
ToolCallMark::~ToolCallMark() { --tl_tool_calls; }

bool inside_tool_call() noexcept { return tl_tool_calls > 0; }

kiv::engine::ToolOutcome PythonToolExecutor::call(std::string_view tool, const kiv::json::Value& parameters) const {
  return outcome_of(*callable_, interruption_.get(), tool, kiv::json::to_string(parameters));
}

boost::asio::awaitable<kiv::engine::ToolOutcome> PythonToolExecutor::execute_tool(std::string_view tool,
                                                                                  const kiv::json::Value& parameters) {
  return run(tool, parameters, false);
}

boost::asio::awaitable<kiv::engine::ToolOutcome> PythonToolExecutor::execute_with_context(
    std::string_view tool, const kiv::json::Value& parameters, std::string_view,
    std::optional<std::uint64_t> timeout_ms) {
  return run(tool, parameters, timeout_ms.has_value());
}

boost::asio::awaitable<kiv::engine::ToolOutcome> PythonToolExecutor::run(std::string_view tool,
                                                                         const kiv::json::Value& parameters,
                                                                         bool time_limited) {
  // A call holds its thread for as long as it runs. One at a time (a sequential level), it runs
  // right here: nothing else waits for this thread. Calls of a concurrent level, and calls the
  // engine may give up on (a time limit), run on the blocking pool instead, so that they
  // overlap while they sleep or wait (the interpreter lock still admits one at a time) and the
  // engine's timer can fire meanwhile. A call that has been given up runs to its end with its
  // own copies of everything it reads; its result is dropped.
  auto* runtime = kiv::base::AsyncRuntime::current();
  if (runtime == nullptr || (!time_limited && concurrent_levels_.load(std::memory_order_acquire) == 0)) {
    const ToolCallMark mark;
    co_return outcome_of(*callable_, interruption_.get(), tool, kiv::json::to_string(parameters));
  }
  auto job = [callable = callable_, interruption = interruption_, tool = std::string(tool),
              text = kiv::json::to_string(parameters)]() {
    const ToolCallMark mark;
    return outcome_of(*callable, interruption.get(), tool, text);
  };
  co_return co_await runtime->run_blocking(std::move(job));
}

void PythonToolExecutor::concurrent_level_started() noexcept {
  concurrent_levels_.fetch_add(1, std::memory_order_acq_rel);
}

void PythonToolExecutor::concurrent_level_finished() noexcept {
  concurrent_levels_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kiv::ffi_python
