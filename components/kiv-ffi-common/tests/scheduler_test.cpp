// The scheduler bridges over a temporary HOME, with the crontab and launchctl stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/scheduler.hpp"
#include "kiv/json/value.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_agent_runner.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "runtime_waiter.hpp"
#include "kiv/testing/build_paths.hpp"

namespace kiv::ffi_common {
namespace scheduler_test {

namespace fs = std::filesystem;
using json::Value;
using kiv::testing::slurp;

using RuntimeWaiter = test_support::RuntimeWaiter<>;

// Folds both outcomes into one string, so a single comparison checks success and text together. A
// failure can't be mistaken for a JSON answer, because "ERR " does not start any JSON value.
std::string text(const BridgeResult& r) { return r.ok() ? r.value() : "ERR " + r.error().message; }
// The message is streamed only when the expectation fails, so error() is not read on a good
// result. After a failure the caller gets a JSON null and the test goes on.
Value value(const BridgeResult& r) {
  EXPECT_TRUE(r.ok()) << r.error().message;
  return json::parse(r.ok() ? r.value() : "null");
}

// Each test gets its own home directory and environment. The bridges find the task store through
// HOME, while the checks use home_.path() directly, so they keep working after a test unsets HOME.
class SchedulerBridge : public ::testing::Test {
 protected:
  SchedulerBridge() {
    env_.set("HOME", home_.path().string());
    // Fixes the backend by name, so the expected texts are the same on each platform the tests run
    // on.
    env_.set("KIV_OS_SCHEDULE_BACKEND", "crontab");
    env_.set("KIV_CRONTAB_BIN", kiv::testing::stand_ins_dir() + "/crontab");
    env_.set("KIV_LAUNCHCTL_BIN", kiv::testing::stand_ins_dir() + "/launchctl");
  }
  fs::path tasks() const { return home_.path() / ".kiv" / "tasks"; }
  // The existence check comes first because directory_iterator throws on a missing path, and a
  // store that was never written has no directory. Such a store counts as 0 files.
  std::size_t task_files() const {
    if (!fs::exists(tasks())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tasks()), fs::directory_iterator()));
  }

  // Members are destroyed in reverse order, so the directory that HOME points to outlives env_.
  // Keep home_ declared first.
  kiv::testing::TempDir home_;
  kiv::testing::ScopedEnv env_{"HOME", "USERPROFILE", "KIV_OS_SCHEDULE_BACKEND", "KIV_CRONTAB_STAND_IN_MODE",
                               "KIV_LAUNCHCTL_STAND_IN_MODE", "KIV_CRONTAB_STAND_IN_FILE", "KIV_LAUNCHCTL_STAND_IN_FILE"};
  RuntimeWaiter waiter_;
};

TEST_F(SchedulerBridge, ScheduleListAndUnschedule) {
  // The spec has no "durable" member, and the reply below shows that this means durable: the task
  // goes to the OS backend, here crontab.
  const Value durable = value(schedule_task_json(
      waiter_, R"({"name":"n","program":"/bin/echo","args":["hi"],"cadence":{"interval_secs":60},"env":{"K":"v"}})"));
  const std::string id = durable["id"].as_string();
  EXPECT_EQ(durable["backend"], Value("crontab"));
  EXPECT_EQ(durable["durable"], Value(true));
  EXPECT_EQ(durable["task"]["status"], Value("scheduled"));
  EXPECT_EQ(durable["task"]["schedule"], Value("60"));
  EXPECT_EQ(durable["task"]["command"]["env"]["K"], Value("v"));
  // The line runs the task's command with its environment.
  EXPECT_EQ(slurp(home_.path() / ".kiv-test-crontab"),
            "*/1 * * * * K=v /bin/echo hi # dev.kiv.desktop.task." + id + "\n");

  // With durable false the task stays with the daemon and adds no crontab line. An interval of 0
  // is accepted here.
  const Value daemon = value(
      schedule_task_json(waiter_, R"({"name":"d","program":"/bin/true","cadence":{"interval_secs":0},"durable":false})"));
  EXPECT_EQ(daemon["backend"], Value("daemon"));
  EXPECT_EQ(daemon["task"]["schedule"], Value("0"));

  const Value listed = value(list_scheduled_tasks_json(waiter_));
  ASSERT_EQ(listed.as_array().size(), 2u);
  // The list names the durable task's backend "os", although the reply to scheduling it said
  // "crontab". Code that compares the two must allow for this.
  EXPECT_EQ(listed[0]["backend"], Value("os"));
  EXPECT_EQ(listed[0]["args"], json::parse(R"(["hi"])"));
  EXPECT_EQ(listed[1]["backend"], Value("daemon"));

  // The full label and the bare id reach the same task.
  EXPECT_EQ(text(unschedule_task_json(waiter_, "dev.kiv.desktop.task." + id)),
            R"({"deleted":true,"id":")" + id + R"(","os_removed":true})");
  // The task is already gone through its label, so the bare id finds nothing. That is an answer
  // with two false members, not an error, so unscheduling may be repeated.
  EXPECT_EQ(text(unschedule_task_json(waiter_, id)), R"({"deleted":false,"id":")" + id + R"(","os_removed":false})");
  EXPECT_EQ(slurp(home_.path() / ".kiv-test-crontab"), "");
}

TEST_F(SchedulerBridge, FailedSchedulesLeaveNoTask) {
  // Each pair holds a spec and its exact error text. A cadence needs exactly one of its two
  // members; 90 seconds is refused because it is not a multiple of 60; and the reversed range 5-1
  // is reported as out of range although both ends lie within 0 to 59.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"n","program":"p","cadence":{"interval_secs":60,"cron":"0 * * * *"}})",
       "cadence must specify only one of interval_secs or cron"},
      {R"({"name":"n","program":"p","cadence":{}})", "cadence must specify interval_secs or cron"},
      {R"({"name":"n","program":"p","cadence":{"cron":"0 * * * *"},"durable":false})",
       "a cron cadence is scheduled via the OS backend (durable); set durable:true, or use interval_secs for a "
       "daemon-native timer"},
      {R"({"name":"n","program":"","cadence":{"interval_secs":60}})", "invalid command value: program is empty"},
      {R"({"name":"n","program":"p","cadence":{"cron":"0 9 * *"}})",
       "schedule not expressible: expected a 5-field cron expression, got 4 field(s): \"0 9 * *\""},
      {R"({"name":"n","program":"p","cadence":{"interval_secs":90}})",
       "schedule not expressible: cron granularity is whole minutes; 90s is not (use launchd StartInterval on "
       "macOS)"},
      {R"({"name":"n"})", "invalid schedule JSON: missing field `program` at line 1 column 12"},
      // The whole expression is checked as the trigger loop checks it, before anything is installed.
      {R"({"name":"n","program":"p","cadence":{"cron":"61 * * * *"}})",
       "schedule not expressible: cron field \"61\" out of range [0,59]"},
      {R"({"name":"n","program":"p","cadence":{"cron":"*/0 * * * *"}})",
       "schedule not expressible: cron step must be positive: \"*/0\""},
      {R"({"name":"n","program":"p","cadence":{"cron":"5-1 * * * *"}})",
       "schedule not expressible: cron field \"5-1\" out of range [0,59]"},
      {R"({"name":"n","program":"p","cadence":{"cron":"0 0 * * 8"}})",
       "schedule not expressible: cron field \"8\" out of range [0,6]"},
  };
  for (const auto& [spec, message] : cases) EXPECT_EQ(text(schedule_task_json(waiter_, spec)), "ERR " + message);
  // A huge list: refused by its one bad item, the message short.
  std::string list = "0";
  // Builds a minute field of 600,004 bytes: "0", then 300,000 times ",1", then ",99". The expected
  // message quotes only the item 99, so its length does not grow with the input.
  for (int i = 0; i < 300'000; ++i) list += ",1";
  list += ",99";
  const std::string huge = text(schedule_task_json(
      waiter_, R"({"name":"n","program":"p","cadence":{"cron":")" + list + R"( * * * *"}})"));
  EXPECT_EQ(huge, "ERR schedule not expressible: cron field \"99\" out of range [0,59]");
  EXPECT_EQ(slurp(home_.path() / ".kiv-test-crontab"), "");
  // From here the specs are valid and the backend is what fails, which is a later step than the
  // checks above.
  env_.set("KIV_CRONTAB_STAND_IN_MODE", "fail");
  EXPECT_EQ(text(schedule_task_json(waiter_, R"({"name":"n","program":"p","cadence":{"interval_secs":60}})")),
            "ERR crontab failed: oops");
  env_.set("KIV_OS_SCHEDULE_BACKEND", "none");
  EXPECT_EQ(text(schedule_task_json(waiter_, R"({"name":"n","program":"p","cadence":{"cron":"0 * * * *"}})")),
            "ERR no OS scheduling backend for this platform");
  // Covers the whole test so far, including the failed install: a durable task must not stay in
  // the store without its OS schedule.
  EXPECT_EQ(task_files(), 0u);
  // The backend is still "none", so the next spec asks for a daemon task. It therefore gets past
  // the backend and fails where the task is saved.
  env_.unset("HOME");
  EXPECT_EQ(text(schedule_task_json(waiter_, R"({"name":"n","program":"p","cadence":{"interval_secs":60},"durable":false})")),
            "ERR could not persist scheduled task: could not resolve home directory");
}

TEST_F(SchedulerBridge, InstallRenderAndReconcile) {
  // The bridge makes up the id itself, so the test reads it back from the JSON to build the
  // expected labels.
  const std::string task = text(create_task_json("n", "p", "cron", "0 9 * * 1", std::nullopt));
  const std::string id = json::parse(task)["id"].as_string();
  // The installed line runs the program and arguments passed here, not the task's prompt "p".
  const Value installed = value(install_os_schedule_json(waiter_, task, "/usr/bin/kiv", R"(["run"])"));
  EXPECT_EQ(installed, Value::object({{"label", "dev.kiv.desktop.task." + id},
                                      {"backend", "crontab"},
                                      {"detail", "0 9 * * 1 /usr/bin/kiv run # dev.kiv.desktop.task." + id}}));
  // Installing also saved the task. This file is what reconciling looks for when it decides
  // whether a schedule still has an owner.
  EXPECT_EQ(task_files(), 1u);
  EXPECT_EQ(text(list_os_schedules_json(waiter_)), "[\"dev.kiv.desktop.task." + id + "\"]");
  // The one label has a matching task file, so it is counted as kept and nothing is removed.
  EXPECT_EQ(text(reconcile_os_schedules_json(waiter_)), R"({"removed":[],"kept":1,"errors":[]})");

  // Rendering takes no waiter and gives all three formats at once, whatever backend is selected.
  // With an empty argument array the crontab line goes from the program straight to the label.
  const Value rendered = value(render_os_schedule_json(task, "/usr/bin/kiv", "[]"));
  EXPECT_TRUE(rendered["crontab_error"].is_null());
  EXPECT_EQ(rendered["crontab_line"], Value("0 9 * * 1 /usr/bin/kiv # dev.kiv.desktop.task." + id));
  EXPECT_TRUE(rendered["launchd_plist"].is_string());
  EXPECT_TRUE(rendered["schtasks_xml"].is_string());

  // A task file removed by hand: its schedule is reaped.
  fs::remove(tasks() / (id + ".json"));
  // The same call as before the removal now finds a label without a file: kept falls from 1 to 0
  // and the label moves to removed. The listing after it confirms that the crontab line is really
  // gone.
  EXPECT_EQ(text(reconcile_os_schedules_json(waiter_)),
            R"({"removed":["dev.kiv.desktop.task.)" + id + R"("],"kept":0,"errors":[]})");
  EXPECT_EQ(text(list_os_schedules_json(waiter_)), "[]");
}

TEST_F(SchedulerBridge, UnsafeIdsAndUnreadableStoresTouchNothing) {
  // This entry carries the task label prefix but has no task file, so a reconcile that took the
  // store for empty would remove it. It must still be there, byte for byte, at the end of the
  // test.
  std::ofstream(home_.path() / ".kiv-test-crontab") << "0 * * * * /x # dev.kiv.desktop.task.keep\n";
  // Ids that would lead out of the tasks directory or to another path if used as a file name, or
  // would break a crontab line in two.
  for (const char* id : {"..", ".", "a/b", "a\\b", "a\nb", ""}) {
    SCOPED_TRACE(id);
    // create_task_json picks its own id, so a bad one can only be put in by editing the JSON
    // afterwards, as a caller could.
    Value task = json::parse(text(create_task_json("n", "p", "interval", "1h", std::nullopt)));
    task["id"] = Value(id);
    // The first 34 characters end with "task id"; what follows is left open, so the check holds
    // for each id in the list.
    EXPECT_EQ(text(install_os_schedule_json(waiter_, json::write(task), "/x", "[]")).substr(0, 34),
              "ERR invalid command value: task id");
    // The removing bridges answer that nothing was removed, where installing reports an error.
    EXPECT_EQ(value(uninstall_os_schedule_json(waiter_, id))["removed"], Value(false));
    const Value unscheduled = value(unschedule_task_json(waiter_, id));
    EXPECT_EQ(unscheduled["deleted"], Value(false));
    EXPECT_EQ(unscheduled["os_removed"], Value(false));
  }
  Value task = json::parse(text(create_task_json("n", "p", "interval", "1h", std::nullopt)));
  task["id"] = Value("a\nb");
  // Rendering as a whole still succeeds for such an id. The problem is reported in crontab_error
  // alone, naming the newline as U+000A.
  const Value rendered = value(render_os_schedule_json(json::write(task), "/x", "[]"));
  EXPECT_EQ(rendered["crontab_error"], Value("invalid command value: label contains a control character (U+000A)"));
  // The refused installs saved no task, and neither create_task_json nor rendering writes one.
  EXPECT_EQ(task_files(), 0u);

  // A store directory that cannot be read: nothing is reaped.
  fs::create_directories(home_.path() / ".kiv");
  // Puts a regular file where the store directory belongs. Reading it must fail rather than look
  // like an empty store, since an empty store would make the "keep" entry an orphan.
  std::ofstream(tasks()) << "not a directory";
  // The 80 characters compared end in the first word of the system's error text; the rest is not
  // fixed here.
  EXPECT_EQ(text(reconcile_os_schedules_json(waiter_)).substr(0, 80),
            "ERR could not read task store at ~/.kiv/tasks (refusing to reap schedules): Not ");
  env_.unset("HOME");
  EXPECT_EQ(text(reconcile_os_schedules_json(waiter_)),
            "ERR could not read task store at ~/.kiv/tasks (refusing to reap schedules): could not resolve home "
            "directory");
  env_.set("HOME", home_.path().string());
  // Neither the bad ids nor the two failed reconciles changed the table.
  EXPECT_EQ(slurp(home_.path() / ".kiv-test-crontab"), "0 * * * * /x # dev.kiv.desktop.task.keep\n");
}

TEST_F(SchedulerBridge, ArgumentErrors) {
  const std::string task = text(create_task_json("n", "p", "interval", "90s", std::nullopt));
  // Valid JSON of the wrong type, an object in place of an array. Only the start is compared, so
  // the detail may change its wording.
  EXPECT_EQ(text(render_os_schedule_json(task, "/x", "{}")).substr(0, 50),
            "ERR invalid args JSON (expected a string array): i");
  EXPECT_EQ(text(render_os_schedule_json("{", "/x", "[]")).substr(0, 22), "ERR invalid task JSON:");
  EXPECT_EQ(text(create_task_json("n", "p", "cron", "0 9 * *", std::nullopt)),
            "ERR invalid cron schedule \"0 9 * *\": schedule not expressible: expected a 5-field cron expression, "
            "got 4 field(s): \"0 9 * *\"");
  // One million digits without a space form a single field, hence "got 1 field(s)". The text is
  // quoted twice in the message, and each quote is cut to 200 bytes with a note of the full
  // length.
  const std::string long_text(1'000'000, '7');
  EXPECT_EQ(text(create_task_json("n", "p", "cron", long_text, std::nullopt)),
            "ERR invalid cron schedule \"" + std::string(200, '7') +
                "\" (first 200 of 1000000 bytes): schedule not expressible: expected a 5-field cron expression, got 1 "
                "field(s): \"" + std::string(200, '7') + "\" (first 200 of 1000000 bytes)");
  // An unknown trigger word is not an error: the task becomes a manual one, even though "1h" would
  // be a valid interval. The mistake shows only when the task is rendered for the OS.
  const std::string manual = text(create_task_json("n", "p", "weekly", "1h", std::nullopt));
  EXPECT_EQ(json::parse(manual)["trigger"], Value("manual"));
  EXPECT_EQ(text(render_os_schedule_json(manual, "/x", "[]")),
            "ERR trigger Manual is not OS-schedulable (use Interval or Cron)");
  // These two results are kept whole, not passed through text(), because the error kind matters
  // too: bad input here is a value_error. The ASSERTs stop the test before error() is read on a
  // good result.
  const auto graph = analyze_schedule_json("nope");
  ASSERT_FALSE(graph.ok());
  EXPECT_EQ(graph.error().kind, ErrorKind::value_error);
  EXPECT_EQ(graph.error().message.substr(0, 19), "invalid graph JSON:");
  const auto bad_task = decode_task_json("{}");
  ASSERT_FALSE(bad_task.ok());
  EXPECT_EQ(bad_task.error().kind, ErrorKind::value_error);
  EXPECT_EQ(bad_task.error().message, "invalid task JSON: missing field `id` at line 1 column 2");
}

TEST_F(SchedulerBridge, RunTaskAndItsLoop) {
  auto runner = std::make_shared<kiv::testing::FakeAgentRunner>(
      [](const multi::AgentSpec& spec, const std::string& prompt) { return kiv::testing::answer(spec, prompt + "!"); });
  const auto once = decode_task_json(text(create_task_json("n", "p", "once", std::nullopt, std::nullopt)));
  const Value execution = value(run_task_json(*once, runner, waiter_));
  EXPECT_EQ(execution["answer"], Value("p!"));
  EXPECT_EQ(execution["status"], Value("completed"));
  // Creating the task accepts a negative period; the loop is what refuses it, before its first
  // run.
  const auto loop = decode_task_json(text(create_task_json("n", "p", "interval", "-5m", std::nullopt)));
  EXPECT_EQ(text(run_task_loop_json(*loop, runner, 2, waiter_)),
            "ERR invalid interval schedule \"-5m\": the period must be a finite, non-negative number of seconds");
  // A task record from elsewhere with a cron text that create_task would refuse.
  EXPECT_EQ(text(create_task_json("n", "p", "cron", "0 9 * * MON", std::nullopt)),
            "ERR invalid cron schedule \"0 9 * * MON\": schedule not expressible: cron field \"MON\" has unsupported "
            "characters");
  Value record = json::parse(text(create_task_json("n", "p", "cron", "0 9 * * 1", std::nullopt)));
  // Swaps in the bad cron text after creation, which gets round the check shown just above.
  // Decoding accepts the record, so the loop has to check the schedule itself.
  record.set("schedule", Value("0 9 * * MON"));
  const auto cron = decode_task_json(json::to_string(record));
  EXPECT_EQ(text(run_task_loop_json(*cron, runner, 2, waiter_)),
            "ERR invalid cron schedule \"0 9 * * MON\": schedule not expressible: cron field \"MON\" has unsupported "
            "characters");
  // The single call is from the "once" task. Both loops were refused before they reached the
  // runner.
  EXPECT_EQ(runner->calls().size(), 1u);
}

TEST_F(SchedulerBridge, DreamTask) {
  // True the first time, false when repeated in the same home. Without a home the answer is false
  // as well, so false does not prove that the task exists.
  EXPECT_TRUE(ensure_dream_task());
  EXPECT_FALSE(ensure_dream_task());
  env_.unset("HOME");
  EXPECT_FALSE(ensure_dream_task());
}

}  // namespace
}  // namespace kiv::ffi_common
