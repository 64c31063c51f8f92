// OS schedule records, checks, quoting, the building of a task's spec, and the launchd and Task
// Scheduler renderers.
#include "kiv/scheduler/os_schedule.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "kiv/base/application.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/scheduler/store.hpp"

namespace kiv::scheduler {

namespace {

// Turns a task into a description of an operating system schedule and renders it for launchd or
// for the Windows Task Scheduler. The builder settles the trigger, label, program and arguments,
// and a renderer checks the values again before writing, since further fields may be set in
// between. What a backend cannot express comes back as an error that says why, not as an
// approximate schedule. Both renderers read cron fields through the same tables of limits, and the
// text of a value is escaped on its way into the XML.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += text;
  out += '\n';
}

// The three tables share one index, in the order in which a cron expression lists its fields. The
// names are the keys of a launchd calendar entry, so they are written out as they stand.
constexpr std::string_view kFieldKeys[5] = {"Minute", "Hour", "Day", "Month", "Weekday"};
constexpr std::int64_t kMins[5] = {0, 0, 1, 1, 0};
constexpr std::int64_t kMaxs[5] = {59, 23, 31, 12, 6};

}  // namespace

OsScheduleError OsScheduleError::not_schedulable(TaskTrigger trigger) {
  // The subject holds what the message is about: a trigger name here, a finished message or a
  // program name in the other kinds. Only command_failed fills the detail as well.
  return {Kind::not_schedulable, std::string(trigger_display_name(trigger)), {}};
}
OsScheduleError OsScheduleError::not_expressible(std::string message) {
  return {Kind::not_expressible, std::move(message), {}};
}
OsScheduleError OsScheduleError::invalid_command(std::string message) {
  return {Kind::invalid_command, std::move(message), {}};
}
OsScheduleError OsScheduleError::no_backend() { return {Kind::no_backend, {}, {}}; }
OsScheduleError OsScheduleError::command_failed(std::string program, std::string detail) {
  return {Kind::command_failed, std::move(program), std::move(detail)};
}
OsScheduleError OsScheduleError::io(std::string message) { return {Kind::io, std::move(message), {}}; }

std::string OsScheduleError::text() const {
  switch (kind) {
    case Kind::not_schedulable:
      return fmt::format("trigger {} is not OS-schedulable (use Interval or Cron)", subject);
    case Kind::not_expressible: return "schedule not expressible: " + subject;
    case Kind::invalid_command: return "invalid command value: " + subject;
    case Kind::no_backend: return "no OS scheduling backend for this platform";
    case Kind::command_failed: return fmt::format("{} failed: {}", subject, detail);
    // Passed on without a prefix, so the message has to make sense by itself.
    case Kind::io: return subject;
  }
  return subject;
}

std::string label_prefix() { return std::string(kiv::base::kApplicationId) + ".task."; }

std::string task_label(std::string_view id) { return label_prefix() + std::string(id); }

// Accepts either form and can be applied twice: an id gains the prefix, and a label that has it
// stays as it is. An id that itself began with the prefix would be taken for a label.
std::string resolve_label(std::string_view label_or_id) {
  const std::string prefix = label_prefix();
  if (label_or_id.starts_with(prefix)) return std::string(label_or_id);
  return prefix + std::string(label_or_id);
}

// The reverse of resolve_label: the prefix is cut off if present, and anything else is returned as
// given.
std::string resolve_id(std::string_view label_or_id) {
  const std::string prefix = label_prefix();
  if (label_or_id.starts_with(prefix)) return std::string(label_or_id.substr(prefix.size()));
  return std::string(label_or_id);
}

// Decides whether an id can stand as one name in a path or label. Both kinds of slash are refused
// on all platforms, and so are the two directory names.
bool is_safe_task_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (i < id.size()) {
    const auto d = kiv::base::utf8::decode(id, i);
    // Validity is tested first, because the code point of an ill-formed sequence means nothing.
    // Such bytes are refused here, whereas require_non_empty lets them pass.
    if (!d.valid || is_control(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

std::optional<OsScheduleError> check_task_id(std::string_view id) {
  if (is_safe_task_id(id)) return std::nullopt;
  return OsScheduleError::invalid_command(
      fmt::format("task id {} cannot name a schedule (empty, \".\", \"..\", a path separator or a control character)",
                  quoted_for_message(id)));
}

// Refuses control characters as well as an empty value. For an argument with a line feed in it the
// message reads "arg contains a control character (U+000A)".
std::optional<OsScheduleError> require_non_empty(std::string_view name, std::string_view value) {
  if (value.empty()) return OsScheduleError::invalid_command(fmt::format("{} is empty", name));
  std::size_t i = 0;
  while (i < value.size()) {
    const auto d = kiv::base::utf8::decode(value, i);
    if (d.valid && is_control(d.code_point)) {
      return OsScheduleError::invalid_command(
          fmt::format("{} contains a control character (U+{:04X})", name, static_cast<std::uint32_t>(d.code_point)));
    }
    i += d.length;
  }
  return std::nullopt;
}

// Reports the first problem found and looks no further. Both renderers in this file call it before
// they write anything.
std::optional<OsScheduleError> check_command_values(const OsScheduleSpec& spec) {
  // The label ends a crontab line and names a file: a line break there would add a line.
  if (auto error = require_non_empty("label", spec.label)) return error;
  if (auto error = require_non_empty("program", spec.program)) return error;
  for (const std::string& arg : spec.args) {
    if (auto error = require_non_empty("arg", arg)) return error;
  }
  if (spec.working_dir) {
    if (auto error = require_non_empty("working_dir", *spec.working_dir)) return error;
  }
  if (spec.log_path) {
    if (auto error = require_non_empty("log_path", *spec.log_path)) return error;
  }
  for (const auto& [name, value] : spec.env) {
    // The crontab line sets each variable by an assignment before the program, and only a name
    // of these characters makes one.
    const bool valid = !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                       });
    if (!valid) {
      return OsScheduleError::invalid_command(fmt::format(
          "env name {} is not a variable name (letters, digits and '_', not starting with a digit)",
          quoted_for_message(name)));
    }
    // An empty value is a legitimate setting for a variable, so it skips the check, which would
    // refuse it for being empty.
    if (!value.empty()) {
      if (auto error = require_non_empty(fmt::format("env value of {}", name), value)) return error;
    }
  }
  return std::nullopt;
}

// Leaves a word of harmless characters alone and puts anything else in single quotes, where a
// POSIX shell gives no character but the quote a meaning. An empty value becomes two quotes, as it
// would otherwise vanish from the command line.
std::string shell_quote(std::string_view value) {
  bool plain = !value.empty();
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '/' || c == ':' || c == '=';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote is added and the string is opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Looks at each input character once, so an ampersand it has written itself is not escaped again.
// Bytes of multi-byte UTF-8 characters match none of the cases and pass unchanged, as do control
// characters, which the renderers have refused before.
std::string xml_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string quoted_for_message(std::string_view whole) {
  // The quotes go around an excerpt of the text, and the note, worked out from the whole text,
  // follows outside them, so it cannot be mistaken for part of the value.
  return kiv::base::utf8::debug_quoted(kiv::base::utf8::message_excerpt(whole), {.escape_ill_formed = true}) +
         kiv::base::utf8::excerpt_note(whole);
}

std::set<std::string> schedulable_task_labels(const std::vector<Task>& tasks) {
  std::set<std::string> labels;
  for (const Task& task : tasks) {
    // The same two triggers that build_os_schedule_spec accepts; tasks of the others have no label
    // here.
    if (task.trigger == TaskTrigger::cron || task.trigger == TaskTrigger::interval) labels.insert(task_label(task.id));
  }
  return labels;
}

// Fills in the trigger, label, program and arguments and leaves the working directory, environment
// and log path unset. Nothing is moved out of the parameters until the checks have passed.
OsResult<OsScheduleSpec> build_os_schedule_spec(const Task& task, std::string program, std::vector<std::string> args) {
  OsScheduleSpec spec;
  if (task.trigger == TaskTrigger::cron) {
    spec.trigger = CronSchedule{std::string(kiv::base::utf8::trim_white_space(task.schedule))};
  } else if (task.trigger == TaskTrigger::interval) {
    // Rounded to whole seconds: 1.5 becomes 2. A result below 1, a negative one or NaN becomes 1,
    // while the trigger loop's loop_period refuses a negative period or NaN.
    const double secs = std::round(parse_interval_secs(task.schedule));
    std::uint64_t seconds = 1;
    if (std::isnan(secs) || secs < 1) {
      seconds = 1;
    } else if (secs >= 18446744073709551615.0) {
      seconds = UINT64_MAX;
    } else {
      seconds = static_cast<std::uint64_t>(secs);
    }
    spec.trigger = IntervalSchedule{seconds};
  } else {
    return OsScheduleError::not_schedulable(task.trigger);
  }
  if (auto error = require_non_empty("program", program)) return *error;
  for (const std::string& arg : args) {
    if (auto error = require_non_empty("arg", arg)) return *error;
  }
  if (const auto* cron = std::get_if<CronSchedule>(&spec.trigger)) {
    if (auto error = check_cron_expression(cron->expression)) return *error;
  }
  spec.label = task_label(task.id);
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

// The calendar part is built first, into a string of its own, so a schedule that cannot be
// expressed is refused before any of the document is written.
OsResult<std::string> render_launchd_plist(const OsScheduleSpec& spec) {
  if (auto error = check_command_values(spec)) return *error;
  std::string calendar;
  if (const auto* cron = std::get_if<CronSchedule>(&spec.trigger)) {
    if (auto error = parse_cron_expression(cron->expression)) return *error;
    const std::vector<std::string> fields = split_cron_fields(cron->expression);
    // This compares the text of the fields: at least one of the two day fields has to be a bare
    // star.
    if (fields[2] != "*" && fields[4] != "*") {
      return OsScheduleError::not_expressible(
          "launchd can't express cron's OR of day-of-month and day-of-week; install on Linux/cron or split into two "
          "schedules");
    }
    std::vector<std::pair<std::string_view, std::vector<std::int64_t>>> constrained;
    for (int i = 0; i < 5; ++i) {
      OsResult<CronField> field = parse_cron_field(fields[static_cast<std::size_t>(i)], kMins[i], kMaxs[i]);
      if (!field) return field.error();
      CronField& parsed = field.value();
      // A field left out of a calendar entry matches any value in launchd, so a star needs no key.
      // "0 9 * * 1" leaves Minute 0, Hour 9 and Weekday 1.
      if (!parsed.unconstrained) constrained.emplace_back(kFieldKeys[i], std::move(parsed.values));
    }
    if (constrained.empty()) {
      return OsScheduleError::not_expressible(
          "an all-`*` cron has no calendar constraint; use Interval { seconds: 60 }");
    }
    std::uint64_t count = 1;
    for (const auto& [key, values] : constrained) {
      count *= values.size();
      if (count > 366) break;
    }
    if (count > 366) {
      // The first product may have stopped early, so the full one is worked out again for the
      // message.
      std::uint64_t total = 1;
      for (const auto& [key, values] : constrained) total *= values.size();
      return OsScheduleError::not_expressible(fmt::format(
          "schedule expands to {} launchd calendar entries (>366); use Interval, or a coarser cadence", total));
    }
    // Starts with one empty entry, because a product begun from no entries would stay empty. For
    // "0,30 9 * * *" the minutes turn it into two entries, and the hour then adds 9 to both.
    std::vector<std::vector<std::pair<std::string_view, std::int64_t>>> entries(1);
    for (const auto& [key, values] : constrained) {
      std::vector<std::vector<std::pair<std::string_view, std::int64_t>>> next;
      for (const auto& entry : entries) {
        for (std::int64_t v : values) {
          auto extended = entry;
          extended.emplace_back(key, v);
          next.push_back(std::move(extended));
        }
      }
      entries = std::move(next);
    }
    const auto dict = [&](const std::vector<std::pair<std::string_view, std::int64_t>>& entry) {
      line(calendar, 2, "<dict>");
      for (const auto& [key, value] : entry) {
        line(calendar, 4, fmt::format("<key>{}</key>", key));
        line(calendar, 4, fmt::format("<integer>{}</integer>", value));
      }
      line(calendar, 2, "</dict>");
    };
    // The calendar key takes either a single dictionary or an array of them.
    if (entries.size() == 1) {
      dict(entries.front());
    } else {
      line(calendar, 2, "<array>");
      for (const auto& entry : entries) dict(entry);
      line(calendar, 2, "</array>");
    }
  }
  std::string out;
  line(out, 0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(out, 0,
       R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line(out, 0, R"(<plist version="1.0">)");
  line(out, 0, "<dict>");
  line(out, 2, "<key>Label</key>");
  line(out, 2, fmt::format("<string>{}</string>", xml_escape(spec.label)));
  line(out, 2, "<key>ProgramArguments</key>");
  line(out, 2, "<array>");
  line(out, 4, fmt::format("<string>{}</string>", xml_escape(spec.program)));
  // One string per argument: launchd hands them to the program as they are, with no shell between,
  // so they are escaped for XML but not quoted.
  for (const std::string& arg : spec.args) line(out, 4, fmt::format("<string>{}</string>", xml_escape(arg)));
  line(out, 2, "</array>");
  if (const auto* interval = std::get_if<IntervalSchedule>(&spec.trigger)) {
    line(out, 2, "<key>StartInterval</key>");
    line(out, 2, fmt::format("<integer>{}</integer>", interval->seconds));
  } else {
    line(out, 2, "<key>StartCalendarInterval</key>");
    // Already indented and ended with a line break, so it is appended as it stands.
    out += calendar;
  }
  if (spec.working_dir) {
    line(out, 2, "<key>WorkingDirectory</key>");
    line(out, 2, fmt::format("<string>{}</string>", xml_escape(*spec.working_dir)));
  }
  if (!spec.env.empty()) {
    line(out, 2, "<key>EnvironmentVariables</key>");
    line(out, 2, "<dict>");
    for (const auto& [name, value] : spec.env) {
      line(out, 4, fmt::format("<key>{}</key>", xml_escape(name)));
      line(out, 4, fmt::format("<string>{}</string>", xml_escape(value)));
    }
    line(out, 2, "</dict>");
  }
  if (spec.log_path) {
    // Both streams are sent to the same file.
    line(out, 2, "<key>StandardOutPath</key>");
    line(out, 2, fmt::format("<string>{}</string>", xml_escape(*spec.log_path)));
    line(out, 2, "<key>StandardErrorPath</key>");
    line(out, 2, fmt::format("<string>{}</string>", xml_escape(*spec.log_path)));
  }
  // Loading the job does not start it; the first run waits for the schedule.
  line(out, 2, "<key>RunAtLoad</key>");
  line(out, 2, "<false/>");
  line(out, 0, "</dict>");
  line(out, 0, "</plist>");
  return out;
}

namespace {

// Indexed by the cron weekday, so 0 is Sunday; the month table is indexed by the month less one.
constexpr std::string_view kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
// A day in the past, so the boundary does not hold a new trigger back.
constexpr std::string_view kStart = "2000-01-01";

// One value, or none for "*".
OsResult<std::optional<std::int64_t>> single_cron_value(std::string_view field, std::int64_t min, std::int64_t max,
                                                        std::string_view name) {
  OsResult<CronField> parsed = parse_cron_field(field, min, max);
  if (!parsed) return parsed.error();
  const CronField& values = parsed.value();
  // A star is answered as an empty optional, which is distinct from an error. It is tested before
  // the count, so it is not refused for standing for many values.
  if (values.unconstrained) return std::optional<std::int64_t>();
  if (values.values.size() != 1) {
    return OsScheduleError::not_expressible(fmt::format(
        "Task Scheduler can't express a multi-valued {} field ({}) in one trigger; use the in-daemon timer or split "
        "the schedule",
        name, quoted_for_message(field)));
  }
  return std::optional<std::int64_t>(values.values.front());
}

// Makes one argument of the single line that Task Scheduler keeps. Text without blanks, tabs or
// quotes stays bare; otherwise it is put in double quotes and a quote within it is written twice,
// so say "hi" becomes "say ""hi""".
std::string scheduler_argument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Writes a trigger that starts at the given time of day and repeats at an ISO 8601 interval. No
// duration is given, so the repetition has no end.
void time_trigger(std::string& out, std::string_view start_time, std::string_view interval) {
  line(out, 4, "<TimeTrigger>");
  line(out, 6, fmt::format("<StartBoundary>{}T{}</StartBoundary>", kStart, start_time));
  line(out, 6, "<Enabled>true</Enabled>");
  line(out, 6, "<Repetition>");
  line(out, 8, fmt::format("<Interval>{}</Interval>", interval));
  line(out, 8, "<StopAtDurationEnd>false</StopAtDurationEnd>");
  line(out, 6, "</Repetition>");
  line(out, 4, "</TimeTrigger>");
}

// Picks the one trigger form that matches the schedule exactly: a repetition, or a daily, weekly
// or monthly calendar. Every other combination is refused on the way down, so each branch may rely
// on the tests above it.
OsResult<std::string> scheduler_trigger(const OsScheduleTrigger& trigger) {
  std::string out;
  if (const auto* interval = std::get_if<IntervalSchedule>(&trigger)) {
    // 120 seconds become PT2M; 30 and 90 are refused, since the interval is written in minutes.
    if (interval->seconds < 60 || interval->seconds % 60 != 0) {
      return OsScheduleError::not_expressible(fmt::format(
          "Task Scheduler repetition granularity is whole minutes; {}s is not (use the in-daemon timer for sub-minute)",
          interval->seconds));
    }
    time_trigger(out, "00:00:00", fmt::format("PT{}M", interval->seconds / 60));
    return out;
  }
  const std::string& expression = std::get<CronSchedule>(trigger).expression;
  if (auto error = parse_cron_expression(expression)) return *error;
  const std::vector<std::string> fields = split_cron_fields(expression);
  constexpr std::string_view kNames[5] = {"minute", "hour", "day-of-month", "month", "day-of-week"};
  std::optional<std::int64_t> v[5];
  for (int i = 0; i < 5; ++i) {
    auto one = single_cron_value(fields[static_cast<std::size_t>(i)], kMins[i], kMaxs[i], kNames[i]);
    if (!one) return one.error();
    v[i] = one.value();
  }
  // The names follow the field order of the loop. From here on a test such as !minute asks whether
  // the field was a star; minute 0 and Sunday, which is 0, count as given.
  const auto& [minute, hour, dom, month, dow] = v;
  if (!minute) {
    return OsScheduleError::not_expressible("a `*` minute means every minute; use Interval { seconds: 60 } instead");
  }
  if (dom && dow) {
    return OsScheduleError::not_expressible(
        "Task Scheduler can't express cron's OR of day-of-month and day-of-week; split into two schedules");
  }
  if (!hour && (dom || month || dow)) {
    return OsScheduleError::not_expressible(
        "a `*` hour with a day/month constraint isn't expressible here; pin the hour");
  }
  if (!hour) {
    // With the hour open and no day or month set, "15 * * * *" becomes a start at 00:15:00
    // repeated every hour.
    time_trigger(out, fmt::format("00:{:02}:00", *minute), "PT1H");
    return out;
  }
  if (dow && month) {
    return OsScheduleError::not_expressible("a month filter on a weekly (day-of-week) schedule isn't expressible here");
  }
  if (!dow && !dom && month) {
    return OsScheduleError::not_expressible(
        "a month filter on a daily schedule isn't expressible here; add a day-of-month");
  }
  // The minute and hour are both fixed by now. "30 9 * * 1" starts at 09:30 and goes into the
  // weekly branch with Monday.
  line(out, 4, "<CalendarTrigger>");
  line(out, 6, fmt::format("<StartBoundary>{}T{:02}:{:02}:00</StartBoundary>", kStart, *hour, *minute));
  line(out, 6, "<Enabled>true</Enabled>");
  if (dow) {
    line(out, 6, "<ScheduleByWeek>");
    line(out, 8, "<DaysOfWeek>");
    line(out, 10, fmt::format("<{}/>", kDayNames[*dow]));
    line(out, 8, "</DaysOfWeek>");
    line(out, 8, "<WeeksInterval>1</WeeksInterval>");
    line(out, 6, "</ScheduleByWeek>");
  } else if (dom) {
    line(out, 6, "<ScheduleByMonth>");
    line(out, 8, "<DaysOfMonth>");
    line(out, 10, fmt::format("<Day>{}</Day>", *dom));
    line(out, 8, "</DaysOfMonth>");
    line(out, 8, "<Months>");
    for (int m = 1; m <= 12; ++m) {
      // With a star for the month all twelve names are written, so "0 6 1 * *" runs on the first
      // day of each month.
      if (!month || *month == m) line(out, 10, fmt::format("<{}/>", kMonthNames[m - 1]));
    }
    line(out, 8, "</Months>");
    line(out, 6, "</ScheduleByMonth>");
  } else {
    line(out, 6, "<ScheduleByDay>");
    line(out, 8, "<DaysInterval>1</DaysInterval>");
    line(out, 6, "</ScheduleByDay>");
  }
  line(out, 4, "</CalendarTrigger>");
  return out;
}

}  // namespace

OsResult<std::string> render_task_scheduler_xml(const OsScheduleSpec& spec) {
  if (auto error = check_command_values(spec)) return *error;
  // Refused rather than dropped, as the program would otherwise run without settings it was meant
  // to have.
  if (!spec.env.empty()) {
    return OsScheduleError::not_expressible("a Task Scheduler task has no environment variables of its own");
  }
  OsResult<std::string> trigger = scheduler_trigger(spec.trigger);
  if (!trigger) return trigger.error();
  std::string out;
  // The declaration names UTF-16 while the text here is built from char, so it has to be converted
  // when it is written out.
  line(out, 0, R"(<?xml version="1.0" encoding="UTF-16"?>)");
  line(out, 0, R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">)");
  line(out, 2, "<RegistrationInfo>");
  line(out, 4, fmt::format("<Description>KIV task {}</Description>", xml_escape(spec.label)));
  line(out, 2, "</RegistrationInfo>");
  line(out, 2, "<Triggers>");
  out += trigger.value();
  line(out, 2, "</Triggers>");
  line(out, 2, "<Principals>");
  line(out, 4, R"(<Principal id="Author">)");
  // Uses the user's existing logon session, so no password is stored and the task runs only while
  // that user is logged on.
  line(out, 6, "<LogonType>InteractiveToken</LogonType>");
  line(out, 6, "<RunLevel>LeastPrivilege</RunLevel>");
  line(out, 4, "</Principal>");
  line(out, 2, "</Principals>");
  line(out, 2, "<Settings>");
  // A start that falls due while the previous run is still going is dropped, not queued.
  line(out, 4, "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>");
  line(out, 4, "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>");
  line(out, 4, "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>");
  // A start that was missed, for instance because the machine was off, is caught up when possible.
  line(out, 4, "<StartWhenAvailable>true</StartWhenAvailable>");
  line(out, 4, "<Enabled>true</Enabled>");
  // A limit of zero means that a long run is not ended by the scheduler.
  line(out, 4, "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>");
  line(out, 2, "</Settings>");
  // The context has to equal the id of the principal above, which gives the action its account.
  line(out, 2, R"(<Actions Context="Author">)");
  line(out, 4, "<Exec>");
  line(out, 6, fmt::format("<Command>{}</Command>", xml_escape(spec.program)));
  if (!spec.args.empty()) {
    std::string args;
    for (const std::string& arg : spec.args) {
      if (!args.empty()) args += ' ';
      args += scheduler_argument(arg);
    }
    // Escaped after joining, so the double quotes added around arguments are escaped too and come
    // back intact when the XML is read.
    line(out, 6, fmt::format("<Arguments>{}</Arguments>", xml_escape(args)));
  }
  if (spec.working_dir) line(out, 6, fmt::format("<WorkingDirectory>{}</WorkingDirectory>", xml_escape(*spec.working_dir)));
  line(out, 4, "</Exec>");
  line(out, 2, "</Actions>");
  line(out, 0, "</Task>");
  return out;
}

}  // namespace kiv::scheduler
