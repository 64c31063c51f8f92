// Durable operating-system schedules of tasks: the shared records, the label rule, the error
// type, command-value checks, quoting and escaping, and the three renderers (launchd property
// list, crontab line, Task Scheduler document).
//
// A task's label is kiv-base's application identifier followed by ".task." and the task id. Ids
// that would break a label or a path (empty, "." or "..", or holding "/", "\" or a control
// character) are refused by `check_task_id` before anything is written; every renderer refuses a
// label or command value with a control character (so nothing can add a line to a crontab or a
// property list), and XML text is escaped.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/expected.hpp"
#include "kiv/scheduler/task.hpp"

namespace kiv::scheduler {

struct OsScheduleError {
  enum class Kind { not_schedulable, not_expressible, invalid_command, no_backend, command_failed, io };
  Kind kind = Kind::io;
  // not_schedulable: the trigger's display name; command_failed: the program; else the message.
  std::string subject;
  // command_failed: the program's error text.
  std::string detail;

  static OsScheduleError not_schedulable(TaskTrigger trigger);
  static OsScheduleError not_expressible(std::string message);
  static OsScheduleError invalid_command(std::string message);
  static OsScheduleError no_backend();
  static OsScheduleError command_failed(std::string program, std::string detail);
  static OsScheduleError io(std::string message);

  // The display text, e.g. "schedule not expressible: ...", "launchctl failed: ...".
  std::string text() const;
  bool operator==(const OsScheduleError&) const = default;
};

// A value or an OsScheduleError.
template <class T>
using OsResult = base::Expected<T, OsScheduleError>;

struct CronSchedule {
  std::string expression;
  bool operator==(const CronSchedule&) const = default;
};
struct IntervalSchedule {
  std::uint64_t seconds = 0;
  bool operator==(const IntervalSchedule&) const = default;
};
using OsScheduleTrigger = std::variant<CronSchedule, IntervalSchedule>;

struct OsScheduleSpec {
  std::string label;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::optional<std::string> log_path;
  OsScheduleTrigger trigger;
  // Environment variables set for the program (names of letters, digits and '_', not starting
  // with a digit).
  std::map<std::string, std::string> env;
};

struct OsScheduleInstall {
  std::string label;
  std::string backend;  // "launchd", "crontab"
  std::string detail;   // the job file's path, or the crontab line
};

struct ReconcileReport {
  std::vector<std::string> removed;
  std::uint64_t kept = 0;
  std::vector<std::string> errors;
};

// "dev.kiv.desktop.task."
std::string label_prefix();
// The label of a task id: the prefix followed by the id.
std::string task_label(std::string_view id);
// A text starting with the prefix is a label; anything else is an id made into one.
std::string resolve_label(std::string_view label_or_id);
// The id part of a label or bare id (empty for the prefix alone).
std::string resolve_id(std::string_view label_or_id);
// Whether an id can name a label and a file: not empty, not "." or "..", without "/", "\" and
// control characters.
bool is_safe_task_id(std::string_view id);
// An InvalidCommand error naming the id when it is not safe.
std::optional<OsScheduleError> check_task_id(std::string_view id);

std::optional<OsScheduleError> require_non_empty(std::string_view name, std::string_view value);
// The label (as "label"), then program, each arg, working_dir and log_path when set, then each
// environment variable: its name must be a shell variable's name, its value may be empty.
std::optional<OsScheduleError> check_command_values(const OsScheduleSpec& spec);
std::string shell_quote(std::string_view value);
std::string xml_escape(std::string_view value);
// Double quotes with backslash escapes, as error messages show a text: a long text by its start
// and its length (kiv-base's message excerpt).
std::string quoted_for_message(std::string_view value);

// The labels of the tasks whose trigger is cron or interval.
std::set<std::string> schedulable_task_labels(const std::vector<Task>& tasks);

// The spec of a task's schedule: NotSchedulable for other triggers; cron: the trimmed schedule
// (checked by parse_cron_expression); interval: parse_interval_secs rounded, at least 1.
OsResult<OsScheduleSpec> build_os_schedule_spec(const Task& task, std::string program,
                                                std::vector<std::string> args);

OsResult<std::string> render_launchd_plist(const OsScheduleSpec& spec);
OsResult<std::string> render_task_scheduler_xml(const OsScheduleSpec& spec);
// render_crontab_line lives in cron.hpp.

}  // namespace kiv::scheduler
