#pragma once
// The task scheduler's bridges: task records, running tasks with an agent runner, command tasks
// on a cadence, durable operating-system schedules and schedule graph analysis.
//
// Tasks live in ~/.kiv/tasks (HOME, else USERPROFILE; without either every store operation fails
// with "could not resolve home directory"). Durable schedules go to the backend that
// `select_os_schedule_backend` chooses (launchd, crontab or none); its programs run on the
// waiter's runtime's blocking pool under the waiter's cancellation token, so a stopped wait
// (Ctrl-C in Python) kills a running `launchctl` or `crontab` and its group. Answers:
//
// - create_task_json: a new task (trigger "once", "cron", "interval", "file_watch", anything
//   else manual; a schedule without a trigger is ignored); stores nothing. A cron text the
//   trigger loop would refuse is refused with the loop's text ("invalid cron schedule ...").
// - schedule_task_json: {"backend","durable","id","task"} (keys sorted at every depth). The
//   cadence is checked before anything is stored; a durable schedule is installed after the
//   task is stored, and every failure of that step deletes the stored task again.
// - unschedule_task_json: {"deleted","id","os_removed"}; an id that cannot name a schedule
//   (empty, ".", "..", a path separator or a control character) answers both false.
// - list_scheduled_tasks_json: the stored command tasks, oldest first, with "backend" "os" when
//   their schedule is installed, else "daemon".
// - analyze_schedule_json: the ScheduleAnalysis; an undecodable graph is a value error.
// - render_os_schedule_json: the three forms with their errors; install_os_schedule_json: the
//   task stored, then installed ({"label","backend","detail"}); uninstall_os_schedule_json:
//   {"label","removed"}; list_os_schedules_json: the installed labels; reconcile_os_schedules_json:
//   {"removed","kept","errors"}, refused when the task store cannot be read.
// - decode_task_json / run_task_json / run_task_loop_json: one occurrence or the trigger loop on
//   the real clock, through the waiter (its token stops the loop's waits); a schedule the loop
//   cannot wait for is a runtime error before anything runs.
// - ensure_dream_task: whether the dream task was created.
// Every other failure is a runtime error with the texts of the scheduler.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/scheduler/task.hpp"

namespace kiv::ffi_common {

BridgeResult create_task_json(std::string_view name, std::string_view prompt, std::optional<std::string_view> trigger,
                              std::optional<std::string_view> schedule, std::optional<std::string_view> system_prompt);
BridgeResult schedule_task_json(Waiter& waiter, std::string_view spec_json);
BridgeResult unschedule_task_json(Waiter& waiter, std::string_view id_or_label);
BridgeResult list_scheduled_tasks_json(Waiter& waiter);
BridgeResult analyze_schedule_json(std::string_view graph_json);
BridgeResult render_os_schedule_json(std::string_view task_json, std::string_view program, std::string_view args_json);
BridgeResult install_os_schedule_json(Waiter& waiter, std::string_view task_json, std::string_view program,
                                      std::string_view args_json);
BridgeResult uninstall_os_schedule_json(Waiter& waiter, std::string_view label_or_id);
BridgeResult list_os_schedules_json(Waiter& waiter);
BridgeResult reconcile_os_schedules_json(Waiter& waiter);

// "invalid task JSON: {}" as a value error.
Result<scheduler::Task> decode_task_json(std::string_view task_json);
BridgeResult run_task_json(scheduler::Task task, std::shared_ptr<multi::AgentRunner> runner, Waiter& waiter);
BridgeResult run_task_loop_json(scheduler::Task task, std::shared_ptr<multi::AgentRunner> runner,
                                std::optional<std::uint32_t> max_iterations, Waiter& waiter);
bool ensure_dream_task();

}  // namespace kiv::ffi_common
