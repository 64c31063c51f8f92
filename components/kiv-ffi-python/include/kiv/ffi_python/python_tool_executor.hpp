#pragma once
// PythonToolExecutor: the engine's ToolExecutor over a Python tool callable.
//
// Each tool call takes the interpreter lock only for the Python call itself:
// callable(tool_name, parameters_json) must return the tool's result as JSON text.
// A raised exception or a non-str result becomes "Python tool error: {}", a result
// that is not one JSON value "invalid tool result JSON: {}"; no Python exception is
// ever left set. A KeyboardInterrupt or SystemExit raised by the callable is a request
// to stop: given an Interruption, the executor keeps the exception there (which
// cancels the run, and the entry raises it) and answers the call with a failure. The executor may be used and destroyed on any thread; the
// callable's reference is released under the interpreter lock (deferred when the
// releasing thread does not hold it).
#include <memory>

#include "kiv/engine/tool_executor.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {

class PythonToolExecutor final : public kiv::engine::ToolExecutor {
 public:
  explicit PythonToolExecutor(PyRef callable, std::shared_ptr<Interruption> interruption = nullptr)
      : callable_(std::move(callable)), interruption_(std::move(interruption)) {}

  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_tool(std::string_view tool,
                                                                const kiv::json::Value& parameters) override;

  // The synchronous body of execute_tool.
  kiv::engine::ToolOutcome call(std::string_view tool, const kiv::json::Value& parameters) const;

 private:
  PyRef callable_;
  std::shared_ptr<Interruption> interruption_;
};

}  // namespace kiv::ffi_python
