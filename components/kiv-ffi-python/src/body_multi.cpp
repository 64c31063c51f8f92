// The multi-agent pattern entries: run_swarm, run_pipeline, run_supervisor, run_map_reduce,
// run_vote, run_tournament, run_subtask.
//
// The runner is resolved before anything else (so "no agent runner" comes before any JSON is
// read); the body's JSON work and the run happen on the calling thread with the interpreter lock
// released, the turns made one at a time there and the parallel ones on the blocking pool.
// Ctrl-C while waiting, or a KeyboardInterrupt / SystemExit inside an agent, stops the run and is
// raised from the entry.
#include <memory>

#include "bodies.hpp"
#include "calling_thread_run.hpp"
#include "kiv/ffi_common/multi.hpp"
#include "kiv/ffi_python/python_agent_runner.hpp"

namespace kiv::ffi_python::body {

Output run_swarm(Text<"mode"> mode, Text<"agents_json"> agents_json, Text<"task"> task,
                 OptionalObject<"agent_fn"> agent_fn, OptionalText<"synthesizer_json"> synthesizer_json,
                 OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_swarm_json({std::move(*mode), std::move(*agents_json), std::move(*task),
                                       std::move(*synthesizer_json), std::move(*budget_json)},
                                      std::move(runner), waiter);
  });
}

Output run_pipeline(Text<"stages_json"> stages_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
                    OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_pipeline_json({std::move(*stages_json), std::move(*task), std::move(*budget_json)},
                                         std::move(runner), waiter);
  });
}

Output run_supervisor(Text<"workers_json"> workers_json, Text<"supervisor_json"> supervisor_json, Text<"task"> task,
                      U32<"max_rounds"> max_rounds, OptionalObject<"agent_fn"> agent_fn,
                      OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_supervisor_json({std::move(*workers_json), std::move(*supervisor_json),
                                            std::move(*task), *max_rounds, std::move(*budget_json)},
                                           std::move(runner), waiter);
  });
}

Output run_map_reduce(Text<"mapper_json"> mapper_json, Text<"reducer_json"> reducer_json, Text<"task"> task,
                      Text<"items_json"> items_json, OptionalObject<"agent_fn"> agent_fn,
                      OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_map_reduce_json({std::move(*mapper_json), std::move(*reducer_json), std::move(*task),
                                            std::move(*items_json), std::move(*budget_json)},
                                           std::move(runner), waiter);
  });
}

Output run_vote(Text<"agents_json"> agents_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
                OptionalText<"synthesizer_json"> synthesizer_json, OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_vote_json(
        {std::move(*agents_json), std::move(*task), std::move(*synthesizer_json), std::move(*budget_json)},
        std::move(runner), waiter);
  });
}

Output run_tournament(Text<"competitors_json"> competitors_json, Text<"judge_json"> judge_json, Text<"task"> task,
                      OptionalObject<"agent_fn"> agent_fn, OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_tournament_json(
        {std::move(*competitors_json), std::move(*judge_json), std::move(*task), std::move(*budget_json)},
        std::move(runner), waiter);
  });
}

Output run_subtask(Text<"main_json"> main_json, Text<"task"> task, OptionalObject<"agent_fn"> agent_fn,
                   OptionalText<"budget_json"> budget_json) {
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_subtask_json({std::move(*main_json), std::move(*task), std::move(*budget_json)},
                                        std::move(runner), waiter);
  });
}

}  // namespace kiv::ffi_python::body
