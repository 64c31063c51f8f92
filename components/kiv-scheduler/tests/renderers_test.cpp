// The launchd property list and the Task Scheduler document, byte for byte, and both accepted
// by xmllint as well-formed XML.
#include <gtest/gtest.h>

#include "kiv/base/process.hpp"
#include "kiv/base/program.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/scheduler/os_schedule.hpp"

namespace kiv::scheduler {
namespace renderers_test {

constexpr const char* kLabel = "dev.kiv.desktop.task.t1";

OsScheduleSpec spec_of(OsScheduleTrigger trigger, std::vector<std::string> args = {"run"}) {
  return OsScheduleSpec{kLabel, "/usr/bin/kiv", std::move(args), std::nullopt, std::nullopt, std::move(trigger)};
}

std::string text_or_error(const OsResult<std::string>& result) {
  if (!result) return "ERR " + result.error().text();
  return result.value();
}

// xmllint's verdict on a document (its declaration line dropped when it names another encoding
// than the bytes have).
void expect_well_formed(std::string document) {
  const auto xmllint = base::find_program("xmllint");
  if (!xmllint) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
  if (document.find("encoding=\"UTF-16\"") != std::string::npos) document.erase(0, document.find('\n') + 1);
  base::ProcessSpec spec;
  spec.program = xmllint->string();
  spec.args = {"--noout", "--nonet", "-"};
  spec.stdin_data = document;
  const base::ProcessResult result = base::run_process(spec);
  EXPECT_TRUE(result.success()) << result.stderr_data << document;
}

constexpr const char* kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "  <key>Label</key>\n"
    "  <string>dev.kiv.desktop.task.t1</string>\n"
    "  <key>ProgramArguments</key>\n"
    "  <array>\n"
    "    <string>/usr/bin/kiv</string>\n"
    "    <string>run</string>\n"
    "  </array>\n";
constexpr const char* kPlistTail =
    "  <key>RunAtLoad</key>\n"
    "  <false/>\n"
    "</dict>\n"
    "</plist>\n";

std::string dict(std::initializer_list<std::pair<const char*, int>> pairs) {
  std::string out = "  <dict>\n";
  for (const auto& [key, value] : pairs) {
    out += std::string("    <key>") + key + "</key>\n    <integer>" + std::to_string(value) + "</integer>\n";
  }
  return out + "  </dict>\n";
}

TEST(LaunchdPlist, Documents) {
  const std::string weekdays = "  <array>\n" + dict({{"Minute", 0}, {"Hour", 9}, {"Weekday", 1}}) +
                               dict({{"Minute", 0}, {"Hour", 9}, {"Weekday", 2}}) +
                               dict({{"Minute", 0}, {"Hour", 9}, {"Weekday", 3}}) +
                               dict({{"Minute", 0}, {"Hour", 9}, {"Weekday", 4}}) +
                               dict({{"Minute", 0}, {"Hour", 9}, {"Weekday", 5}}) + "  </array>\n";
  const std::string calendar = "  <key>StartCalendarInterval</key>\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 9 * * 1-5", calendar + weekdays},
      {"0 * * * *", calendar + dict({{"Minute", 0}})},
      {"* 9 * * *", calendar + dict({{"Hour", 9}})},
      {"0 9 1,15 * *", calendar + "  <array>\n" + dict({{"Minute", 0}, {"Hour", 9}, {"Day", 1}}) +
                           dict({{"Minute", 0}, {"Hour", 9}, {"Day", 15}}) + "  </array>\n"},
  };
  for (const auto& [expression, middle] : cases) {
    SCOPED_TRACE(expression);
    const std::string document = text_or_error(render_launchd_plist(spec_of(CronSchedule{expression})));
    EXPECT_EQ(document, kPlistHead + middle + kPlistTail);
    expect_well_formed(document);
  }
  // An interval is written as it is, also below a minute.
  EXPECT_EQ(text_or_error(render_launchd_plist(spec_of(IntervalSchedule{30}))),
            std::string(kPlistHead) + "  <key>StartInterval</key>\n  <integer>30</integer>\n" + kPlistTail);

  OsScheduleSpec full = spec_of(IntervalSchedule{60}, {"a & b", "<c>"});
  full.label = "dev.kiv.desktop.task.x&y";
  full.working_dir = "/w";
  full.log_path = "/l.log";
  full.env = {{"PCT", "50%<off>"}, {"EMPTY", ""}};
  const std::string document = text_or_error(render_launchd_plist(full));
  EXPECT_NE(document.find("<string>dev.kiv.desktop.task.x&amp;y</string>"), std::string::npos);
  EXPECT_NE(document.find("    <string>a &amp; b</string>\n    <string>&lt;c&gt;</string>\n"), std::string::npos);
  EXPECT_NE(document.find("  <key>WorkingDirectory</key>\n  <string>/w</string>\n  <key>EnvironmentVariables</key>\n"
                          "  <dict>\n    <key>EMPTY</key>\n    <string></string>\n    <key>PCT</key>\n"
                          "    <string>50%&lt;off&gt;</string>\n  </dict>\n  <key>StandardOutPath</key>\n"
                          "  <string>/l.log</string>\n  <key>StandardErrorPath</key>\n  <string>/l.log</string>\n"),
            std::string::npos);
  expect_well_formed(document);
}

TEST(LaunchdPlist, Refusals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 9 1 * 1",
       "launchd can't express cron's OR of day-of-month and day-of-week; install on Linux/cron or split into two "
       "schedules"},
      {"* * * * *", "an all-`*` cron has no calendar constraint; use Interval { seconds: 60 }"},
      {"*/5 9-17 * * 1-5",
       "schedule expands to 540 launchd calendar entries (>366); use Interval, or a coarser cadence"},
      {"61 * * * *", "cron field \"61\" out of range [0,59]"},
  };
  for (const auto& [expression, message] : cases) {
    EXPECT_EQ(text_or_error(render_launchd_plist(spec_of(CronSchedule{expression}))),
              "ERR schedule not expressible: " + message)
        << expression;
  }
  // 366 is no product of field sizes; 360 entries pass, 372 do not.
  EXPECT_FALSE(text_or_error(render_launchd_plist(spec_of(CronSchedule{"0 0-11 1-30 * *"}))).starts_with("ERR"));
  EXPECT_TRUE(text_or_error(render_launchd_plist(spec_of(CronSchedule{"0 0-11 1-31 * *"}))).ends_with(
      "schedule expands to 372 launchd calendar entries (>366); use Interval, or a coarser cadence"));
}

const char* kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Description>KIV task dev.kiv.desktop.task.t1</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n";
const char* kXmlMiddle =
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <LogonType>InteractiveToken</LogonType>\n"
    "      <RunLevel>LeastPrivilege</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <Enabled>true</Enabled>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>/usr/bin/kiv</Command>\n";
const char* kXmlTail =
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

std::string time_trigger(const std::string& start, const std::string& interval) {
  return "    <TimeTrigger>\n      <StartBoundary>2000-01-01T" + start +
         "</StartBoundary>\n      <Enabled>true</Enabled>\n      <Repetition>\n        <Interval>" + interval +
         "</Interval>\n        <StopAtDurationEnd>false</StopAtDurationEnd>\n      </Repetition>\n    </TimeTrigger>\n";
}

std::string calendar(const std::string& start, const std::string& block) {
  return "    <CalendarTrigger>\n      <StartBoundary>2000-01-01T" + start +
         "</StartBoundary>\n      <Enabled>true</Enabled>\n" + block + "    </CalendarTrigger>\n";
}

std::string monthly(const std::string& day, std::initializer_list<const char*> months) {
  std::string block = "      <ScheduleByMonth>\n        <DaysOfMonth>\n          <Day>" + day +
                      "</Day>\n        </DaysOfMonth>\n        <Months>\n";
  for (const char* month : months) block += std::string("          <") + month + "/>\n";
  return block + "        </Months>\n      </ScheduleByMonth>\n";
}

TEST(TaskSchedulerXml, Triggers) {
  const std::string daily = "      <ScheduleByDay>\n        <DaysInterval>1</DaysInterval>\n      </ScheduleByDay>\n";
  const auto weekly = [](const char* day) {
    return std::string("      <ScheduleByWeek>\n        <DaysOfWeek>\n          <") + day +
           "/>\n        </DaysOfWeek>\n        <WeeksInterval>1</WeeksInterval>\n      </ScheduleByWeek>\n";
  };
  const std::vector<std::pair<OsScheduleTrigger, std::string>> cases = {
      {IntervalSchedule{300}, time_trigger("00:00:00", "PT5M")},
      {IntervalSchedule{86400}, time_trigger("00:00:00", "PT1440M")},
      {CronSchedule{"30 * * * *"}, time_trigger("00:30:00", "PT1H")},
      {CronSchedule{"0 9 * * *"}, calendar("09:00:00", daily)},
      {CronSchedule{"15 18 * * 5"}, calendar("18:15:00", weekly("Friday"))},
      {CronSchedule{"0 0 * * 0"}, calendar("00:00:00", weekly("Sunday"))},
      {CronSchedule{"0 6 1 * *"},
       calendar("06:00:00", monthly("1", {"January", "February", "March", "April", "May", "June", "July", "August",
                                          "September", "October", "November", "December"}))},
      {CronSchedule{"0 6 1 3 *"}, calendar("06:00:00", monthly("1", {"March"}))},
  };
  for (const auto& [trigger, middle] : cases) {
    const std::string document = text_or_error(render_task_scheduler_xml(spec_of(trigger)));
    EXPECT_EQ(document, std::string(kXmlHead) + middle + kXmlMiddle + "      <Arguments>run</Arguments>\n" + kXmlTail);
    expect_well_formed(document);
  }
}

TEST(TaskSchedulerXml, ArgumentsAndOptionalLines) {
  OsScheduleSpec spec = spec_of(IntervalSchedule{60}, {"a", "b c", "say \"hi\""});
  spec.working_dir = "/w<";
  spec.label = "dev.kiv.desktop.task.<t>";
  const std::string document = text_or_error(render_task_scheduler_xml(spec));
  EXPECT_NE(document.find("<Description>KIV task dev.kiv.desktop.task.&lt;t&gt;</Description>"), std::string::npos);
  EXPECT_NE(document.find("      <Arguments>a &quot;b c&quot; &quot;say &quot;&quot;hi&quot;&quot;&quot;</Arguments>\n"
                          "      <WorkingDirectory>/w&lt;</WorkingDirectory>\n"),
            std::string::npos)
      << document;
  expect_well_formed(document);
  const std::string bare = text_or_error(render_task_scheduler_xml(spec_of(IntervalSchedule{60}, {})));
  EXPECT_EQ(bare.find("<Arguments>"), std::string::npos);
  EXPECT_EQ(bare.find("<WorkingDirectory>"), std::string::npos);
}

TEST(TaskSchedulerXml, Refusals) {
  const std::string prefix = "ERR schedule not expressible: ";
  const std::vector<std::pair<OsScheduleTrigger, std::string>> cases = {
      {IntervalSchedule{90},
       "Task Scheduler repetition granularity is whole minutes; 90s is not (use the in-daemon timer for sub-minute)"},
      {CronSchedule{"0 0 * * 7"}, "cron field \"7\" out of range [0,6]"},
      {CronSchedule{"0 9 * * 1-5"},
       "Task Scheduler can't express a multi-valued day-of-week field (\"1-5\") in one trigger; use the in-daemon "
       "timer or split the schedule"},
      {CronSchedule{"0,30 9 * * *"},
       "Task Scheduler can't express a multi-valued minute field (\"0,30\") in one trigger; use the in-daemon timer or "
       "split the schedule"},
      {CronSchedule{"* 9 * * *"}, "a `*` minute means every minute; use Interval { seconds: 60 } instead"},
      {CronSchedule{"0 * * * 1"}, "a `*` hour with a day/month constraint isn't expressible here; pin the hour"},
      {CronSchedule{"0 9 1 * 1"},
       "Task Scheduler can't express cron's OR of day-of-month and day-of-week; split into two schedules"},
      {CronSchedule{"0 9 * 6 1"}, "a month filter on a weekly (day-of-week) schedule isn't expressible here"},
      {CronSchedule{"0 9 * 6 *"}, "a month filter on a daily schedule isn't expressible here; add a day-of-month"},
  };
  for (const auto& [trigger, message] : cases) {
    EXPECT_EQ(text_or_error(render_task_scheduler_xml(spec_of(trigger))), prefix + message);
  }
  // The document has no place for an environment: refused rather than dropped.
  OsScheduleSpec with_env = spec_of(IntervalSchedule{60});
  with_env.env = {{"PCT", "50%off"}};
  EXPECT_EQ(text_or_error(render_task_scheduler_xml(with_env)),
            prefix + "a Task Scheduler task has no environment variables of its own");
}

}  // namespace
}  // namespace kiv::scheduler
