// Cron expressions: validation, expansion, interval templates, crontab lines and next matches.
#include "kiv/scheduler/cron.hpp"

#include <time.h>

#include <charconv>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "kiv/base/utf8.hpp"

namespace kiv::scheduler {

namespace {

OsScheduleError inexpressible(std::string message) { return OsScheduleError::not_expressible(std::move(message)); }

// An optional sign and decimal digits fitting a signed 64-bit integer.
std::optional<std::int64_t> parse_cron_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::string buffer = negative ? "-" : "";
  buffer += digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc() || end != buffer.data() + buffer.size()) return std::nullopt;
  return value;
}

bool allowed_cron_char(char c) { return (c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/'; }

struct FieldRange {
  std::int64_t min;
  std::int64_t max;
};
constexpr FieldRange kRanges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};

}  // namespace

std::vector<std::string> split_cron_fields(std::string_view expression) {
  std::vector<std::string> fields;
  std::size_t start = 0;  // of the current field
  std::size_t i = 0;
  // A field is a run of bytes between white-space characters; ASCII bytes are taken without
  // decoding, so a long text costs little more than one pass.
  while (i < expression.size()) {
    const auto byte = static_cast<unsigned char>(expression[i]);
    std::size_t length = 1;
    bool space = false;
    if (byte < 0x80) {
      space = kiv::base::utf8::is_white_space(byte);
    } else {
      const kiv::base::utf8::Decoded d = kiv::base::utf8::decode(expression, i);
      length = d.length;
      space = d.valid && kiv::base::utf8::is_white_space(d.code_point);
    }
    if (space) {
      if (i > start) fields.emplace_back(expression.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (expression.size() > start) fields.emplace_back(expression.substr(start));
  return fields;
}

std::optional<OsScheduleError> parse_cron_expression(std::string_view expression) {
  const std::vector<std::string> fields = split_cron_fields(expression);
  if (fields.size() != 5) {
    return inexpressible(fmt::format("expected a 5-field cron expression, got {} field(s): {}", fields.size(),
                                     quoted_for_message(expression)));
  }
  for (const std::string& field : fields) {
    for (char c : field) {
      if (!allowed_cron_char(c)) {
        return inexpressible(fmt::format("cron field {} has unsupported characters", quoted_for_message(field)));
      }
    }
  }
  return std::nullopt;
}

OsResult<CronField> parse_cron_field(std::string_view field, std::int64_t min, std::int64_t max) {
  if (field == "*") return CronField{true, {}};
  std::set<std::int64_t> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string_view item =
        field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string quoted = quoted_for_message(item);
    std::string_view range = item;
    std::int64_t step = 1;
    bool has_step = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::optional<std::int64_t> parsed = parse_cron_number(item.substr(slash + 1));
      if (!parsed) return inexpressible(fmt::format("bad step in cron field {}", quoted));
      if (*parsed <= 0) return inexpressible(fmt::format("cron step must be positive: {}", quoted));
      step = *parsed;
      has_step = true;
    }
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    if (range == "*") {
      lo = min;
      hi = max;
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      const std::optional<std::int64_t> a = parse_cron_number(range.substr(0, dash));
      const std::optional<std::int64_t> b = parse_cron_number(range.substr(dash + 1));
      if (!a || !b) return inexpressible(fmt::format("bad range in cron field {}", quoted));
      lo = *a;
      hi = *b;
    } else {
      const std::optional<std::int64_t> v = parse_cron_number(range);
      if (!v) return inexpressible(fmt::format("bad value in cron field {}", quoted));
      lo = *v;
      hi = has_step ? max : *v;
    }
    if (hi < lo || hi > max || lo < min) {
      return inexpressible(fmt::format("cron field {} out of range [{},{}]", quoted, min, max));
    }
    for (std::int64_t v = lo; v <= hi; v += step) {
      values.insert(v);
      if (hi - v < step) break;  // no overflow past hi
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return CronField{false, std::vector<std::int64_t>(values.begin(), values.end())};
}

OsResult<std::string> interval_to_cron(std::uint64_t seconds) {
  if (seconds < 60 || seconds % 60 != 0) {
    return inexpressible(fmt::format(
        "cron granularity is whole minutes; {}s is not (use launchd StartInterval on macOS)", seconds));
  }
  if (seconds < 3600) {
    const std::uint64_t m = seconds / 60;
    if (60 % m == 0) return fmt::format("*/{} * * * *", m);
    return inexpressible(fmt::format(
        "{}-minute interval doesn't divide 60 evenly (1,2,3,4,5,6,10,12,15,20,30 do); spacing would be irregular", m));
  }
  if (seconds == 3600) return std::string("0 * * * *");
  if (seconds % 3600 != 0) {
    return inexpressible(fmt::format(
        "{}s isn't expressible as an evenly-spaced cron schedule; use launchd StartInterval", seconds));
  }
  const std::uint64_t h = seconds / 3600;
  if (seconds < 86400) {
    if (24 % h == 0) return fmt::format("0 */{} * * *", h);
    return inexpressible(fmt::format("{}-hour interval doesn't divide 24 evenly", h));
  }
  if (seconds == 86400) return std::string("0 0 * * *");
  return inexpressible(fmt::format("{}-hour interval doesn't divide 24 evenly", h));
}

namespace {

// What cron does to the command part of a line before /bin/sh sees it: the first bare '%' ends
// the command (what follows becomes its standard input, each further '%' a newline), and "\%"
// gives '%'. Debian's cron also turns "\\" into '\', inside single quotes too, where a cron that
// follows crontab(5)'s words keeps both. So every '%' is written "\%", and no backslash of the
// text is left standing before a backslash or a '%': an empty quoted pair goes between them
// ("\''\"), which both readings pass on as it is. A backslash of the text is inside single quotes
// (shell_quote quotes every value holding one), where the pair closes and reopens the quoted run;
// the only other backslash is that of an escaped quote ("'\''"), and a quote follows it.
std::string escape_cron_command(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (const char c : command) {
    if (c == '%' || c == '\\') {
      if (!out.empty() && out.back() == '\\') out += "''";
      if (c == '%') out += '\\';
    }
    out += c;
  }
  return out;
}

}  // namespace

OsResult<std::string> render_crontab_line(const OsScheduleSpec& spec) {
  if (auto error = check_command_values(spec)) return *error;
  std::string expression;
  if (const auto* cron = std::get_if<CronSchedule>(&spec.trigger)) {
    if (auto error = check_cron_expression(cron->expression)) return *error;
    expression = cron->expression;
  } else {
    OsResult<std::string> converted = interval_to_cron(std::get<IntervalSchedule>(spec.trigger).seconds);
    if (!converted) return converted.error();
    expression = converted.value();
  }
  // The environment as assignments before the program, which the shell exports to it alone.
  std::string command;
  for (const auto& [name, value] : spec.env) command += fmt::format("{}={} ", name, shell_quote(value));
  command += shell_quote(spec.program);
  for (const std::string& arg : spec.args) {
    command += ' ';
    command += shell_quote(arg);
  }
  // The directory is cd's operand and never an option ("--"). A relative one is written "./dir",
  // so that it is read from where cron starts the command (the home directory): cd takes a bare
  // "-" for the previous directory, and searches CDPATH for a bare name.
  if (spec.working_dir) {
    const std::string& dir = *spec.working_dir;
    command = fmt::format("cd -- {} && {}", shell_quote(dir.starts_with('/') ? dir : "./" + dir), command);
  }
  if (spec.log_path) command = fmt::format("{} >> {} 2>&1", command, shell_quote(*spec.log_path));
  return fmt::format("{} {}", expression, escape_cron_command(fmt::format("{} # {}", command, spec.label)));
}

OsResult<CronMatcher> compile_cron(std::string_view expression) {
  if (auto error = parse_cron_expression(expression)) return *error;
  const std::vector<std::string> fields = split_cron_fields(expression);
  CronMatcher matcher;
  std::vector<bool>* sets[5] = {&matcher.minutes, &matcher.hours, &matcher.days, &matcher.months, &matcher.weekdays};
  for (int i = 0; i < 5; ++i) {
    OsResult<CronField> field = parse_cron_field(fields[i], kRanges[i].min, kRanges[i].max);
    if (!field) return field.error();
    const CronField& parsed = field.value();
    sets[i]->assign(static_cast<std::size_t>(kRanges[i].max + 1), parsed.unconstrained);
    for (std::int64_t v : parsed.values) (*sets[i])[static_cast<std::size_t>(v)] = true;
  }
  matcher.day_or = fields[2].front() != '*' && fields[4].front() != '*';
  return matcher;
}

std::optional<OsScheduleError> check_cron_expression(std::string_view expression) {
  OsResult<CronMatcher> compiled = compile_cron(expression);
  if (!compiled) return std::move(compiled).error();
  return std::nullopt;
}

std::optional<std::string> cron_schedule_refusal(std::string_view schedule) {
  const std::optional<OsScheduleError> error = check_cron_expression(schedule);
  if (!error) return std::nullopt;
  return fmt::format("invalid cron schedule {}: {}", quoted_for_message(schedule), error->text());
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m != 2) return kDays[m - 1];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return leap ? 29 : 28;
}

// A calendar date with its day number; steps keep all three in agreement.
struct CivilDay {
  std::int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  std::int64_t number;

  int weekday() const {  // 0 is Sunday; 1970-01-01 was a Thursday
    const std::int64_t w = (number + 4) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
  }
  void next_day() {
    ++number;
    if (++day > days_in_month(year, month)) next_month();
  }
  void next_month() {  // to the first day of the next month
    number += days_in_month(year, month) - day + 1;
    day = 1;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
};

bool same_date(const CivilDay& day, const std::tm& tm) {
  return day.year == tm.tm_year + std::int64_t{1900} && day.month == tm.tm_mon + 1 && day.day == tm.tm_mday;
}

CivilDay civil_of(const std::tm& tm) {
  const std::int64_t year = tm.tm_year + std::int64_t{1900};
  return CivilDay{year, tm.tm_mon + 1, tm.tm_mday, days_from_civil(year, tm.tm_mon + 1, tm.tm_mday)};
}

}  // namespace

// The days are walked on the calendar, a whole month at a time where the month is not allowed;
// local time is asked only for a day that matches (its first minute, then the candidate minute).
// A day whose midnight the clock skips starts where the conversion puts it; a day the zone
// skipped entirely has no minutes.
std::optional<std::chrono::system_clock::time_point> next_cron_match(const CronMatcher& m,
                                                                     std::chrono::system_clock::time_point after) {
  using namespace std::chrono;
  // Start at the next whole minute.
  const auto start_minute = floor<minutes>(after) + minutes(1);
  std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(start_minute));
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  const auto day_matches = [&](int mday, int wday) {
    const bool dom = m.days[static_cast<std::size_t>(mday)];
    const bool dow = m.weekdays[static_cast<std::size_t>(wday)];
    return m.day_or ? (dom || dow) : (dom && dow);
  };
  constexpr int kMaxDays = 366 * 8 + 2;
  CivilDay day = civil_of(local);
  const std::int64_t last_day = day.number + kMaxDays;
  bool at_start = true;  // `local` is the starting minute, not a midnight
  while (day.number <= last_day) {
    if (!m.months[static_cast<std::size_t>(day.month)]) {
      day.next_month();
      at_start = false;
      continue;
    }
    if (!day_matches(day.day, day.weekday())) {
      day.next_day();
      at_start = false;
      continue;
    }
    if (!at_start) {
      // This day at 00:00 local time.
      std::tm midnight{};
      midnight.tm_year = static_cast<int>(day.year - 1900);
      midnight.tm_mon = day.month - 1;
      midnight.tm_mday = day.day;
      midnight.tm_isdst = -1;
      std::time_t when = std::mktime(&midnight);
      if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &local) == nullptr) return std::nullopt;
      if (!same_date(day, local)) {
        // The zone skipped the day. The conversion puts its midnight on the day after (then the
        // search goes on from there) or, depending on the zone offset it tried first, on the
        // day before; the day has no minutes either way.
        const CivilDay landed = civil_of(local);
        if (landed.number > day.number) {
          day = landed;
          at_start = true;
        } else {
          day.next_day();
        }
        continue;
      }
    }
    at_start = false;
    for (int hour = local.tm_hour; hour < 24; ++hour) {
      if (!m.hours[static_cast<std::size_t>(hour)]) continue;
      const int first_minute = hour == local.tm_hour ? local.tm_min : 0;
      for (int minute = first_minute; minute < 60; ++minute) {
        if (!m.minutes[static_cast<std::size_t>(minute)]) continue;
        std::tm candidate = local;
        candidate.tm_hour = hour;
        candidate.tm_min = minute;
        candidate.tm_sec = 0;
        candidate.tm_isdst = -1;
        const std::time_t when = std::mktime(&candidate);
        if (when == static_cast<std::time_t>(-1)) continue;
        const auto point = system_clock::from_time_t(when);
        // A local time that does not exist (skipped by a clock change) normalises elsewhere;
        // take it only when it still lies ahead and keeps the wanted minute.
        if (point >= start_minute && candidate.tm_min == minute) return point;
      }
    }
    day.next_day();
  }
  return std::nullopt;
}

}  // namespace kiv::scheduler
