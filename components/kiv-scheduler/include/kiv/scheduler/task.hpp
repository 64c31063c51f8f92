// Scheduled tasks: the `Task` record with its trigger, life state, optional command and the
// history of its runs, their JSON forms and the constructors of a new task.
//
// Reading is strict: every member but `command` and `last_run_at` must be present (empty texts
// and an empty `agent_metadata` object included), a member given twice fails, unknown members
// are skipped, and the records also read from a JSON array of their members in order. Date-times
// read with "T", "t" or a space, any fraction and an offset ("Z", "+02:00", "UTC" in any case),
// and are written in UTC with 0, 3, 6 or 9 fraction digits and "Z". `duration_ms` is written as
// null when absent or not finite.
//
// Plain values; distinct records may be used from different threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

namespace kiv::scheduler {

enum class TaskTrigger : std::uint8_t { once, cron, interval, file_watch, manual };
enum class TaskStatus : std::uint8_t { pending, running, completed, failed, scheduled, disabled };

// "Once", "Cron", "Interval", "FileWatch", "Manual".
std::string_view trigger_display_name(TaskTrigger trigger) noexcept;
// The JSON text: "once", "cron", ...
std::string_view trigger_json_name(TaskTrigger trigger) noexcept;
std::string_view status_json_name(TaskStatus status) noexcept;

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::map<std::string, std::string> env;  // written in ascending key order
  std::optional<std::uint64_t> timeout_secs;

  bool operator==(const CommandSpec&) const = default;
};

struct TaskExecution {
  std::string execution_id;
  kiv::json::Timestamp started_at{};
  std::optional<kiv::json::Timestamp> finished_at;
  TaskStatus status = TaskStatus::pending;
  std::string answer;
  std::optional<std::string> error;
  std::optional<double> duration_ms;

  bool operator==(const TaskExecution&) const = default;
};

struct Task {
  std::string id;
  std::string name;
  std::string prompt;
  TaskTrigger trigger = TaskTrigger::manual;
  std::string schedule;
  std::string watch_path;
  std::map<std::string, kiv::json::Value> agent_metadata;
  std::uint32_t max_turns = 10;
  std::string system_prompt;
  std::optional<CommandSpec> command;
  TaskStatus status = TaskStatus::pending;
  kiv::json::Timestamp created_at{};
  std::optional<kiv::json::Timestamp> last_run_at;
  std::uint32_t run_count = 0;
  std::vector<TaskExecution> executions;
  bool enabled = true;

  bool operator==(const Task&) const = default;
};

KIV_JSON_DECLARE(TaskTrigger);
KIV_JSON_DECLARE(TaskStatus);
KIV_JSON_DECLARE(CommandSpec);
KIV_JSON_DECLARE(TaskExecution);
KIV_JSON_DECLARE(Task);

// The first ten characters of a new random UUID: eight hex digits, "-", one hex digit.
std::string new_task_id();

// A manual, pending, enabled task made now, with a new id, 10 turns and nothing else set.
Task new_task(std::string name, std::string prompt);
// new_task with an empty prompt, carrying `command`.
Task new_command_task(std::string name, CommandSpec command);
Task with_trigger(Task task, TaskTrigger trigger, std::string schedule);
Task with_system_prompt(Task task, std::string system_prompt);

}  // namespace kiv::scheduler
