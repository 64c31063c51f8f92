// Five-field cron expressions: validation, field expansion, the evenly spaced expression of an
// interval, the crontab line of a schedule, and the next local time an expression matches.
//
// Grammar: numbers, `*`, lists, ranges and steps; names and the characters of other dialects
// are refused. Fields: minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of week 0-6
// (0 is Sunday). Pure functions; thread-safe (the local-time conversion reads TZ).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/scheduler/os_schedule.hpp"

namespace kiv::scheduler {

// Checks the field count and the characters only; computes no values (see `check_cron_expression`).
std::optional<OsScheduleError> parse_cron_expression(std::string_view expression);

// One field's values: none when unconstrained (the field is exactly "*"), else distinct values
// in ascending order.
struct CronField {
  bool unconstrained = false;
  std::vector<std::int64_t> values;
  bool operator==(const CronField&) const = default;
};
OsResult<CronField> parse_cron_field(std::string_view field, std::int64_t min, std::int64_t max);

// The five fields of an expression, split at white space.
std::vector<std::string> split_cron_fields(std::string_view expression);

OsResult<std::string> interval_to_cron(std::uint64_t seconds);
OsResult<std::string> render_crontab_line(const OsScheduleSpec& spec);

// A parsed expression, for finding the times it matches.
struct CronMatcher {
  std::vector<bool> minutes, hours, days, months, weekdays;
  // Classic cron: when both day fields are restricted (neither starts with "*"), a day matches
  // either; otherwise both must match.
  bool day_or = false;
};
// Validates the whole expression (characters, count, every range); the first failure is the
// NotExpressible error.
OsResult<CronMatcher> compile_cron(std::string_view expression);
// The whole check of `compile_cron` without its result: what refuses an expression before it is
// rendered into a crontab line or installed.
std::optional<OsScheduleError> check_cron_expression(std::string_view expression);
// The trigger loop's refusal of a cron schedule that does not compile: "invalid cron schedule
// {quoted}: {the compile error's text}"; none for one that compiles.
std::optional<std::string> cron_schedule_refusal(std::string_view schedule);
// The first whole minute strictly after `after` whose local time (TZ) matches; none when no
// minute within eight years does (e.g. "0 0 31 2 *").
std::optional<std::chrono::system_clock::time_point> next_cron_match(const CronMatcher& matcher,
                                                                     std::chrono::system_clock::time_point after);

}  // namespace kiv::scheduler
