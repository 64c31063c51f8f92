/*
 * Drives task execution with a scripted agent runner and a clock advanced by hand, so that waits
 * of hours take no real time. The first tests check the parts by themselves: the key that names an
 * occurrence, the hash of a watched file and the check of a watched path. The fixture tests then
 * run single occurrences or a whole trigger loop. A loop test starts the loop, waits until it
 * sleeps on the clock, advances the clock and at the end takes the executions, or the error, from
 * a future. The last test creates the default task in a store on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/json/siphash.hpp"
#include "kiv/scheduler/executor.hpp"
#include "kiv/testing/async.hpp"
#include "kiv/testing/env.hpp"
#include "kiv/testing/fake_agent_runner.hpp"
#include "kiv/testing/temp_dir.hpp"

namespace kiv::scheduler {
namespace executor_test {

using kiv::testing::FakeAgentRunner;
using kiv::testing::FakeReply;
using std::chrono::seconds;

json::Timestamp at(const char* text) { return json::parse_rfc3339(text); }

// The id and the creation time are fixed because occurrence keys are built from them: the id is
// the prefix, and slots are counted from the creation. The default time is also where the
// fixture's clock starts, so an interval task begins in slot 0.
Task task_with(TaskTrigger trigger, std::string schedule, json::Timestamp created = at("2025-01-01T10:00:00Z")) {
  Task task = with_trigger(new_task("n", "p"), trigger, std::move(schedule));
  task.id = "t1";
  task.created_at = created;
  return task;
}

// The number in an interval key is the count of whole periods since creation, rounded down: with
// "1h", 10:59:59.999 is still slot 0 and 11:00 is slot 1. Unusable periods still give a key: "0",
// "-5" and "nan" count in seconds (5 s gives 5), "abc" in minutes (120 s gives 2) and "m" in hours
// (7200 s gives 2). A cron key counts minutes since creation, whatever the expression says.
TEST(OccurrenceKey, Table) {
  const std::vector<std::tuple<TaskTrigger, std::string, std::optional<std::uint64_t>, const char*, std::string>>
      cases = {
          {TaskTrigger::once, "", std::nullopt, "2025-01-01T12:00:00Z", "t1:once:0"},
          {TaskTrigger::interval, "1h", std::nullopt, "2025-01-01T10:30:00Z", "t1:int:0"},
          {TaskTrigger::interval, "1h", std::nullopt, "2025-01-01T10:59:59.999Z", "t1:int:0"},
          {TaskTrigger::interval, "1h", std::nullopt, "2025-01-01T11:00:00Z", "t1:int:1"},
          {TaskTrigger::interval, "1h", std::nullopt, "2025-01-01T09:00:00Z", "t1:int:0"},  // clock skew
          {TaskTrigger::interval, "0", std::nullopt, "2025-01-01T10:00:05Z", "t1:int:5"},
          {TaskTrigger::interval, "-5", std::nullopt, "2025-01-01T10:00:05Z", "t1:int:5"},
          {TaskTrigger::interval, "nan", std::nullopt, "2025-01-01T10:00:05Z", "t1:int:5"},
          {TaskTrigger::interval, "m", std::nullopt, "2025-01-01T12:00:00Z", "t1:int:2"},
          {TaskTrigger::interval, "abc", std::nullopt, "2025-01-01T10:02:00Z", "t1:int:2"},
          {TaskTrigger::cron, "0 * * * *", std::nullopt, "2025-01-01T10:02:00Z", "t1:cron:2"},
          {TaskTrigger::file_watch, "", 42, "2025-01-01T10:00:00Z", "t1:file:42"},
          {TaskTrigger::file_watch, "", std::nullopt, "2025-01-01T10:00:00Z", "t1:file:0"},
      };
  for (const auto& [trigger, schedule, hash, when, key] : cases) {
    EXPECT_EQ(occurrence_key(task_with(trigger, schedule), hash, at(when)), key) << schedule << " " << when;
  }
  // A manual task has no key even when a hash is passed, so there is nothing by which a second run
  // could be recognised as a repeat.
  EXPECT_EQ(occurrence_key(task_with(TaskTrigger::manual, ""), 42, at("2025-01-01T10:00:00Z")), std::nullopt);
}

// The length goes in first as a little-endian 64-bit number, then the bytes. An empty file
// therefore has a real hash, that of the length 0, which differs from the nullopt of a file that
// cannot be read.
TEST(FileContentHash, LengthThenContent) {
  kiv::testing::TempDir dir;
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(dir.path() / "empty");
  std::ofstream(dir.path() / "a") << "same";
  std::ofstream(dir.path() / "b") << "same";
  json::SipHasher13 empty;
  empty.write_u64_le(0);
  EXPECT_EQ(file_content_hash(dir.path() / "empty"), empty.finish());
  json::SipHasher13 same;
  same.write_u64_le(4);
  same.write("same");
  EXPECT_EQ(file_content_hash(dir.path() / "a"), same.finish());
  EXPECT_EQ(file_content_hash(dir.path() / "a"), file_content_hash(dir.path() / "b"));
  EXPECT_EQ(file_content_hash(dir.path() / "missing"), std::nullopt);
  // A directory has no content hash, although watch_path_error below accepts it as something to
  // watch.
  EXPECT_EQ(file_content_hash(dir.path()), std::nullopt);
  // A stop before or during the read leaves no hash.
  base::CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(file_content_hash(dir.path() / "a", stop), std::nullopt);
}

TEST(FileContentHash, SpecialFilesAreNeverReadAndCannotBeWatched) {
  kiv::testing::TempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir.path() / "plain") << "x";
  // A FIFO without a writer would block its reader; /dev/zero would never end.
  EXPECT_EQ(file_content_hash(fifo), std::nullopt);
  EXPECT_EQ(file_content_hash("/dev/zero"), std::nullopt);
  // A missing path is no error here: refused are the empty path and what exists but is of the
  // wrong kind. The message names the kind that was found.
  const struct {
    std::filesystem::path path;
    std::optional<std::string> error;
  } cases[] = {
      {fifo, "cannot watch \"" + fifo.string() +
                 "\": it is a named pipe (FIFO); only a regular file or a directory can be watched"},
      {"/dev/zero", "cannot watch \"/dev/zero\": it is a character device; only a regular file or a directory can "
                    "be watched"},
      {dir.path() / "plain", std::nullopt},
      {dir.path(), std::nullopt},
      {dir.path() / "missing", std::nullopt},
      {"", std::string(kEmptyWatchPath)},
  };
  for (const auto& c : cases) EXPECT_EQ(watch_path_error(c.path), c.error) << c.path;
}

// Members are built in the order declared, so runner_ has to stand before executor_, which is made
// from it. The runner's lambda uses mutex_ and failures_, which are declared later; this holds
// because it is called only when a turn runs, after the fixture is complete.
class Executor : public ::testing::Test {
 protected:
  // Each turn answers the next scripted result (the last one repeats).
  std::shared_ptr<FakeAgentRunner> runner_ = std::make_shared<FakeAgentRunner>(
      [this](const multi::AgentSpec& spec, const std::string& prompt) {
        // The lock covers reading the script and moving it on as one step, since a loop's turns
        // need not run on the test's own thread.
        std::lock_guard lock(mutex_);
        FakeReply reply = kiv::testing::answer(spec, "A:" + prompt);
        // The front entry is dropped only while another follows it: {true, false} fails once and
        // then succeeds from there on, {true} fails on every turn, and an empty list never fails.
        if (!failures_.empty()) {
          if (failures_.front()) reply.result = multi::MultiError::agent_failed(spec.name, "boom");
          if (failures_.size() > 1) failures_.erase(failures_.begin());
        }
        return reply;
      });
  TaskExecutor executor_ = new_task_executor(runner_);
  base::ManualClock clock_{std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      json::parse_rfc3339("2025-01-01T10:00:00Z"))};
  std::mutex mutex_;
  std::vector<bool> failures_;

  // The task is passed by reference because the run is recorded in it: status, executions,
  // run_count and last_run_at change, and the next call for the same task depends on them.
  TaskExecution occur(Task& task, std::optional<std::uint64_t> hash = std::nullopt) {
    return kiv::testing::run(execute_task_occurrence(executor_, task, hash, clock_));
  }
};

// A completed execution with the same key closes the occurrence, while a failed one leaves it
// open. The first half checks the skip, the second half the repeat after a failure.
TEST_F(Executor, OnceRunsOnceUnlessItFailed) {
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  // The collector has to be in place before the first run, so that the check for no skip message
  // after that run means something.
  base::diag::ScopedCollector scoped(capture);
  Task task = task_with(TaskTrigger::once, "");
  task.system_prompt = "sys";
  task.max_turns = 3;
  task.agent_metadata["k"] = json::Value("v");
  const TaskExecution first = occur(task);
  EXPECT_EQ(first.execution_id, "t1:once:0");
  EXPECT_EQ(first.status, TaskStatus::completed);
  EXPECT_EQ(first.answer, "A:p");
  EXPECT_TRUE(capture->events_with_message("occurrence already serviced; skipping").empty());
  EXPECT_EQ(occur(task), first);  // skipped, and said at info with the task and the occurrence
  const auto skipped = capture->events_with_message("occurrence already serviced; skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, base::diag::Level::info);
  EXPECT_EQ(skipped[0].target, "kiv_scheduler::executor");
  EXPECT_EQ(skipped[0].field_text("task_id"), "t1");
  EXPECT_EQ(skipped[0].field_text("occurrence"), "t1:once:0");
  // The skip hands back the earlier execution and leaves no other trace in the task: the count
  // stays at 1 and the runner has seen a single call.
  EXPECT_EQ(task.run_count, 1u);
  const std::vector<kiv::testing::FakeCall> calls = runner_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The agent's name, system prompt, turn limit and metadata come from the task, and no tools are
  // added. The reference points into the local calls, which has to outlive it.
  const multi::AgentSpec& spec = calls[0].spec;
  EXPECT_EQ(spec.name, "n");
  EXPECT_EQ(spec.system_prompt, "sys");
  EXPECT_EQ(spec.max_turns, 3u);
  EXPECT_EQ(spec.metadata.at("k"), json::Value("v"));
  EXPECT_TRUE(spec.tools.empty());

  failures_ = {true, false};
  Task failing = task_with(TaskTrigger::once, "");
  const TaskExecution failed = occur(failing);
  EXPECT_EQ(failed.status, TaskStatus::failed);
  EXPECT_EQ(failed.answer, "");
  EXPECT_EQ(failed.error, "agent 'n' failed: boom");
  // A failed run is closed like a completed one, with its end and duration recorded; only the
  // answer stays empty.
  EXPECT_TRUE(failed.finished_at && failed.duration_ms);
  EXPECT_EQ(failing.status, TaskStatus::failed);
  EXPECT_EQ(failing.last_run_at, failed.started_at);
  EXPECT_EQ(occur(failing).status, TaskStatus::completed);  // a failed occurrence runs again
  ASSERT_EQ(failing.executions.size(), 2u);
  // Both attempts carry the same id, so an execution id names the occurrence and is not unique
  // within a task's executions.
  EXPECT_EQ(failing.executions[0].execution_id, failing.executions[1].execution_id);
  EXPECT_EQ(failing.run_count, 2u);
}

TEST_F(Executor, AFailingTaskIsSaidAsItFailsOncePerTaskAndError) {
  // A trigger loop answers its executions only when it ends: the failure is a warning as it
  // happens, and an occurrence failing again as before is a debug record.
  auto capture = std::make_shared<base::diag::CaptureCollector>();
  base::diag::ScopedCollector scoped(capture);
  failures_ = {true};
  Task task = task_with(TaskTrigger::manual, "");
  Task other = task_with(TaskTrigger::manual, "");
  other.id = "t2";
  // Both tasks are named "n" and fail with the same text, yet t2 warns again: the task id is part
  // of what counts as already said. The order t1, t1, t2 gives warn, debug, warn.
  for (Task* t : {&task, &task, &other}) EXPECT_EQ(occur(*t).status, TaskStatus::failed);
  std::vector<std::pair<base::diag::Level, std::string>> said;
  for (const auto& e : capture->events_with_message("task failed")) {
    EXPECT_EQ(e.field_text("error"), "agent 'n' failed: boom");
    said.emplace_back(e.level, e.field_text("task_id").value_or(""));
  }
  using L = base::diag::Level;
  EXPECT_EQ(said, (std::vector<std::pair<L, std::string>>{{L::warn, "t1"}, {L::debug, "t1"}, {L::warn, "t2"}}));
}

TEST_F(Executor, PendingEntriesDoNotCountAndManualIdsDiffer) {
  Task task = task_with(TaskTrigger::once, "");
  // A scheduled entry has the key of the coming occurrence but does not count as its run. The
  // occurrence runs and adds an entry of its own, which makes two.
  task.executions.push_back(TaskExecution{"t1:once:0", at("2025-01-01T10:00:00Z"), {}, TaskStatus::scheduled, "", {}, {}});
  EXPECT_EQ(occur(task).status, TaskStatus::completed);
  EXPECT_EQ(task.executions.size(), 2u);

  Task manual = task_with(TaskTrigger::manual, "");
  const std::string a = occur(manual).execution_id;
  // Without an occurrence key, each manual run gets a fresh id of 10 characters.
  const std::string b = occur(manual).execution_id;
  EXPECT_EQ(a.size(), 10u);
  EXPECT_NE(a, b);
}

// Waits until the loop sleeps, then moves the clock by `d`.
void advance_when_waiting(base::ManualClock& clock, std::chrono::nanoseconds d) {
  // The clock may move only once the loop sleeps; moved earlier, the step would be over before the
  // wait began, and the loop would sleep on for a whole period. A fatal assertion leaves only this
  // helper, so after a timeout the clock stays put and the test goes on to its own bounded wait.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(20)));
  clock.advance(d);
}

// Three runs need only two steps of the clock, because the first run comes at once. They start at
// 0, 2 and 4 seconds, which are slots 0, 1 and 2.
TEST_F(Executor, IntervalLoopRunsAtOnceThenEachPeriod) {
  Task task = task_with(TaskTrigger::interval, "2s", json::parse_rfc3339("2025-01-01T10:00:00Z"));
  auto done = kiv::testing::start(run_task_trigger_loop(executor_, task, 3, clock_));
  advance_when_waiting(clock_, seconds(2));
  advance_when_waiting(clock_, seconds(2));
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  const std::vector<TaskExecution> runs = done.get();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].execution_id, "t1:int:0");
  EXPECT_EQ(runs[2].execution_id, "t1:int:2");
  EXPECT_EQ(runs[2].started_at, at("2025-01-01T10:00:04Z"));
  EXPECT_EQ(clock_.sleeper_count(), 0u);  // no wait after the last occurrence

  // Half-second periods share one-second slots: a repeated execution is not collected again but
  // still counts.
  Task fast = task_with(TaskTrigger::interval, "0.5s", clock_.system_now());
  auto fast_done = kiv::testing::start(run_task_trigger_loop(executor_, fast, 3, clock_));
  advance_when_waiting(clock_, std::chrono::milliseconds(500));
  advance_when_waiting(clock_, std::chrono::milliseconds(500));
  ASSERT_EQ(fast_done.wait_for(seconds(20)), std::future_status::ready);
  // The runs fall at 0, 0.5 and 1 second, in slots 0, 0 and 1. The second is answered with the
  // first one's execution, so two executions are returned although all three occurrences used up
  // the limit.
  EXPECT_EQ(fast_done.get().size(), 2u);
}

// The limit is a number of occurrences. An interval loop with limit 0 runs nothing, while a manual
// task runs once whatever the limit; a disabled task ends at once with no executions.
TEST_F(Executor, LoopLimitsAndRefusals) {
  EXPECT_TRUE(kiv::testing::run(run_task_trigger_loop(executor_, task_with(TaskTrigger::interval, "1h"), 0, clock_)).empty());
  EXPECT_EQ(kiv::testing::run(run_task_trigger_loop(executor_, task_with(TaskTrigger::manual, ""), 0, clock_)).size(), 1u);
  Task disabled = task_with(TaskTrigger::interval, "1h");
  disabled.enabled = false;
  EXPECT_TRUE(kiv::testing::run(run_task_trigger_loop(executor_, disabled, 5, clock_)).empty());
  // The loop is stricter than occurrence_key, which still gives "nan" a slot: here the period has
  // to be something the clock can wait for. "1e300s" is finite but far too long for that.
  for (const char* schedule : {"-5m", "inf", "nan", "1e300s"}) {
    EXPECT_THROW(kiv::testing::run(run_task_trigger_loop(executor_, task_with(TaskTrigger::interval, schedule), 2, clock_)),
                 LoopScheduleError)
        << schedule;
  }
  // One expression for each kind of refusal: the number of fields, a value out of range and an
  // unsupported character.
  for (const char* schedule : {"0 9 * *", "61 * * * *", "0 9 * * MON"}) {
    EXPECT_THROW(kiv::testing::run(run_task_trigger_loop(executor_, task_with(TaskTrigger::cron, schedule), 2, clock_)),
                 LoopScheduleError)
        << schedule;
  }
  // An interval loop runs its first occurrence before it waits, so a single call shows that the
  // bad schedules were refused before any turn.
  EXPECT_TRUE(runner_->calls().size() == 1u);  // only the manual task ran
}

// The clock is never advanced here: the first occurrence runs at once, and the cancellation alone
// has to end the one-hour wait. A stop is no error, so the future gives the one finished execution
// instead of throwing.
TEST_F(Executor, StopEndsTheWaitAndKeepsWhatRan) {
  base::CancellationToken stop;
  auto done = kiv::testing::start(
      run_task_trigger_loop(executor_, task_with(TaskTrigger::interval, "1h", clock_.system_now()), 5, clock_, stop));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, seconds(20)));
  stop.cancel();
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_EQ(done.get().size(), 1u);
}

// Unlike an interval loop, a cron loop does not run at once but waits for its first match.
TEST_F(Executor, CronLoopWaitsForEachLocalMatch) {
  kiv::testing::ScopedEnv tz("TZ", std::string("Asia/Kolkata"));  // UTC+05:30: a half-hour offset
  ::tzset();
  // 10:00 UTC is 15:30 local; "0 16 * * *" is due at 10:30 UTC, then a day later.
  Task task = task_with(TaskTrigger::cron, "0 16 * * *", clock_.system_now());
  auto done = kiv::testing::start(run_task_trigger_loop(executor_, task, 2, clock_));
  advance_when_waiting(clock_, std::chrono::minutes(29));
  // Not due yet: the loop sleeps again for what is left.
  kiv::testing::settle();
  EXPECT_TRUE(runner_->calls().empty());
  // 29 and 1 minutes make the 30 from 10:00 to 10:30 UTC, which is 16:00 local time.
  clock_.advance(std::chrono::minutes(1));
  // The first run has to be seen before the clock moves again, so that the 24 hours count towards
  // the second wait and not the first.
  ASSERT_TRUE(kiv::testing::eventually([&] { return runner_->calls().size() == 1; }));
  advance_when_waiting(clock_, std::chrono::hours(24));
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  const std::vector<TaskExecution> runs = done.get();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(json::format_rfc3339(runs[0].started_at), "2025-01-01T10:30:00Z");
  EXPECT_EQ(json::format_rfc3339(runs[1].started_at), "2025-01-02T10:30:00Z");
  // Keys keep the 60-second buckets since creation.
  EXPECT_EQ(runs[0].execution_id, "t1:cron:30");
  ::tzset();
}

// The first look only records the state of the file, so a file that is already there does not
// cause a run. Afterwards a look that finds a different state runs the task.
TEST_F(Executor, FileWatchRunsOnChangesAfterTheFirstLook) {
  kiv::testing::TempDir dir;
  const auto path = dir.path() / "watched";
  std::ofstream(path) << "one";
  Task task = task_with(TaskTrigger::file_watch, "");
  task.watch_path = path.string();
  auto done = kiv::testing::start(run_task_trigger_loop(executor_, task, 2, clock_));
  advance_when_waiting(clock_, seconds(2));  // unchanged: nothing runs
  // The loop has to be waiting again before the file is rewritten, so that the change falls
  // between two looks.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, seconds(20)));
  EXPECT_TRUE(runner_->calls().empty());
  std::ofstream(path) << "two";
  clock_.advance(seconds(2));
  // Wait for this run before the file is removed: otherwise one look could find both changes
  // together, and the loop would not reach its limit of 2.
  ASSERT_TRUE(kiv::testing::eventually([&] { return runner_->calls().size() == 1; }));
  std::filesystem::remove(path);  // disappearing is a change too
  advance_when_waiting(clock_, seconds(2));
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  const std::vector<TaskExecution> runs = done.get();
  ASSERT_EQ(runs.size(), 2u);
  json::SipHasher13 two;
  two.write_u64_le(3);
  two.write("two");
  EXPECT_EQ(runs[0].execution_id, "t1:file:" + std::to_string(two.finish()));
  // A file that is gone has no hash, and the key then carries 0.
  EXPECT_EQ(runs[1].execution_id, "t1:file:0");
}

// The refusal reaches the caller through the future: get() rethrows what ended the loop.
TEST_F(Executor, FileWatchRefusesAnEmptyPathAndWhatIsNotARegularFileOrADirectory) {
  kiv::testing::TempDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::filesystem::path path;
    std::string refusal;  // how the error begins
  } cases[] = {
      {fifo, "cannot watch \"" + fifo.string() + "\": it is a "},
      {"/dev/zero", "cannot watch \"/dev/zero\": it is a "},
      {"", std::string(kEmptyWatchPath)},
  };
  for (const auto& c : cases) {
    Task task = task_with(TaskTrigger::file_watch, "");
    task.watch_path = c.path.string();
    auto done = kiv::testing::start(run_task_trigger_loop(executor_, task, 1, clock_));
    // The time limit matters for the FIFO and /dev/zero: a loop that tried to read either would
    // block or never finish, and would fail here instead of hanging the test.
    ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready) << c.path;
    try {
      done.get();
      // Reached only if get() did not throw. The catch is written out, rather than EXPECT_THROW,
      // so that the message can be compared as well.
      ADD_FAILURE() << c.path << " was watched";
    } catch (const LoopScheduleError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.refusal)) << e.what();
    }
  }
  // A file that a FIFO replaces during the watch ends it at the next look.
  const auto path = dir.path() / "watched";
  std::ofstream(path) << "one";
  Task task = task_with(TaskTrigger::file_watch, "");
  task.watch_path = path.string();
  auto done = kiv::testing::start(run_task_trigger_loop(executor_, task, 1, clock_));
  // The loop has to be asleep after its first look at the regular file; replaced any earlier, the
  // FIFO would be refused at the start, which the table above already covers.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, seconds(20)));
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  clock_.advance(seconds(2));
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_THROW(done.get(), LoopScheduleError);
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(Executor, StopEndsAFileWatch) {
  kiv::testing::TempDir dir;
  std::ofstream(dir.path() / "watched") << "one";
  Task task = task_with(TaskTrigger::file_watch, "");
  task.watch_path = (dir.path() / "watched").string();
  base::CancellationToken stop;
  auto done = kiv::testing::start(run_task_trigger_loop(executor_, task, 5, clock_, stop));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, seconds(20)));
  stop.cancel();
  ASSERT_EQ(done.wait_for(seconds(20)), std::future_status::ready);
  // The result is empty, where the stopped interval loop above kept one execution: a watch runs
  // nothing at its first look.
  EXPECT_TRUE(done.get().empty());
}

// The second call finds a task of that name and adds none. The default task is a plain interval
// task, so the loop and key rules tested above apply to it.
TEST(DreamTask, CreatedOnceByName) {
  kiv::testing::TempDir dir;
  const TaskStore store = new_task_store(dir.path() / "tasks");
  EXPECT_TRUE(create_dream_task_if_absent(store));
  EXPECT_FALSE(create_dream_task_if_absent(store));
  const std::vector<Task> tasks = list_tasks(store);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "kiv-dream");
  EXPECT_EQ(tasks[0].prompt, "memory.consolidate");
  EXPECT_EQ(tasks[0].trigger, TaskTrigger::interval);
  EXPECT_EQ(tasks[0].schedule, "1h");
  // A store that cannot be listed (a file in the directory's place) still gets a try, which fails.
  std::ofstream(dir.path() / "blocked");
  // False covers both a task that was already there and a creation that failed; the return value
  // does not tell them apart.
  EXPECT_FALSE(create_dream_task_if_absent(new_task_store(dir.path() / "blocked")));
}

}  // namespace
}  // namespace kiv::scheduler
