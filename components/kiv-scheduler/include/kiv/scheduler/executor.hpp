// Running tasks in the process: occurrence keys, the content hash of watched files, the executor
// of one occurrence, the trigger loop, and the built-in dream task.
//
// - `execute_task_occurrence` runs one occurrence of a task as a single agent through the
//   multi-agent runner and appends its `TaskExecution`; an occurrence whose key already has a
//   running or completed execution is skipped (that execution is returned, the task untouched).
//   It never fails: a runner error is a failed execution.
// - `run_task_trigger_loop` runs a task the way its trigger says, on a `Clock`:
//   once and manual: one occurrence; interval: at once, then after each period
//   (`parse_interval_secs`, refused before any occurrence when negative, infinite, NaN or too
//   large); cron: the expression is checked whole before any occurrence (an invalid one is
//   refused), then each occurrence waits for the next local time the expression matches;
//   file_watch: the file's hash every 2 s (read on the blocking pool, cut short by `stop`), an
//   occurrence for each change after the first look; an empty `watch_path` and a path that is
//   neither a regular file nor a directory (`watch_path_error`) are refused with
//   LoopScheduleError, before any occurrence and at any later look.
//   A disabled interval, cron or file-watch task runs nothing. The loop ends at `max_iterations`
//   occurrences, when `stop` fires ("task cancelled" / "file watch cancelled" on the
//   `kiv_scheduler::executor` target) or when its own await is cancelled (which then propagates).
//   Executions are collected once per execution id.
//
// Occurrences of one executor may run concurrently for different tasks; the executor takes no
// locks (the runner and the shared parts bring their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/scheduler/store.hpp"
#include "kiv/scheduler/task.hpp"

namespace kiv::scheduler {

struct TaskExecutor {
  std::shared_ptr<kiv::multi::AgentRunner> runner;
  kiv::multi::SharedInfra infra;
};

TaskExecutor new_task_executor(std::shared_ptr<kiv::multi::AgentRunner> runner);

// "{id}:once:0", "{id}:cron:{bucket}", "{id}:int:{bucket}", "{id}:file:{hash or 0}"; none for a
// manual task. Buckets count whole periods (at least 1 s; 60 s for a cron expression) since
// `created_at`, 0 before it.
std::optional<std::string> occurrence_key(const Task& task, std::optional<std::uint64_t> content_hash,
                                          kiv::json::Timestamp at);

// SipHash-1-3 (zero key) of the content's length (u64 little-endian) followed by the content;
// none when the file cannot be read, is not a regular file (a directory, a FIFO, a device: never
// opened for reading, so none blocks), or `stop` fires during the read.
std::optional<std::uint64_t> file_content_hash(const std::filesystem::path& path,
                                               const std::optional<kiv::base::CancellationToken>& stop = std::nullopt);

// What `watch_path_error` answers for an empty path.
inline constexpr std::string_view kEmptyWatchPath =
    "a file_watch task needs a watch_path: it is empty, so no file would ever be watched";

// Why `path` cannot be watched: it is empty (`kEmptyWatchPath`), or it exists and is neither a
// regular file nor a directory, e.g. "cannot watch "/tmp/p": it is a named pipe (FIFO); only a
// regular file or a directory can be watched"; none otherwise (an absent file is watched as no
// content).
std::optional<std::string> watch_path_error(const std::filesystem::path& path);

// Runs one occurrence at the clock's wall time (see above).
boost::asio::awaitable<TaskExecution> execute_task_occurrence(const TaskExecutor& executor, Task& task,
                                                              std::optional<std::uint64_t> content_hash,
                                                              const kiv::base::Clock& clock);

// A schedule the loop refuses before running anything.
class LoopScheduleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The period of an interval (or the 60 s of a cron task in the bucket rule), or
// LoopScheduleError "invalid interval schedule {quoted}: the period must be a finite, non-negative
// number of seconds".
std::chrono::nanoseconds loop_period(const Task& task);

// The loop (see above). Throws LoopScheduleError before any occurrence for a bad interval or
// cron schedule or a watched path that cannot be watched.
boost::asio::awaitable<std::vector<TaskExecution>> run_task_trigger_loop(
    const TaskExecutor& executor, Task task, std::optional<std::uint32_t> max_iterations, const kiv::base::Clock& clock,
    std::optional<kiv::base::CancellationToken> stop = std::nullopt);

// Creates "kiv-dream" (prompt "memory.consolidate", interval "1h") unless a stored task has that
// name; true when it was created and saved. A store that cannot be listed counts as empty.
bool create_dream_task_if_absent(const TaskStore& store);

}  // namespace kiv::scheduler
