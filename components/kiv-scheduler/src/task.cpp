// Task records: codecs, names and constructors.
#include "kiv/scheduler/task.hpp"

#include <utility>

#include "kiv/json/record.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::scheduler {

using namespace kiv::json::dsl;

namespace {

// Tells the reader what was expected when the value is not a string.
constexpr std::string_view kDateTimeExpected = "an RFC 3339 formatted date and time string";

// Parses into t and passes a malformed date on to the reader's fail, so that it is reported as an
// error of the record being read. A parse that throws leaves t unassigned.
void read_time(kiv::json::Reader& r, kiv::json::Timestamp& t) {
  const std::string text = r.read_string(kDateTimeExpected);
  try {
    t = kiv::json::parse_rfc3339(text);
  } catch (const kiv::json::Error& e) {
    r.fail(e.message());
  }
}
void write_time(kiv::json::Writer& w, const kiv::json::Timestamp& t) {
  kiv::json::Codec<kiv::json::Timestamp>::write(w, t);
}
// Null clears t; any other value must be a date string.
void read_optional_time(kiv::json::Reader& r, std::optional<kiv::json::Timestamp>& t) {
  if (r.read_null()) {
    t.reset();
    return;
  }
  // emplace engages t before the text is parsed, so if the read fails t holds a default timestamp
  // rather than nothing.
  read_time(r, t.emplace());
}
// An empty time is written as an explicit null, the form read_optional_time turns back into an
// empty optional.
void write_optional_time(kiv::json::Writer& w, const std::optional<kiv::json::Timestamp>& t) {
  if (t) {
    write_time(w, *t);
  } else {
    w.null_value();
  }
}

}  // namespace

// These texts are repeated in trigger_json_name; a new or renamed trigger has to change in both
// places.
KIV_JSON_DEFINE_ENUM(TaskTrigger, "TaskTrigger", {TaskTrigger::once, "once"}, {TaskTrigger::cron, "cron"},
                     {TaskTrigger::interval, "interval"}, {TaskTrigger::file_watch, "file_watch"},
                     {TaskTrigger::manual, "manual"});

// Repeated in status_json_name, which must stay in step.
KIV_JSON_DEFINE_ENUM(TaskStatus, "TaskStatus", {TaskStatus::pending, "pending"}, {TaskStatus::running, "running"},
                     {TaskStatus::completed, "completed"}, {TaskStatus::failed, "failed"},
                     {TaskStatus::scheduled, "scheduled"}, {TaskStatus::disabled, "disabled"});

// Only program lacks a default, so a command may be given as little as {"program": "ls"}.
KIV_JSON_DEFINE(CommandSpec, "CommandSpec",
                field("program", &CommandSpec::program),
                field("args", &CommandSpec::args).or_default(),
                field("working_dir", &CommandSpec::working_dir).or_default().skip_if_none(),
                field("env", &CommandSpec::env).or_default(),
                field("timeout_secs", &CommandSpec::timeout_secs).or_default().skip_if_none());

// started_at is a required time, while finished_at goes through the optional pair and may be null,
// as for a run that has not ended.
KIV_JSON_DEFINE(TaskExecution, "TaskExecution",
                field("execution_id", &TaskExecution::execution_id),
                field("started_at", &TaskExecution::started_at).with(read_time, write_time),
                field("finished_at", &TaskExecution::finished_at).with(read_optional_time, write_optional_time),
                field("status", &TaskExecution::status),
                field("answer", &TaskExecution::answer),
                field("error", &TaskExecution::error),
                field("duration_ms", &TaskExecution::duration_ms));

// This is the form save_task writes and list_tasks reads back. Changing a key or an enum text can
// make stored files unreadable, and list_tasks skips those without an error. command is the one
// field that is defaulted when absent and left out when empty, so a task without a command has no
// such key in its file.
KIV_JSON_DEFINE(Task, "Task",
                field("id", &Task::id),
                field("name", &Task::name),
                field("prompt", &Task::prompt),
                field("trigger", &Task::trigger),
                field("schedule", &Task::schedule),
                field("watch_path", &Task::watch_path),
                field("agent_metadata", &Task::agent_metadata),
                field("max_turns", &Task::max_turns),
                field("system_prompt", &Task::system_prompt),
                field("command", &Task::command).or_default().skip_if_none(),
                field("status", &Task::status),
                field("created_at", &Task::created_at).with(read_time, write_time),
                field("last_run_at", &Task::last_run_at).with(read_optional_time, write_optional_time),
                field("run_count", &Task::run_count),
                field("executions", &Task::executions),
                field("enabled", &Task::enabled));

// Names for display, distinct from the stored ones: file_watch is "FileWatch" here. Use
// trigger_json_name for the texts of the record.
std::string_view trigger_display_name(TaskTrigger trigger) noexcept {
  switch (trigger) {
    case TaskTrigger::once: return "Once";
    case TaskTrigger::cron: return "Cron";
    case TaskTrigger::interval: return "Interval";
    case TaskTrigger::file_watch: return "FileWatch";
    case TaskTrigger::manual: return "Manual";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn about an enumerator that was left out.
  return "Manual";
}

// Gives the record text without a writer; the result points to a literal, so it stays valid for
// the whole run.
std::string_view trigger_json_name(TaskTrigger trigger) noexcept {
  switch (trigger) {
    case TaskTrigger::once: return "once";
    case TaskTrigger::cron: return "cron";
    case TaskTrigger::interval: return "interval";
    case TaskTrigger::file_watch: return "file_watch";
    case TaskTrigger::manual: return "manual";
  }
  return "manual";
}

std::string_view status_json_name(TaskStatus status) noexcept {
  switch (status) {
    case TaskStatus::pending: return "pending";
    case TaskStatus::running: return "running";
    case TaskStatus::completed: return "completed";
    case TaskStatus::failed: return "failed";
    case TaskStatus::scheduled: return "scheduled";
    case TaskStatus::disabled: return "disabled";
  }
  // Only a value outside the enumerators gets here, and it reads as pending.
  return "pending";
}

// In the standard UUID text form the first ten characters are eight hex digits, a hyphen and one
// more digit, such as "3f2a91bc-7". That holds no path separator, so save_task accepts it as a
// file name.
std::string new_task_id() { return kiv::json::uuid_v4().substr(0, 10); }

// Sets the id, name, prompt and creation time; the other fields keep the defaults of Task. Nothing
// is stored until save_task is called.
Task new_task(std::string name, std::string prompt) {
  Task task;
  task.id = new_task_id();
  task.name = std::move(name);
  task.prompt = std::move(prompt);
  // list_tasks sorts by this time, so it fixes the task's place in the list.
  task.created_at = kiv::json::now();
  return task;
}

// A task that carries a command has an empty prompt; id and creation time come from new_task.
Task new_command_task(std::string name, CommandSpec command) {
  Task task = new_task(std::move(name), std::string());
  task.command = std::move(command);
  return task;
}

// Takes the task by value and returns the changed one, so calls can be chained and the caller's
// own copy is unchanged unless moved in. The schedule text is stored as given, without a check
// that it suits the trigger.
Task with_trigger(Task task, TaskTrigger trigger, std::string schedule) {
  task.trigger = trigger;
  task.schedule = std::move(schedule);
  return task;
}

// Works by value like with_trigger, so the result must be used; dropping it loses the change.
Task with_system_prompt(Task task, std::string system_prompt) {
  task.system_prompt = std::move(system_prompt);
  return task;
}

}  // namespace kiv::scheduler
