/*
 * Checks the cron text handling with tables of input and expected text: splitting an expression
 * into fields, expanding one field to its values, turning an interval of seconds into an
 * expression, rendering a whole crontab line and searching for the next matching instant. Several
 * tests fold a result into one string, value or error, so that accepted and refused input can
 * share a table and the error wording is compared too. The next-match cases depend on the process
 * time zone: they set TZ and call tzset before compiling and searching, and tzset runs again after
 * the loop.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "kiv/json/timestamp.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/testing/env.hpp"

namespace kiv::scheduler {
namespace cron_test {

using kiv::testing::ScopedEnv;

std::string error_text(const OsScheduleError& error) { return error.text(); }

// Folds a result into one comparable string: the value itself, or the error's text behind "ERR ".
// The value has to convert to std::string, so a result holding a CronField cannot be passed here
// directly.
template <class T>
std::string text_or_error(const OsResult<T>& result) {
  if (!result) return "ERR " + error_text(result.error());
  return result.value();
}

// An empty message means the expression is accepted. Fields are split on Unicode spaces too:
// U+3000 and U+00A0 separate fields as a blank does, while blanks at the ends add none, so "   "
// counts as 0 fields.
TEST(CronExpression, CountAndCharacters) {
  // The byte 0xFF is not valid UTF-8 and is named as an escaped U+FFFD, so the message stays
  // readable. Month and weekday names, "?", "L", "#" and a plus sign are refused by their
  // characters alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 * * * *", ""},
      {" \t0\u3000*  * * *\n", ""},
      {"0\u00a0* * * *", ""},
      {"0 9 * * \xff", "cron field \"\\u{fffd}\" has unsupported characters"},
      {"61 * * * *", ""},  // ranges are not checked here
      {"", "expected a 5-field cron expression, got 0 field(s): \"\""},
      {"   ", "expected a 5-field cron expression, got 0 field(s): \"   \""},
      {"0 0 * * * *", "expected a 5-field cron expression, got 6 field(s): \"0 0 * * * *\""},
      {"0 9 * *", "expected a 5-field cron expression, got 4 field(s): \"0 9 * *\""},
      {"0 9 * * MON", "cron field \"MON\" has unsupported characters"},
      {"0 9 * JAN *", "cron field \"JAN\" has unsupported characters"},
      {"0 9 ? * *", "cron field \"?\" has unsupported characters"},
      {"0 9 L * *", "cron field \"L\" has unsupported characters"},
      {"0 9 * * 1#2", "cron field \"1#2\" has unsupported characters"},
      {"+5 9 * * *", "cron field \"+5\" has unsupported characters"},
  };
  for (const auto& [expression, message] : cases) {
    const auto error = parse_cron_expression(expression);
    EXPECT_EQ(error ? error->text() : "", message.empty() ? "" : "schedule not expressible: " + message) << expression;
  }
}

// The bounds are inclusive and a step runs from its start up to the maximum: "5/20" in [0,59]
// gives 5, 25 and 45, since 65 is past the end. A value named twice appears once, so "1-5,3" is
// still 1 to 5.
TEST(CronField, Expansion) {
  using Values = std::vector<std::int64_t>;
  struct Case {
    std::string field;
    std::int64_t min, max;
    std::variant<Values, std::string> expected;  // values, "*" for unconstrained, or the message
  };
  // A comma with nothing after it leaves an empty item, which is refused rather than ignored.
  // "1--5" is reported as out of range, like the backwards "10-5", and not as a malformed range.
  const std::vector<Case> cases = {
      {"*", 0, 59, std::string("*")},
      {"*/15", 0, 59, Values{0, 15, 30, 45}},
      {"5/20", 0, 59, Values{5, 25, 45}},
      {"1-5,3", 0, 59, Values{1, 2, 3, 4, 5}},
      {"0-59", 0, 59, std::string("60 values")},
      {"*,5", 0, 59, std::string("60 values")},
      {"10-5", 0, 59, std::string("cron field \"10-5\" out of range [0,59]")},
      {"*/0", 0, 59, std::string("cron step must be positive: \"*/0\"")},
      {"1,", 0, 59, std::string("bad value in cron field \"\"")},
      {"5-", 0, 59, std::string("bad range in cron field \"5-\"")},
      {"*/x", 0, 59, std::string("bad step in cron field \"*/x\"")},
      {"7", 0, 6, std::string("cron field \"7\" out of range [0,6]")},
      {"1--5", 0, 59, std::string("cron field \"1--5\" out of range [0,59]")},
      {"0-59/30", 0, 59, Values{0, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const OsResult<CronField> got = parse_cron_field(c.field, c.min, c.max);
    if (const auto* values = std::get_if<Values>(&c.expected)) {
      // The error is wrapped again in a string result to suit text_or_error. The streamed part is
      // evaluated only when the assertion fails, so error() is not called on a success.
      ASSERT_TRUE(got.has_value()) << text_or_error(OsResult<std::string>(got.error()));
      EXPECT_EQ(got.value(), (CronField{false, *values}));
      continue;
    }
    // The string is one of two markers, or else the error message without its common prefix.
    const std::string& expected = std::get<std::string>(c.expected);
    if (expected == "*") {
      EXPECT_EQ(got.value(), (CronField{true, {}}));
    } else if (expected == "60 values") {
      EXPECT_FALSE(got.value().unconstrained);
      EXPECT_EQ(got.value().values.size(), 60u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "schedule not expressible: " + expected);
    }
  }
}

// An interval passes only if cron can space it evenly: whole minutes that divide 60, or whole
// hours that divide 24. 2700 s is 45 minutes, which would run at :00 and :45 and then after only
// 15 minutes, so it is refused. 86400 s is 24 hours and becomes the daily "0 0 * * *", but 48
// hours does not divide 24.
TEST(CronInterval, Templates) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "ERR cron granularity is whole minutes; 0s is not (use launchd StartInterval on macOS)"},
      {30, "ERR cron granularity is whole minutes; 30s is not (use launchd StartInterval on macOS)"},
      {90, "ERR cron granularity is whole minutes; 90s is not (use launchd StartInterval on macOS)"},
      {60, "*/1 * * * *"},
      {300, "*/5 * * * *"},
      {2700,
       "ERR 45-minute interval doesn't divide 60 evenly (1,2,3,4,5,6,10,12,15,20,30 do); spacing would be irregular"},
      {3600, "0 * * * *"},
      {3660, "ERR 3660s isn't expressible as an evenly-spaced cron schedule; use launchd StartInterval"},
      {7200, "0 */2 * * *"},
      {18000, "ERR 5-hour interval doesn't divide 24 evenly"},
      {43200, "0 */12 * * *"},
      {86400, "0 0 * * *"},
      {90000, "ERR 25-hour interval doesn't divide 24 evenly"},
      {172800, "ERR 48-hour interval doesn't divide 24 evenly"},
  };
  for (const auto& [seconds, expected] : cases) {
    std::string got = text_or_error(interval_to_cron(seconds));
    // The common prefix is cut by its length, so that the table holds only what differs; its
    // wording is compared in the crontab line table below.
    if (got.starts_with("ERR ")) got = "ERR " + got.substr(std::string("ERR schedule not expressible: ").size());
    EXPECT_EQ(got, expected) << seconds;
  }
}

// The members are given by position, so their order has to match OsScheduleSpec. Both optional
// members start empty and env is not given; a test sets working_dir, log_path or env where it
// needs them.
OsScheduleSpec spec_of(OsScheduleTrigger trigger, std::vector<std::string> args = {}) {
  return OsScheduleSpec{"dev.kiv.desktop.task.t1", "/usr/bin/env", std::move(args), std::nullopt, std::nullopt,
                        std::move(trigger)};
}

TEST(CrontabLine, Rendering) {
  OsScheduleSpec spec = spec_of(IntervalSchedule{900}, {"python3", "run task.py"});
  EXPECT_EQ(text_or_error(render_crontab_line(spec)),
            "*/15 * * * * /usr/bin/env python3 'run task.py' # dev.kiv.desktop.task.t1");
  // The "&&" keeps the program from running when the cd fails. A single quote cannot stand inside
  // single quotes, so the quoted text is closed, an escaped quote is added and the quoting starts
  // again.
  spec.working_dir = "/my dir";
  spec.log_path = "/tmp/it's.log";
  spec.trigger = CronSchedule{"0  9 * * 1-5"};  // verbatim, not normalised
  EXPECT_EQ(text_or_error(render_crontab_line(spec)),
            "0  9 * * 1-5 cd -- '/my dir' && /usr/bin/env python3 'run task.py' >> '/tmp/it'\\''s.log' 2>&1 # "
            "dev.kiv.desktop.task.t1");
  // A relative directory is read from where cron starts (the run of such lines is in backend_test).
  spec.working_dir = "-P";
  spec.log_path.reset();
  // The "--" ends the options of cd, and "./" makes the name a plain path; a shell does not search
  // CDPATH for a path that begins with "./".
  EXPECT_EQ(text_or_error(render_crontab_line(spec)),
            "0  9 * * 1-5 cd -- ./-P && /usr/bin/env python3 'run task.py' # dev.kiv.desktop.task.t1");
  // A label with spaces and "#" stays as it is in the comment.
  OsScheduleSpec labelled = spec_of(CronSchedule{"59 * * * *"});
  labelled.label = "dev.kiv.desktop.task.a b#c";
  EXPECT_EQ(text_or_error(render_crontab_line(labelled)), "59 * * * * /usr/bin/env # dev.kiv.desktop.task.a b#c");
  // Every '%' of the command part is written "\%" (cron's rule; the run of such a line is in
  // backend_test); one after a backslash of the value gets an empty quoted pair before it.
  OsScheduleSpec percent = spec_of(CronSchedule{"0 3 * * *"}, {"+%Y-%m-%d", "a\\%b", "it's 100%"});
  percent.log_path = "/tmp/run%d.log";
  // The label is only a shell comment, yet its '%' is escaped too: cron handles '%' before any
  // shell sees the line.
  percent.label = "dev.kiv.desktop.task.100%";
  EXPECT_EQ(text_or_error(render_crontab_line(percent)),
            "0 3 * * * /usr/bin/env '+\\%Y-\\%m-\\%d' 'a\\''\\%b' 'it'\\''s 100\\%' >> '/tmp/run\\%d.log' 2>&1 # "
            "dev.kiv.desktop.task.100\\%");
  // No backslash of a value stands before another or before a '%' (Debian's cron reads "\\" as
  // one backslash): an empty quoted pair goes between them. The environment is assignments before
  // the program, after the cd.
  OsScheduleSpec slashes = spec_of(CronSchedule{"0 3 * * *"}, {"a\\\\b", "\\\\%", "end\\"});
  slashes.working_dir = "/srv/w";
  // The assignments come out in byte order of their names (A_1, PCT, _b), not in the order given
  // here. An empty value is written as '' and still sets the variable.
  slashes.env = {{"PCT", "50%off"}, {"A_1", ""}, {"_b", "x\\y"}};
  EXPECT_EQ(text_or_error(render_crontab_line(slashes)),
            "0 3 * * * cd -- /srv/w && A_1='' PCT='50\\%off' _b='x\\y' /usr/bin/env 'a\\''\\b' '\\''\\''\\%' 'end\\' "
            "# dev.kiv.desktop.task.t1");

  // Messages from the interval conversion and the expression parser come through unchanged, so the
  // user reads the same reason wherever the schedule is refused.
  std::vector<std::pair<OsScheduleSpec, std::string>> refused = {
      {spec_of(IntervalSchedule{90}), "schedule not expressible: cron granularity is whole minutes; 90s is not (use "
                                      "launchd StartInterval on macOS)"},
      {spec_of(CronSchedule{"0 9 * *"}),
       "schedule not expressible: expected a 5-field cron expression, got 4 field(s): \"0 9 * *\""},
      // Every field is checked as the trigger loop checks it.
      {spec_of(CronSchedule{"61 * * * *"}), "schedule not expressible: cron field \"61\" out of range [0,59]"},
      {spec_of(CronSchedule{"*/0 * * * *"}), "schedule not expressible: cron step must be positive: \"*/0\""},
      {spec_of(CronSchedule{"0 5-1 * * *"}), "schedule not expressible: cron field \"5-1\" out of range [0,23]"},
      {spec_of(CronSchedule{"0 0 * * 8"}), "schedule not expressible: cron field \"8\" out of range [0,6]"},
      {spec_of(IntervalSchedule{60}, {""}), "invalid command value: arg is empty"},
      {spec_of(IntervalSchedule{60}, {"a\nb"}), "invalid command value: arg contains a control character (U+000A)"},
      {[] {
         // A crontab is read line by line: a newline in the label would end the comment, and the
         // rest would be read as an entry of its own. Quoting cannot prevent that, so control
         // characters are refused.
         OsScheduleSpec s = spec_of(IntervalSchedule{60});
         s.label += "\n* * * * * evil";
         return s;
       }(),
       "invalid command value: label contains a control character (U+000A)"},
      {[] {
         OsScheduleSpec s = spec_of(IntervalSchedule{60});
         s.working_dir = "a\tb";
         return s;
       }(),
       "invalid command value: working_dir contains a control character (U+0009)"},
  };
  // A name cannot be quoted like a value: the shell takes "A-B=x" not as an assignment but as the
  // command to run. So names are checked instead.
  const std::vector<std::pair<std::string, std::string>> bad_env = {
      {"1A", "invalid command value: env name \"1A\" is not a variable name (letters, digits and '_', not starting "
             "with a digit)"},
      {"A-B", "invalid command value: env name \"A-B\" is not a variable name (letters, digits and '_', not "
              "starting with a digit)"},
      {"", "invalid command value: env name \"\" is not a variable name (letters, digits and '_', not starting "
           "with a digit)"},
      {"A B", "invalid command value: env name \"A B\" is not a variable name (letters, digits and '_', not "
              "starting with a digit)"},
  };
  for (const auto& [name, message] : bad_env) {
    OsScheduleSpec s = spec_of(IntervalSchedule{60});
    // One bad name beside a valid one refuses the whole line.
    s.env = {{"OK", "1"}, {name, "x"}};
    refused.emplace_back(std::move(s), message);
  }
  OsScheduleSpec newline = spec_of(IntervalSchedule{60});
  newline.env = {{"A", "1\n* * * * * evil"}};
  refused.emplace_back(newline, "invalid command value: env value of A contains a control character (U+000A)");
  for (const auto& [bad, message] : refused) {
    EXPECT_EQ(text_or_error(render_crontab_line(bad)), "ERR " + message);
  }
}

// The empty string has to become '' or the argument would vanish from the command. A value with a
// space, "$", "*" or a non-ASCII letter is quoted whole, not character by character.
TEST(ShellQuote, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/env", "/usr/bin/env"}, {"a=b:c", "a=b:c"},   {"", "''"},        {"a b", "'a b'"},
      {"$HOME", "'$HOME'"},             {"*", "'*'"},         {"é", "'é'"},      {"it's", "'it'\\''s'"},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(shell_quote(value), quoted) << value;
  // Text that is already escaped is escaped once more ("&amp;" becomes "&amp;amp;"), so xml_escape
  // has to be applied exactly once, to raw text.
  EXPECT_EQ(xml_escape("a & b < c > \"d\" 'e' &amp;"), "a &amp; b &lt; c &gt; &quot;d&quot; &apos;e&apos; &amp;amp;");
}

// Instants go in and come out as UTC, while the fields are matched in the zone of TZ. In New York,
// 12:00 UTC on 4 March is 07:00, past 02:30, so the match is the next day at 02:30, which is 07:30
// UTC.
TEST(CronNextMatch, LocalTimeAndClassicDayRule) {
  struct Case {
    const char* tz;
    const char* expression;
    const char* after;     // UTC
    const char* expected;  // UTC, or "" for none
  };
  const std::vector<Case> cases = {
      {"UTC", "0 * * * *", "2025-03-04T05:06:07Z", "2025-03-04T06:00:00Z"},
      {"UTC", "* * * * *", "2025-03-04T05:06:00Z", "2025-03-04T05:07:00Z"},  // strictly after
      // Weekly: Monday 09:00; 2025-03-04 is a Tuesday.
      {"UTC", "0 9 * * 1", "2025-03-04T05:06:07Z", "2025-03-10T09:00:00Z"},
      // Local time: 09:00 in Berlin (UTC+1 in March) is 08:00 UTC.
      {"Europe/Berlin", "0 9 * * *", "2025-03-04T05:06:07Z", "2025-03-04T08:00:00Z"},
      {"America/New_York", "30 2 * * *", "2025-03-04T12:00:00Z", "2025-03-05T07:30:00Z"},
      // Both day fields restricted: either matches (the 10th, or a Friday: the 7th comes first).
      {"UTC", "0 0 10 * 5", "2025-03-04T05:06:07Z", "2025-03-07T00:00:00Z"},
      {"UTC", "0 0 13 * *", "2025-03-14T00:00:00Z", "2025-04-13T00:00:00Z"},
      // A day field starting with "*" counts as unrestricted: both must match (1, 14 or 27, and
      // a Friday; the 4th of March 2025 is a Tuesday, the 14th a Friday).
      {"UTC", "0 0 */13 * 5", "2025-03-04T05:06:07Z", "2025-03-14T00:00:00Z"},
      {"UTC", "0 0 */13 * 5", "2025-03-14T00:00:00Z", "2025-06-27T00:00:00Z"},
      {"UTC", "0 0 29 2 *", "2025-03-04T05:06:07Z", "2028-02-29T00:00:00Z"},
      {"UTC", "0 0 31 2 *", "2025-03-04T05:06:07Z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.expression);
    // localtime_r need not read TZ again by itself, so tzset has to follow the change and come
    // before the search.
    ScopedEnv env("TZ", std::string(c.tz));
    ::tzset();
    const OsResult<CronMatcher> matcher = compile_cron(c.expression);
    ASSERT_TRUE(matcher.has_value());
    const auto next = next_cron_match(matcher.value(), json::parse_rfc3339(c.after));
    // The 31st of February never comes: the search has to end with no result instead of going on
    // for ever.
    if (*c.expected == '\0') {
      EXPECT_FALSE(next);
    } else {
      ASSERT_TRUE(next);
      EXPECT_EQ(json::format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*next)), c.expected);
    }
  }
  ::tzset();
  // Compiling checks every range, before any time is looked at.
  for (const char* bad : {"61 * * * *", "0 9 * * 7", "0 0 0 * *", "x * * * *"}) {
    // Lower bounds count as well: days of the month start at 1, so 0 is refused. Weekdays run from
    // 0 to 6, and 7 is not taken as a second Sunday.
    EXPECT_FALSE(compile_cron(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kiv::scheduler
