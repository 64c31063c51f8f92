#include "kiv/ffi_python/python_tool_executor.hpp"

#include <string>
#include <utility>

#include "kiv/base/runtime.hpp"
#include "kiv/ffi_python/python_call.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_python {
namespace {

thread_local int tl_tool_calls = 0;

// Marks the calling thread as running a tool call for the engine while it lives.
class ToolCallMark {
 public:
  ToolCallMark() noexcept { ++tl_tool_calls; }
  ~ToolCallMark() { --tl_tool_calls; }
  ToolCallMark(const ToolCallMark&) = delete;
  ToolCallMark& operator=(const ToolCallMark&) = delete;
};

kiv::engine::ToolOutcome outcome_of(const PyRef& callable, std::string_view tool,
                                    std::string_view parameters_text) {
  using kiv::engine::ToolOutcome;
  auto returned = call_text_function(callable, tool, parameters_text);
  if (auto* failure = std::get_if<CallFailure>(&returned)) {
    return ToolOutcome::failure("Python tool error: " + failure->message);
  }
  try {
    return ToolOutcome::success(kiv::json::parse(std::get<std::string>(returned)));
  } catch (const kiv::json::Error& e) {
    return ToolOutcome::failure(std::string("invalid tool result JSON: ") + e.what());
  }
}

}  // namespace

bool inside_tool_call() noexcept { return tl_tool_calls > 0; }

kiv::engine::ToolOutcome PythonToolExecutor::call(std::string_view tool, const kiv::json::Value& parameters) const {
  return outcome_of(*callable_, tool, kiv::json::to_string(parameters));
}

boost::asio::awaitable<kiv::engine::ToolOutcome> PythonToolExecutor::execute_tool(std::string_view tool,
                                                                                  const kiv::json::Value& parameters) {
  // The call holds a thread for as long as it runs, so it runs on the blocking pool: calls of
  // one level overlap while they sleep or wait (the interpreter lock still admits one at a
  // time), and the engine's time limit can fire meanwhile. A call that has been given up runs to
  // its end with its own copies of everything it reads; its result is dropped.
  auto job = [callable = callable_, tool = std::string(tool),
              text = kiv::json::to_string(parameters)]() {
    const ToolCallMark mark;
    return outcome_of(*callable, tool, text);
  };
  co_return co_await kiv::base::run_blocking(std::move(job));
}

}  // namespace kiv::ffi_python
