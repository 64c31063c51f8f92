// One occurrence of a task, the trigger loop and the dream task.
#include "kiv/scheduler/executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "kiv/base/off_workers.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/json/siphash.hpp"
#include "kiv/multi/mailbox.hpp"
#include "kiv/scheduler/cron.hpp"
#include "kiv/scheduler/os_schedule.hpp"

namespace kiv::scheduler {

namespace {

// Runs an agent for a task and decides when it runs. The trigger loop works on its own copy of the
// task: it waits for the next interval, cron match or file change, then hands that copy to the
// occurrence function. That function derives a key, looks for it among the task's executions, and
// either answers the old record or runs the agent and appends a new one. The loop uses the same
// key to leave repeated answers out of its result. A stop token is looked at during waits and file
// hashing, not while an agent runs.
constexpr std::string_view kExecutorTarget = "kiv_scheduler::executor";
constexpr std::string_view kDreamTarget = "kiv_scheduler::dream";
// Time between two looks at a watched file; a change that is undone within it goes unseen.
constexpr std::chrono::seconds kFilePoll{2};

kiv::json::Timestamp wall_now(const kiv::base::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
}

// Seconds of a bucket: the interval text, at least 1 (NaN counts as 1).
double bucket_seconds(const Task& task) {
  // A text worth 0.25 seconds gives 1, so the division in occurrence_key has a divisor of at least
  // 1 and a key moves on at most once a second.
  const double secs = parse_interval_secs(task.schedule);
  if (std::isnan(secs) || secs < 1) return 1;
  return secs;
}

// What a file that is neither regular nor a directory is, for a message.
std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Closes its descriptor when it goes.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int d) : fd(d) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    // A negative value means nothing was opened. Copying is deleted above because two owners would
    // close the same number twice, and the second close could hit a descriptor opened since.
    if (fd >= 0) ::close(fd);
  }
};

bool is_aborted(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// Sleeps `d` of the clock's time; false when `stop` fired first.
boost::asio::awaitable<bool> wait_or_stop(const kiv::base::Clock& clock, std::chrono::nanoseconds d,
                                          const std::optional<kiv::base::CancellationToken>& stop) {
  if (!stop) {
    co_await kiv::base::sleep_for(clock, d);
    co_return true;
  }
  // Tested before the sleep is built, so a token that has already fired ends the wait at once,
  // whatever its length.
  if (stop->is_cancelled()) co_return false;
  try {
    auto sleep = kiv::base::sleep_for(clock, d);
    co_await kiv::base::until_cancelled(std::move(sleep), *stop);
  } catch (const boost::system::system_error& e) {
    // An abort counts as a stop only when the token has fired. An abort from elsewhere, such as
    // the surrounding operation being cancelled, is passed on and ends the caller too.
    if (is_aborted(e) && stop->is_cancelled()) co_return false;
    throw;
  }
  co_return true;
}

void collect(std::vector<TaskExecution>& out, std::set<std::string>& seen, TaskExecution execution) {
  // An occurrence that was already serviced comes back as its old record with the same id, so the
  // set keeps it from being listed twice. The id is copied into the set before the record is moved
  // away.
  if (seen.insert(execution.execution_id).second) out.push_back(std::move(execution));
}

}  // namespace

// The infra made here belongs to the executor, and the runtimes of all its occurrences are built
// on it.
TaskExecutor new_task_executor(std::shared_ptr<kiv::multi::AgentRunner> runner) {
  return TaskExecutor{std::move(runner), kiv::multi::new_shared_infra()};
}

// Names the occurrence that a moment or a content belongs to, so that servicing it twice can be
// noticed. With a period of 60 seconds and a time 150 seconds after creation, the bucket is
// floor(150 / 60) = 2 and the key ends in ":int:2"; any time from 120 up to 180 seconds gives the
// same key.
std::optional<std::string> occurrence_key(const Task& task, std::optional<std::uint64_t> content_hash,
                                          kiv::json::Timestamp at) {
  const auto bucket = [&] {
    const double secs = bucket_seconds(task);
    // A clock that reads earlier than the creation time would give a negative age; it counts as
    // zero and falls into bucket 0.
    const std::int64_t elapsed_ms =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(at - task.created_at).count());
    const double value = std::floor(static_cast<double>(elapsed_ms) / 1000.0 / secs);
    // Casting a double beyond the range of int64 is undefined, so such a value becomes the largest
    // integer instead. Written as a negated comparison, the test would catch NaN as well.
    if (!(value < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
  };
  switch (task.trigger) {
    // The key has no changing part: once a task holds a completed execution under it, further
    // calls answer that record.
    case TaskTrigger::once: return task.id + ":once:0";
    case TaskTrigger::cron: return fmt::format("{}:cron:{}", task.id, bucket());
    case TaskTrigger::interval: return fmt::format("{}:int:{}", task.id, bucket());
    // The key depends on the content alone, so content that returns to an earlier value has the
    // earlier key. A file that is gone has no hash and uses 0.
    case TaskTrigger::file_watch: return fmt::format("{}:file:{}", task.id, content_hash.value_or(0));
    // Without a key there is nothing to compare, so a manual run is carried out each time it is
    // asked for.
    case TaskTrigger::manual: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> watch_path_error(const std::filesystem::path& path) {
  // An empty path names no file that could ever appear: the watch would wait for ever.
  if (path.empty()) return std::string(kEmptyWatchPath);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // absent or unreadable: watched as no content
  // A directory is accepted here, but file_content_hash reads regular files only and gives no
  // content for it, the same as for an absent path.
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  return fmt::format("cannot watch {}: it is {}; only a regular file or a directory can be watched",
                     quoted_for_message(path.native()), file_kind(st.st_mode));
}

// Answers no value when the path is absent, unreadable, not a regular file, or when the stop fires
// midway. An empty file does have a hash, that of length 0, so creating an empty file is a change
// the watch can see.
std::optional<std::uint64_t> file_content_hash(const std::filesystem::path& path,
                                               const std::optional<kiv::base::CancellationToken>& stop) {
  // Opened without blocking and checked on the open descriptor: a FIFO or a device put in the
  // file's place is never read (a FIFO would wait for a writer, /dev/zero never ends).
  struct stat st {};
  // This first check keeps a FIFO or device that is already there from being opened at all, as
  // opening some devices has effects of its own.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO was swapped in after the check,
  // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const Descriptor file{fd};
  // Asked again of the open descriptor, since the path may have come to name something else
  // between the check and the open. The size used below comes from this call.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The length comes first: the size the file has now, then the content streamed through the
  // hasher. A file that changes size meanwhile is read again whole, so the length always matches
  // the bytes hashed.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<char> buffer(1 << 20);
  const auto read_all = [&](const auto& take) -> bool {
    // Going back to the start is what lets the same lambda serve a second full pass.
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    while (true) {
      // Tested before each chunk of at most 1 MiB, so a stop during a large file takes effect
      // after the read in progress.
      if (stop && stop->is_cancelled()) return false;
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  };
  kiv::json::SipHasher13 hasher;
  hasher.write_u64_le(size);
  std::uint64_t total = 0;
  const bool read = read_all([&](std::string_view chunk) {
    hasher.write(chunk.data(), chunk.size());
    total += chunk.size();
  });
  if (!read) return std::nullopt;
  // If 10 bytes were announced and 12 were read, the hasher holds a length that does not fit its
  // bytes, and its result is dropped in favour of the second pass.
  if (total == size) return hasher.finish();
  std::string content;
  // The second pass keeps the content in memory, because the length must go into the hasher first
  // and is known only after the last byte. Memory use therefore grows with the file here, unlike
  // in the first pass.
  if (!read_all([&](std::string_view chunk) { content.append(chunk); })) return std::nullopt;
  kiv::json::SipHasher13 whole;
  whole.write_u64_le(content.size());
  whole.write(content);
  return whole.finish();
}

// Runs one occurrence and records it in the task, which is changed in memory only; saving it is
// left to the caller. The executor, task and clock are held by reference across the agent run, so
// they must outlive the coroutine.
boost::asio::awaitable<TaskExecution> execute_task_occurrence(const TaskExecutor& executor, Task& task,
                                                              std::optional<std::uint64_t> content_hash,
                                                              const kiv::base::Clock& clock) {
  const kiv::json::Timestamp started = wall_now(clock);
  const std::optional<std::string> key = occurrence_key(task, content_hash, started);
  if (key) {
    for (const TaskExecution& done : task.executions) {
      // A failed record does not match, so the same occurrence may be tried again. Records are
      // appended below only once they are finished, so a running one was in the task before this
      // call.
      if (done.execution_id == *key &&
          (done.status == TaskStatus::running || done.status == TaskStatus::completed)) {
        kiv::base::diag::info(kExecutorTarget, "occurrence already serviced; skipping",
                              {{"task_id", task.id}, {"occurrence", *key}});
        co_return done;
      }
    }
  }
  TaskExecution execution;
  execution.execution_id = key ? *key : new_task_id();
  execution.started_at = started;
  task.status = TaskStatus::running;

  kiv::multi::AgentSpec spec;
  spec.name = task.name;
  spec.system_prompt = task.system_prompt;
  spec.max_turns = task.max_turns;
  spec.metadata = task.agent_metadata;
  // The runtime and mailbox are made afresh for the occurrence. The agent gets references to them,
  // and these local pointers keep both alive while the coroutine is suspended.
  std::shared_ptr<kiv::engine::Runtime> runtime = kiv::multi::new_agent_runtime(executor.infra);
  std::shared_ptr<kiv::multi::Mailbox> mailbox = kiv::multi::new_mailbox();
  const auto began = clock.now();
  std::string prompt = task.prompt;
  kiv::multi::AgentResult result = co_await executor.runner->run_agent(std::move(spec), std::move(prompt), *runtime, *mailbox);
  // Measured with the clock's now(), whereas the start and finish stamps come from its system
  // time, so the duration need not equal their difference.
  const double duration_ms = std::chrono::duration<double, std::milli>(clock.now() - began).count();
  execution.finished_at = wall_now(clock);
  execution.duration_ms = duration_ms;
  if (!result) {
    execution.status = TaskStatus::failed;
    execution.error = result.error().text();
    // The execution holds the error too, but a trigger loop answers its executions only when it
    // ends: a task that fails is said as it fails, once per task and error (an occurrence that
    // fails again as before is a debug record).
    static constinit kiv::base::diag::OncePerCause said;
    said.emit(kiv::base::diag::Level::warn, kExecutorTarget, fmt::format("{}\n{}", task.id, *execution.error),
              "task failed", {{"task_id", task.id}, {"task_name", task.name}, {"error", *execution.error}});
  } else {
    auto& output = result.value();
    execution.status = TaskStatus::completed;
    execution.answer = std::move(output.answer);
    // A run that came back with a result counts as completed even if it carries an error text;
    // that text is kept beside the answer.
    execution.error = std::move(output.error);
    kiv::base::diag::info(kExecutorTarget, "task completed",
                          {{"task_id", task.id}, {"task_name", task.name}, {"duration_ms", duration_ms}});
  }
  // Holds the start of the run, not its end. The counter takes in failed runs too, while an
  // occurrence answered from an old record returns earlier and changes none of these fields.
  task.last_run_at = started;
  task.run_count += 1;
  task.status = execution.status;
  task.executions.push_back(execution);
  co_return execution;
}

// Turns the schedule text into the loop's pause and throws when it cannot be one. Zero is
// accepted: 1.5 seconds become 1500000000 ns, and 0 gives no pause, in which case runs within the
// same one-second bucket share a key.
std::chrono::nanoseconds loop_period(const Task& task) {
  const double secs = parse_interval_secs(task.schedule);
  // The largest period a nanosecond duration holds, with room to add it to a time point.
  constexpr double kMaxSecs = 9.0e9;
  // NaN and infinity are refused before the conversion, since llround has no defined result for
  // them. The upper bound gives 9.0e18 ns, below the int64 limit of about 9.22e18.
  if (!std::isfinite(secs) || secs < 0 || secs > kMaxSecs) {
    throw LoopScheduleError(fmt::format(
        "invalid interval schedule {}: the period must be a finite, non-negative number of seconds",
        quoted_for_message(task.schedule)));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

// Answers the distinct executions, in order, once the loop ends. The task is taken by value, so
// its new status, counter and records do not reach the caller's object. A schedule error is
// thrown, and the executions collected until then are not returned.
boost::asio::awaitable<std::vector<TaskExecution>> run_task_trigger_loop(
    const TaskExecutor& executor, Task task, std::optional<std::uint32_t> max_iterations, const kiv::base::Clock& clock,
    std::optional<kiv::base::CancellationToken> stop) {
  std::vector<TaskExecution> collected;
  std::set<std::string> seen;
  std::uint64_t count = 0;
  // No maximum means no limit, and a maximum of 0 lets no occurrence start in the three repeating
  // modes.
  const auto limit_reached = [&] { return max_iterations && count >= *max_iterations; };

  switch (task.trigger) {
    case TaskTrigger::once:
    case TaskTrigger::manual: {
      // A single run: the iteration limit, the enabled flag and the stop token are not consulted
      // for these two triggers.
      TaskExecution execution = co_await execute_task_occurrence(executor, task, std::nullopt, clock);
      collected.push_back(std::move(execution));
      co_return collected;
    }
    case TaskTrigger::interval: {
      // Worked out before the enabled test, so a bad schedule is reported for a disabled task as
      // well.
      const std::chrono::nanoseconds period = loop_period(task);
      if (!task.enabled) co_return collected;
      while (!limit_reached()) {
        // The first occurrence starts right away, and the pause begins when a run has ended. With
        // a 60 second period and a 20 second run, starts lie 80 seconds apart.
        TaskExecution execution = co_await execute_task_occurrence(executor, task, std::nullopt, clock);
        collect(collected, seen, std::move(execution));
        ++count;
        // Without this second test the loop would sleep one more period after its last run before
        // returning.
        if (limit_reached()) break;
        task.status = TaskStatus::scheduled;
        if (!co_await wait_or_stop(clock, period, stop)) {
          kiv::base::diag::info(kExecutorTarget, "task cancelled", {{"task_id", task.id}});
          break;
        }
        if (!task.enabled) break;
      }
      co_return collected;
    }
    case TaskTrigger::cron: {
      if (std::optional<std::string> refusal = cron_schedule_refusal(task.schedule)) {
        throw LoopScheduleError(std::move(*refusal));
      }
      OsResult<CronMatcher> compiled = compile_cron(task.schedule);
      const CronMatcher matcher = compiled.value();
      if (!task.enabled) co_return collected;
      while (!limit_reached()) {
        // Read anew in each round, after the previous run has ended, so matches that went by while
        // the agent was busy are not made up. The same reading is used for the search and for the
        // length of the wait.
        const auto now = clock.system_now();
        const auto next = next_cron_match(matcher, now);
        // An expression can be well formed and still name no date, such as 30 February.
        if (!next) {
          throw LoopScheduleError(fmt::format("cron schedule {} never matches", quoted_for_message(task.schedule)));
        }
        task.status = TaskStatus::scheduled;
        if (!co_await wait_or_stop(clock, std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now), stop)) {
          kiv::base::diag::info(kExecutorTarget, "task cancelled", {{"task_id", task.id}});
          break;
        }
        if (!task.enabled) break;
        TaskExecution execution = co_await execute_task_occurrence(executor, task, std::nullopt, clock);
        collect(collected, seen, std::move(execution));
        ++count;
      }
      co_return collected;
    }
    case TaskTrigger::file_watch: {
      // The file is hashed on the blocking pool; the pool's call gets its own copies, since the
      // wait for it may end (cancelled) before the call does.
      const auto hash_now = [&]() -> boost::asio::awaitable<std::optional<std::uint64_t>> {
        if (auto why = watch_path_error(task.watch_path)) throw LoopScheduleError(*why);
        // Bound first: a temporary inside a co_await expression is destroyed twice by g++ 12.
        auto hash = [path = task.watch_path, stop] { return file_content_hash(path, stop); };
        co_return co_await kiv::base::run_off_workers(std::move(hash));
      };
      const auto stopped = [&] { return stop && stop->is_cancelled(); };
      if (auto why = watch_path_error(task.watch_path)) throw LoopScheduleError(*why);
      if (!task.enabled) co_return collected;
      // The content found at the start is only the point of comparison and does not run the task.
      std::optional<std::uint64_t> baseline = co_await hash_now();
      while (!limit_reached()) {
        if (!co_await wait_or_stop(clock, kFilePoll, stop)) {
          kiv::base::diag::info(kExecutorTarget, "file watch cancelled", {{"task_id", task.id}});
          break;
        }
        const std::optional<std::uint64_t> current = co_await hash_now();
        // Without this test a hash cut short would look like a deleted file and start a run. A
        // first hash cut short needs no such test, as the wait above then returns false before
        // anything is compared.
        if (stopped()) {
          // A hash cut short by the stop is no content.
          kiv::base::diag::info(kExecutorTarget, "file watch cancelled", {{"task_id", task.id}});
          break;
        }
        if (current != baseline) {
          // Stored before the run, so a change made while the agent works differs from it and is
          // noticed at the next look.
          baseline = current;
          // If the content goes from A to B, then to A, then to B again, the third change finds
          // B's completed record. It counts as an iteration, but collect does not list it again.
          TaskExecution execution = co_await execute_task_occurrence(executor, task, current, clock);
          collect(collected, seen, std::move(execution));
          ++count;
        }
        if (!task.enabled) break;
      }
      co_return collected;
    }
  }
  co_return collected;
}

// False means either that a task of this name exists or that saving failed; the failure is logged
// as a warning and not thrown, so a caller can carry on without the dream task.
bool create_dream_task_if_absent(const TaskStore& store) {
  for (const Task& task : list_tasks_or_empty(store)) {
    if (task.name == "kiv-dream") return false;
  }
  Task dream = with_trigger(new_task("kiv-dream", "memory.consolidate"), TaskTrigger::interval, "1h");
  try {
    const std::filesystem::path path = save_task(store, dream);
    kiv::base::diag::info(kDreamTarget, "created dream task (1h interval)", {{"path", path.string()}});
    return true;
  } catch (const std::exception& e) {
    kiv::base::diag::warn(kDreamTarget, fmt::format("failed to create dream task: {}", e.what()));
    return false;
  }
}

}  // namespace kiv::scheduler
