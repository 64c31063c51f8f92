// execute(proposal_json, tool_names, tool_fn): a proposal run in-process on a fresh
// engine whose tool executor is the Python function.
#include <memory>
#include <optional>
#include <stdexcept>

#include "bodies.hpp"
#include "kiv/ffi_common/execute.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/calling_thread_bridge.hpp"
#include "kiv/ffi_python/python_tool_executor.hpp"
#include "tool_lane.hpp"

namespace kiv::ffi_python::body {

Output execute(Text<"proposal_json"> proposal_json, Texts<"tool_names"> tool_names, Object<"tool_fn"> tool_fn) {
  // Ctrl-C while waiting, or a KeyboardInterrupt / SystemExit inside the tool, stops the run.
  auto interruption = std::make_shared<Interruption>();
  auto executor = std::make_shared<PythonToolExecutor>(std::move(*tool_fn), interruption);
  // The run goes on this thread, one short step after another, with no hand-over to a worker
  // and back around each tool call; the blocking pool takes the calls that overlap or may be
  // given up on.
  CallingThreadBridge waiter(interruption);
  // While other runs are active too, this run's tool calls may go through the tool lane.
  const LaneRun lane_run;
  // The proposal is read, run and its answer written with the interpreter lock released, taken
  // back once at the end.
  std::optional<ffi_common::BridgeResult> result;
  try {
    GilRelease released;
    result.emplace(ffi_common::execute_json(*proposal_json, std::move(*tool_names), std::move(executor), waiter));
  } catch (const RunInterrupted&) {
    if (!interruption->restore()) throw std::logic_error("a run was stopped with no exception kept");
    throw PythonErrorSet{};
  }
  return unwrap(std::move(*result));
}

}  // namespace kiv::ffi_python::body
