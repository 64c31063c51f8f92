#pragma once
// PythonToolExecutor: the engine's ToolExecutor over a Python tool callable.
//
// A tool call of a sequential level runs on the calling thread (or, while several runs are
// active, on the tool lane: tool_lane.hpp); calls of a
// concurrent level and calls under a time limit run on RUNTIME's blocking pool, so that
// they overlap while they wait and the limit holds. Each takes the interpreter lock only
// for the Python call itself:
// callable(tool_name, parameters_json) must return the tool's result as JSON text.
// A raised exception or a non-str result becomes "Python tool error: {}", a result
// that is not one JSON value "invalid tool result JSON: {}"; no Python exception is
// ever left set. A KeyboardInterrupt or SystemExit raised by the callable is a request
// to stop: given an Interruption, the executor keeps the exception there (which
// cancels the run, and the entry raises it) and answers the call with a failure. The executor may be used and destroyed on any thread; the
// callable's reference is released under the interpreter lock (deferred when the
// releasing thread does not hold it). A call the engine has given up on (its time
// limit passed) cannot be interrupted: it runs to its end and its result is dropped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kiv/engine/tool_executor.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {

class PythonToolExecutor final : public kiv::engine::ToolExecutor {
 public:
  explicit PythonToolExecutor(PyRef callable, std::shared_ptr<Interruption> interruption = nullptr)
      : callable_(std::make_shared<const PyRef>(std::move(callable))), interruption_(std::move(interruption)) {}

  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_tool(std::string_view tool,
                                                                const kiv::json::Value& parameters) override;
  boost::asio::awaitable<kiv::engine::ToolOutcome> execute_with_context(
      std::string_view tool, const kiv::json::Value& parameters, std::string_view action_id,
      std::optional<std::uint64_t> timeout_ms) override;
  void concurrent_level_started() noexcept override;
  void concurrent_level_finished() noexcept override;

  // The synchronous body of execute_tool, on the calling thread.
  kiv::engine::ToolOutcome call(std::string_view tool, const kiv::json::Value& parameters) const;

 private:
  boost::asio::awaitable<kiv::engine::ToolOutcome> run(std::string_view tool,
                                                       const kiv::json::Value& parameters,
                                                       bool time_limited);

  // Shared with the calls in flight, which may outlive the executor.
  std::shared_ptr<const PyRef> callable_;
  // Where a KeyboardInterrupt or SystemExit raised by the callable is kept (may be null).
  std::shared_ptr<Interruption> interruption_;
  // Concurrent levels running now, of every run that uses this executor.
  std::atomic<int> concurrent_levels_{0};
};


}  // namespace kiv::ffi_python
