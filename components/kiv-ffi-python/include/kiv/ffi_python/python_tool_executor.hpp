#pragma once
// PythonToolExecutor: the engine's ToolExecutor over a Python tool callable.
//
// Each tool call runs on RUNTIME's blocking pool (so that calls of one level overlap
// while they wait, and time limits hold) and takes the interpreter lock only for the
// Python call itself:
// callable(tool_name, parameters_json) must return the tool's result as JSON text.
// A raised exception or a non-str result becomes "Python tool error: {}", a result
// that is not one JSON value "invalid tool result JSON: {}"; no Python exception is
// ever left set. The executor may be used and destroyed on any thread; the
// callable's reference is released under the interpreter lock (deferred when the
// releasing thread does not hold it). A call the engine has given up on (its time
// limit passed) cannot be interrupted: it runs to its end and its result is dropped.
#include <memory>

#include "kiv/engine/tool_executor.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {

class PythonToolExecutor final : public kiv::engine::ToolExecutor {
 public:
  explicit PythonToolExecutor(PyRef callable)
      : callable_(std::make_shared<const PyRef>(std::move(callable))) {}

  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_tool(std::string_view tool,
                                                                const kiv::json::Value& parameters) override;

  // The synchronous body of execute_tool, on the calling thread.
  kiv::engine::ToolOutcome call(std::string_view tool, const kiv::json::Value& parameters) const;

 private:
  // Shared with the calls in flight, which may outlive the executor.
  std::shared_ptr<const PyRef> callable_;
};

// Whether the calling thread is running a Python tool call for the engine.
bool inside_tool_call() noexcept;

}  // namespace kiv::ffi_python
