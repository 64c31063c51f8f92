// The task scheduler's entries. run_task and run_task_loop decode the task before the agent runner
// is resolved, then run on the calling thread with the interpreter lock released
// (calling_thread_run.hpp); the others call the scheduler bridges, which run `launchctl` /
// `crontab` on the runtime's blocking pool through the releasing wait, so Ctrl-C stops them (the
// running program's group is killed).
#include <memory>

#include "bodies.hpp"
#include "kiv/ffi_common/scheduler.hpp"
#include "calling_thread_run.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/python_agent_runner.hpp"

namespace kiv::ffi_python::body {

Output run_task(Text<"task_json"> task_json, OptionalObject<"agent_fn"> agent_fn) {
  auto task = ffi_common::decode_task_json(*task_json);
  if (!task) return unwrap(ffi_common::BridgeResult(std::move(task).error()));
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_task_json(std::move(*task), std::move(runner), waiter);
  });
}

Output run_task_loop(Text<"task_json"> task_json, OptionalObject<"agent_fn"> agent_fn,
                     OptionalU32<"max_iterations"> max_iterations) {
  auto task = ffi_common::decode_task_json(*task_json);
  if (!task) return unwrap(ffi_common::BridgeResult(std::move(task).error()));
  auto interruption = std::make_shared<Interruption>();
  auto runner = resolve_agent_runner(std::move(*agent_fn), interruption);
  return run_on_calling_thread(interruption, [&](ffi_common::Waiter& waiter) {
    return ffi_common::run_task_loop_json(std::move(*task), std::move(runner), *max_iterations, waiter);
  });
}

Output create_task(Text<"name"> name, Text<"prompt"> prompt, OptionalText<"trigger"> trigger,
                   OptionalText<"schedule"> schedule, OptionalText<"system_prompt"> system_prompt) {
  return unwrap(ffi_common::create_task_json(*name, *prompt, view(*trigger), view(*schedule), view(*system_prompt)));
}

Output schedule_task(Text<"spec_json"> spec_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::schedule_task_json(waiter, *spec_json));
}

Output unschedule_task(Text<"id_or_label"> id_or_label) {
  BlockingBridge waiter;
  return unwrap(ffi_common::unschedule_task_json(waiter, *id_or_label));
}

Output list_scheduled_tasks() {
  BlockingBridge waiter;
  return unwrap(ffi_common::list_scheduled_tasks_json(waiter));
}

Output analyze_schedule(Text<"graph_json"> graph_json) {
  return unwrap(ffi_common::analyze_schedule_json(*graph_json));
}

Output ensure_dream_task() { return ffi_common::ensure_dream_task(); }

Output render_os_schedule(Text<"task_json"> task_json, Text<"program"> program, Text<"args_json"> args_json) {
  return unwrap(ffi_common::render_os_schedule_json(*task_json, *program, *args_json));
}

Output install_os_schedule(Text<"task_json"> task_json, Text<"program"> program, Text<"args_json"> args_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::install_os_schedule_json(waiter, *task_json, *program, *args_json));
}

Output uninstall_os_schedule(Text<"label_or_id"> label_or_id) {
  BlockingBridge waiter;
  return unwrap(ffi_common::uninstall_os_schedule_json(waiter, *label_or_id));
}

Output list_os_schedules() {
  BlockingBridge waiter;
  return unwrap(ffi_common::list_os_schedules_json(waiter));
}

Output reconcile_os_schedules() {
  BlockingBridge waiter;
  return unwrap(ffi_common::reconcile_os_schedules_json(waiter));
}

}  // namespace kiv::ffi_python::body
