#include <gtest/gtest.h>

#include "kiv/scheduler/os_schedule.hpp"

namespace kiv::scheduler {
namespace os_schedule_test {

Task task_with(TaskTrigger trigger, std::string schedule) {
  Task task = with_trigger(new_task("n", "p"), trigger, std::move(schedule));
  task.id = "t1";
  return task;
}

std::string describe(const OsResult<OsScheduleSpec>& result) {
  if (!result) return "ERR " + result.error().text();
  const OsScheduleSpec& spec = result.value();
  if (const auto* cron = std::get_if<CronSchedule>(&spec.trigger)) return spec.label + " cron " + cron->expression;
  return spec.label + " every " + std::to_string(std::get<IntervalSchedule>(spec.trigger).seconds);
}

TEST(OsScheduleSpecOfTask, Table) {
  const std::vector<std::tuple<TaskTrigger, std::string, std::vector<std::string>, std::string>> cases = {
      {TaskTrigger::interval, "0.4s", {}, "dev.kiv.desktop.task.t1 every 1"},
      {TaskTrigger::interval, "1.5h", {"a"}, "dev.kiv.desktop.task.t1 every 5400"},
      {TaskTrigger::interval, "2.5s", {}, "dev.kiv.desktop.task.t1 every 3"},  // halves away from zero
      {TaskTrigger::interval, "-5m", {}, "dev.kiv.desktop.task.t1 every 1"},
      {TaskTrigger::cron, "  0 9 * * 1 \n", {}, "dev.kiv.desktop.task.t1 cron 0 9 * * 1"},
      {TaskTrigger::cron, "0 9 * *", {},
       "ERR schedule not expressible: expected a 5-field cron expression, got 4 field(s): \"0 9 * *\""},
      {TaskTrigger::manual, "", {}, "ERR trigger Manual is not OS-schedulable (use Interval or Cron)"},
      {TaskTrigger::once, "", {}, "ERR trigger Once is not OS-schedulable (use Interval or Cron)"},
      {TaskTrigger::file_watch, "", {}, "ERR trigger FileWatch is not OS-schedulable (use Interval or Cron)"},
      {TaskTrigger::interval, "1h", {""}, "ERR invalid command value: arg is empty"},
  };
  for (const auto& [trigger, schedule, args, expected] : cases) {
    EXPECT_EQ(describe(build_os_schedule_spec(task_with(trigger, schedule), "/bin/run", args)), expected) << schedule;
  }
  EXPECT_EQ(describe(build_os_schedule_spec(task_with(TaskTrigger::interval, "1h"), "", {})),
            "ERR invalid command value: program is empty");
}

TEST(OsScheduleLabels, ResolutionAndUnsafeIds) {
  EXPECT_EQ(resolve_label("abc"), "dev.kiv.desktop.task.abc");
  EXPECT_EQ(resolve_label("dev.kiv.desktop.task.abc"), "dev.kiv.desktop.task.abc");
  EXPECT_EQ(resolve_id("dev.kiv.desktop.task.abc"), "abc");
  EXPECT_EQ(resolve_id("dev.kiv.desktop.task."), "");
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "a\nb", "a\x7f", "a\xc2\x85"}) {
    EXPECT_FALSE(is_safe_task_id(id)) << id;
    EXPECT_TRUE(check_task_id(id)) << id;
  }
  for (const char* id : {"b0119bee-7", "a.b", "...", "a b#c", "é"}) EXPECT_TRUE(is_safe_task_id(id)) << id;

  std::vector<Task> tasks = {task_with(TaskTrigger::cron, "0 * * * *"), task_with(TaskTrigger::interval, "1h"),
                             task_with(TaskTrigger::manual, "")};
  tasks[1].id = "t0";
  tasks[1].enabled = false;
  tasks[2].id = "t2";
  EXPECT_EQ(schedulable_task_labels(tasks),
            (std::set<std::string>{"dev.kiv.desktop.task.t0", "dev.kiv.desktop.task.t1"}));
}

}  // namespace
}  // namespace kiv::scheduler
