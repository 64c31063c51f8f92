#include "kiv/ffi_python/python_tool_executor.hpp"

#include "kiv/ffi_python/frame.hpp"
#include "kiv/ffi_python/python_call.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_python {

kiv::engine::ToolOutcome PythonToolExecutor::call(std::string_view tool, const kiv::json::Value& parameters) const {
  using kiv::engine::ToolOutcome;
  std::string parameters_text = kiv::json::to_string(parameters);
  auto returned = call_text_function(callable_, tool, parameters_text);
  if (auto* failure = std::get_if<CallFailure>(&returned)) {
    if (failure->stop_request && interruption_) interruption_->interrupt(std::move(*failure->stop_request));
    return ToolOutcome::failure("Python tool error: " + failure->message);
  }
  try {
    return ToolOutcome::success(kiv::json::parse(std::get<std::string>(returned)));
  } catch (const kiv::json::Error& e) {
    return ToolOutcome::failure(std::string("invalid tool result JSON: ") + e.what());
  }
}

boost::asio::awaitable<kiv::engine::ToolOutcome> PythonToolExecutor::execute_tool(std::string_view tool,
                                                                                  const kiv::json::Value& parameters) {
  // Runs to completion in one step: the Python call holds this worker thread.
  co_return call(tool, parameters);
}

}  // namespace kiv::ffi_python
