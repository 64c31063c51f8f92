// The multi-agent pattern entries: run_swarm.
//
// The runner is resolved before anything else (so "no agent runner" comes before any JSON is
// read); the body's JSON work and the run happen in the bridge, with the interpreter lock
// released. Ctrl-C while waiting, or a KeyboardInterrupt / SystemExit inside an agent, stops the
// run and is raised from the entry.
#include <memory>

#include "bodies.hpp"
#include "kiv/ffi_common/multi.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/python_agent_runner.hpp"

namespace kiv::ffi_python::body {

Output run_swarm(Text<"mode"> mode, Text<"agents_json"> agents_json, Text<"task"> task,
                 OptionalObject<"agent_fn"> agent_fn, OptionalText<"synthesizer_json"> synthesizer_json,
                 OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  BlockingBridge waiter(interruption);
  return unwrap(ffi_common::run_swarm_json({std::move(*mode), std::move(*agents_json), std::move(*task),
                                            std::move(*synthesizer_json), std::move(*budget_json)},
                                           std::move(runner), waiter));
}

}  // namespace kiv::ffi_python::body
