#pragma once
// An entry whose run goes on the thread that called it (calling_thread_bridge.hpp): `run(waiter)`
// is called with the interpreter lock released and a CallingThreadBridge over `interruption`,
// counted among the runs active for the tool lane while it lasts; the lock is taken back once,
// at the end. A run stopped by a kept exception (Ctrl-C, a KeyboardInterrupt or SystemExit
// inside a Python callback) raises that exception from the entry.
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_python/binding.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/calling_thread_bridge.hpp"
#include "tool_lane.hpp"

namespace kiv::ffi_python {

template <typename Run>
Output run_on_calling_thread(const std::shared_ptr<Interruption>& interruption, Run&& run) {
  CallingThreadBridge waiter(interruption);
  const LaneRun lane_run;
  std::optional<ffi_common::BridgeResult> result;
  try {
    GilRelease released;
    result.emplace(std::forward<Run>(run)(waiter));
  } catch (const RunInterrupted&) {
    if (!interruption->restore()) throw std::logic_error("a run was stopped with no exception kept");
    throw PythonErrorSet{};
  }
  return unwrap(std::move(*result));
}

}  // namespace kiv::ffi_python
