#pragma once
// PythonToolExecutor: the engine's ToolExecutor over a Python tool callable.
//
// Each tool call takes the interpreter lock only for the Python call itself:
// callable(tool_name, parameters_json) must return the tool's result as JSON text.
// A raised exception or a non-str result becomes "Python tool error: {}", a result
// that is not one JSON value "invalid tool result JSON: {}"; no Python exception is
// ever left set. The executor may be used and destroyed on any thread; the
// callable's reference is released under the interpreter lock (deferred when the
// releasing thread does not hold it).
#include "kiv/engine/tool_executor.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {

class PythonToolExecutor final : public kiv::engine::ToolExecutor {
 public:
  explicit PythonToolExecutor(PyRef callable) : callable_(std::move(callable)) {}

  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_tool(std::string_view tool,
                                                                const kiv::json::Value& parameters) override;

  // The synchronous body of execute_tool.
  kiv::engine::ToolOutcome call(std::string_view tool, const kiv::json::Value& parameters) const;

 private:
  PyRef callable_;
};

}  // namespace kiv::ffi_python
