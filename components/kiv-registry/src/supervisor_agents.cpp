// The supervising task of a started agent and the supervisor's operations on its agents.
#include "kiv/registry/supervisor_agents.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "child_reaper.hpp"
#include "file_growth.hpp"
#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/registry/launch_guards.hpp"

extern char** environ;

namespace kiv::registry {

// The stop channel and handle of one supervising task. The slot holding it is the task's; a task
// whose run is no longer in its slot changes nothing there.
struct AgentRun {
  // Fixed when the agent is started, before the start returns: no thread of the task reads the
  // environment afterwards (a caller may change it once the start or the stop has returned).
  std::map<std::string, std::string> environment;  // the agent process's
  std::optional<std::filesystem::path> pid_file;

  kiv::base::CancellationToken stop;  // cancelled: the task is to end (after its child has exited)
  kiv::base::CancellationToken task;  // cancelled: the task is cancelled at its next wait

  // The child from the moment it is spawned until it exits, so that a stop reaches a child whose
  // pid the slot does not know yet (spawned while the stop began).
  std::mutex mutex;
  bool stopping = false;  // the stop operation has taken this run
  pid_t child = 0;
  kiv::base::CancellationToken child_reaped;  // of the latest child: cancelled once it is reaped
  // While a spawn runs (on the blocking pool, where a cancelled task leaves it running): cancelled
  // once it has handed its child to the reaper or failed, so that a stop can wait for it.
  std::optional<kiv::base::CancellationToken> spawning;
};

namespace {

namespace asio = boost::asio;
namespace diag = kiv::base::diag;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using Millis = std::chrono::milliseconds;

constexpr std::string_view kSupervisorAgentsTarget = "kiv_registry::supervisor";

// ---- timing -------------------------------------------------------------------------------------

// `ms` of the nominal time line, where a second lasts `unit`; saturating far beyond any wait.
Millis scaled(std::uint64_t ms, Millis unit) {
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600 * 1000;  // ten years
  const auto per_second = static_cast<std::uint64_t>(std::max<Millis::rep>(unit.count(), 0));
  if (per_second != 0 && ms > kLongest / per_second * 1000) return Millis(kLongest);
  return Millis(std::min<std::uint64_t>(ms * per_second / 1000, kLongest));
}

// A duration as the error texts show it: "30s", "1.5s", "200ms", "1.5µs", "7ns".
std::string duration_text(std::chrono::nanoseconds d) {
  const std::uint64_t ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view suffix) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
      std::string frac = fmt::format("{:0{}}", fraction, digits);
      frac.erase(frac.find_last_not_of('0') + 1);
      text += "." + frac;
    }
    return text + std::string(suffix);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

// ---- slot changes -------------------------------------------------------------------------------

void mark_agent_state(AgentSlot& slot, AgentRunState status, std::optional<std::uint32_t> pid,
                      std::optional<std::int64_t> started_at) {
  slot.status = status;
  slot.pid = pid;
  slot.started_at = started_at;
  slot.blocked_by_pid.reset();
  if (status == AgentRunState::running) slot.last_exit_code.reset();
}

void record_agent_exit(AgentSlot& slot, int code) {
  slot.last_exit_code = code;
  slot.pid.reset();
  slot.started_at.reset();
}

// Applies `change` to the slot of `id` when it still belongs to `run`; whether it did.
template <typename F>
asio::awaitable<bool> update_slot(const Supervisor& supervisor, const std::string& id, const AgentRun* run,
                                  F& change) {
  auto guard = co_await supervisor.table().lock.write();
  auto it = supervisor.table().slots.find(id);
  if (it == supervisor.table().slots.end() || it->second.run.get() != run) co_return false;
  change(it->second);
  co_return true;
}

// ---- spawning -----------------------------------------------------------------------------------

bool inherited_variable(std::string_view name) {
  static constexpr std::string_view kAllowed[] = {"PATH", "HOME",   "USER", "LOGNAME",       "SHELL",
                                                  "LANG", "TZ", "TMPDIR", "KIV_DAEMON_URL"};
  return name.starts_with("LC_") || std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed);
}

std::map<std::string, std::string> agent_environment(const AgentProcessSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || !inherited_variable(text.substr(0, eq))) continue;
    env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  env["KIV_AGENT_ID"] = spec.id;
  if (!spec.token.empty()) env["KIV_AGENT_TOKEN"] = spec.token;
  for (const auto& [name, value] : spec.env) env[name] = value;
  return env;
}

std::filesystem::path agent_log_path(const std::filesystem::path& logs_dir, std::string_view id,
                                     std::string_view stream) {
  return logs_dir / fmt::format("{}.{}.log", id, stream);
}

// How soon after a look that found the logs within the limit the next one may come: at least
// `kLookPause` (an agent that writes without pause costs at most about a thousand looks a second,
// and outgrows the limit between two of them by what it writes in a millisecond), and while the
// logs grow steadily, half the time the fastest of them would take to reach the limit at the pace
// seen since the look before, up to `kLongestLookPause`: a rotation then costs a few looks rather
// than one a millisecond, and a writer that speeds up overshoots by what it writes in that time.
constexpr Millis kLookPause{1};
constexpr Millis kLongestLookPause{8};

// A log's size as a look found it (0 when it is not there).
std::uint64_t log_size(const std::filesystem::path& log) {
  struct stat st {};
  return ::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The pause after a look that found the logs within the limit; `before` and `now` are the sizes
// found by the look before and this one, `elapsed` the time between them.
std::chrono::nanoseconds look_pause(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& now,
                                    std::chrono::nanoseconds elapsed, std::uint64_t limit) {
  std::chrono::nanoseconds pause = kLongestLookPause;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] < before[i]) return kLookPause;  // rotated or replaced meanwhile: no pace to go by
    const std::uint64_t grown = now[i] - before[i];
    if (grown == 0) continue;
    // (limit - now) / (grown / elapsed) / 2, in whole nanoseconds without overflow.
    const long double until = static_cast<long double>(limit - std::min(now[i], limit)) /
                              static_cast<long double>(grown) * static_cast<long double>(elapsed.count()) / 2;
    if (until < static_cast<long double>(pause.count())) pause = std::chrono::nanoseconds(static_cast<std::int64_t>(until));
  }
  return std::max<std::chrono::nanoseconds>(pause, kLookPause);
}

// Keeps the logs within the limit while the agent runs; ends only by cancellation. While the logs
// grow they are looked at on a timer of this loop's own (`look_pause`); once a look finds nothing
// written since the one before, the growth watch is set and the loop waits for the next write, or
// `log_check_interval`, which is the only timer where no watch could be set up. The watch is never
// set while the logs grow, since every write to a watched file costs the agent the kernel's work.
asio::awaitable<void> watch_agent_logs(std::filesystem::path logs_dir, std::string id, SupervisorTimings timings) {
  const Millis interval = std::max(timings.log_check_interval, Millis(1));
  const std::uint64_t limit = timings.log_limit_bytes;
  const std::vector<std::filesystem::path> logs{agent_log_path(logs_dir, id, "stdout"),
                                                agent_log_path(logs_dir, id, "stderr")};
  // The first look comes once the watch is set: what the agent wrote before is seen there.
  auto growth = detail::FileGrowthWatch::open(co_await asio::this_coro::executor, logs);
  bool armed = growth != nullptr;  // whether the watch is set for the next write
  std::vector<std::uint64_t> sizes(logs.size(), 0);
  std::vector<std::uint64_t> before(logs.size(), 0);
  std::vector<LogRotationPace> paces(logs.size());
  auto looked = kiv::base::real_clock().now();
  bool paced = false;  // whether `before` holds the look before this one, with no rotation between
  for (;;) {
    const auto now = kiv::base::real_clock().now();
    std::transform(logs.begin(), logs.end(), sizes.begin(), log_size);
    if (std::any_of(sizes.begin(), sizes.end(), [&](std::uint64_t size) { return size > limit; })) {
      // By value: a cancelled wait leaves the job running after this frame is gone.
      auto rotate = [logs, limit, paces]() mutable {
        for (std::size_t i = 0; i < logs.size(); ++i) rotate_agent_log(logs[i], limit, LogCut::collapse, &paces[i]);
        return paces;
      };
      paces = co_await kiv::base::run_blocking(std::move(rotate));
      paced = false;
      if (growth) continue;  // looked at again at once
    } else {
      const bool quiet = paced && sizes == before;
      const auto pause = paced ? look_pause(before, sizes, now - looked, limit) : std::chrono::nanoseconds(kLookPause);
      before.swap(sizes);
      looked = now;
      paced = true;
      if (growth && !quiet) {
        co_await kiv::base::sleep_for(kiv::base::real_clock(), pause);
        continue;
      }
      if (growth && !armed) {
        // Looked at once more with the watch set: a write just before it was set raised nothing.
        armed = growth->arm();
        if (!armed) growth.reset();  // the looks are left to the timer, never the agent unwatched
        continue;
      }
    }
    if (growth) {
      auto written = growth->written();
      auto timer = kiv::base::sleep_for(kiv::base::real_clock(), interval);
      try {
        const auto woke = co_await (std::move(written) || std::move(timer));
        if (woke.index() == 0) armed = false;  // a written file's watch is gone with its event
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        growth.reset();  // as above
      }
    } else {
      co_await kiv::base::sleep_for(kiv::base::real_clock(), interval);
    }
  }
}

struct Spawned {
  pid_t pid = 0;
  std::string error;  // the spawn failure, when pid is 0
};

// Checks the command, spawns the program with its log files, writes the pid file and hands the
// child to the reaper, which removes the pid file (when it still names the child) before reaping
// it and then sends the exit code. Blocking; nothing is left unwatched when its caller goes away.
Spawned spawn_agent_child(const AgentProcessSpec& spec, const std::filesystem::path& logs_dir,
                          const std::shared_ptr<AgentRun>& run,
                          std::shared_ptr<kiv::base::OneshotSender<int>> exit_sender) {
  struct Ended {
    const std::shared_ptr<AgentRun>& run;
    ~Ended() {
      std::optional<kiv::base::CancellationToken> spawning;
      {
        std::lock_guard lock(run->mutex);
        spawning = std::exchange(run->spawning, std::nullopt);
      }
      if (spawning) spawning->cancel();
    }
  } ended{run};
  if (auto invalid = validate_agent_command(spec.command)) return Spawned{0, invalid->display()};
  kiv::base::ProcessSpec command = new_agent_command(spec.command);
  command.args = spec.args;
  command.cwd = spec.cwd;
  command.clear_env = true;
  command.env = run->environment;
  const kiv::base::DetachedOutput output{
      .stdout_path = agent_log_path(logs_dir, spec.id, "stdout").string(),
      .stderr_path = agent_log_path(logs_dir, spec.id, "stderr").string(),
      .create_mode = 0600,
  };
  pid_t pid = 0;
  try {
    pid = kiv::base::spawn_detached(command, output);
  } catch (const std::exception& e) {
    return Spawned{0, e.what()};
  }
  if (pid <= 0) return Spawned{0, "child spawned without pid"};
  write_pid_file_at(run->pid_file, spec.id, pid);
  bool stopping = false;
  const kiv::base::CancellationToken reaped;
  {
    std::lock_guard lock(run->mutex);
    run->child = pid;
    run->child_reaped = reaped;
    stopping = run->stopping;
  }
  detail::reap_child(
      pid,
      [pid, run] {
        {
          std::lock_guard lock(run->mutex);
          if (run->child == pid) run->child = 0;
        }
        remove_pid_file_at(run->pid_file, pid);
      },
      [exit_sender, reaped](int code) {
        reaped.cancel();
        exit_sender->send(code);
      });
  // A stop that began during the spawn has already looked for the child and missed it.
  if (stopping) signal_agent_process(pid, SIGKILL);
  return Spawned{pid, {}};
}

// ---- the supervising task -----------------------------------------------------------------------

// Sleeps for `d` unless the stop comes first; whether the stop came.
asio::awaitable<bool> sleep_unless_stopped(const AgentRun& run, Millis d) {
  if (run.stop.is_cancelled()) co_return true;
  auto sleep = kiv::base::sleep_for(kiv::base::real_clock(), d);
  auto stopped = run.stop.cancelled();
  auto race = std::move(sleep) || std::move(stopped);
  co_await std::move(race);
  co_return run.stop.is_cancelled();
}

asio::awaitable<void> supervise_agent_process(Supervisor supervisor, AgentProcessSpec spec,
                                              std::shared_ptr<AgentRun> run) {
  const std::string id = spec.id;
  const Millis unit = supervisor.timings().backoff_unit;
  for (;;) {
    if (run->stop.is_cancelled()) co_return;

    if (const auto foreign = check_external_instance_at(run->pid_file, id)) {
      const std::uint64_t wait_secs = std::max<std::uint64_t>(spec.backoff_secs, 5);
      diag::warn(kSupervisorAgentsTarget,
                 fmt::format("external agent instance still alive (pid file). Supervisor refusing to double-spawn; "
                             "sleeping {}s then re-checking. Stop it with `kill {}` then `kiv restart {}`, or leave "
                             "it \u2014 supervision resumes automatically once it exits.",
                             wait_secs, *foreign, base::utf8::excerpt(id)),
                 {{"agent", id}, {"pid", *foreign}});
      auto block = [&](AgentSlot& slot) {
        mark_agent_state(slot, AgentRunState::backoff, std::nullopt, std::nullopt);
        slot.blocked_by_pid = *foreign;
      };
      if (!co_await update_slot(supervisor, id, run.get(), block)) co_return;
      const Millis wait = wait_secs > std::numeric_limits<std::uint64_t>::max() / 1000
                              ? scaled(std::numeric_limits<std::uint64_t>::max(), unit)
                              : scaled(wait_secs * 1000, unit);
      if (co_await sleep_unless_stopped(*run, wait)) co_return;
      continue;
    }

    auto [exit_sender, exit_receiver] = kiv::base::make_oneshot<int>();
    auto shared_sender = std::make_shared<kiv::base::OneshotSender<int>>(std::move(exit_sender));
    auto spawn = [spec, logs = supervisor.logs_dir(), run, shared_sender] {
      return spawn_agent_child(spec, logs, run, shared_sender);
    };
    shared_sender.reset();
    // A stop either sees the spawn under way (and waits for it) or comes first (and none starts).
    bool stopped_first = false;
    {
      std::lock_guard lock(run->mutex);
      stopped_first = run->stopping;
      if (!stopped_first) run->spawning = kiv::base::CancellationToken();
    }
    if (stopped_first) co_return;
    const Spawned spawned = co_await kiv::base::run_blocking(std::move(spawn));

    bool after_exit = false;
    if (spawned.pid > 0) {
      const auto pid = static_cast<std::uint32_t>(spawned.pid);
      const auto started_at = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
      auto mark_running = [&](AgentSlot& slot) {
        mark_agent_state(slot, AgentRunState::running, pid, started_at);
      };
      if (!co_await update_slot(supervisor, id, run.get(), mark_running)) {
        // The slot is no longer this task's. A stop signals the child itself; a run replaced by a
        // newer start leaves nobody else to end it.
        bool stopping = false;
        {
          std::lock_guard lock(run->mutex);
          stopping = run->stopping;
        }
        if (!stopping) signal_agent_process(spawned.pid, SIGKILL);
        co_return;
      }

      std::optional<int> code;
      {
        auto stopped = run->stop.cancelled();
        auto exited = exit_receiver.recv();
        auto logs = watch_agent_logs(supervisor.logs_dir(), id, supervisor.timings());
        auto race = std::move(stopped) || std::move(exited) || std::move(logs);
        auto first = co_await std::move(race);
        if (first.index() == 1) code = std::get<1>(first).value_or(-1);
      }
      if (run->stop.is_cancelled()) {
        // The stop operation signals the child; the reaper removes the pid file once it exits.
        if (!code) {
          auto exited = exit_receiver.recv();
          co_await std::move(exited);
        }
        co_return;
      }
      auto record = [&](AgentSlot& slot) { record_agent_exit(slot, *code); };
      if (!co_await update_slot(supervisor, id, run.get(), record)) co_return;

      const bool restart = spec.restart == RestartPolicy::always ||
                           (spec.restart == RestartPolicy::on_failure && *code != 0);
      if (!restart) {
        auto stop = [&](AgentSlot& slot) {
          mark_agent_state(slot, AgentRunState::stopped, std::nullopt, std::nullopt);
        };
        co_await update_slot(supervisor, id, run.get(), stop);
        co_return;
      }
      after_exit = true;
    } else {
      diag::error(kSupervisorAgentsTarget, "spawn failed", {{"agent", id}, {"error", spawned.error}});
      auto record = [&](AgentSlot& slot) { record_agent_exit(slot, -1); };
      if (!co_await update_slot(supervisor, id, run.get(), record)) co_return;
    }

    std::uint32_t count = 0;
    auto enter_backoff = [&](AgentSlot& slot) {
      if (slot.restart_count != std::numeric_limits<std::uint32_t>::max()) ++slot.restart_count;
      slot.status = AgentRunState::backoff;
      count = slot.restart_count;
    };
    if (!co_await update_slot(supervisor, id, run.get(), enter_backoff)) co_return;
    if (count > spec.max_restarts) {
      if (after_exit) {
        diag::warn(kSupervisorAgentsTarget, "agent exceeded max_restarts; marking errored",
                   {{"agent", id}, {"count", count}, {"max", spec.max_restarts}});
      }
      auto errored = [&](AgentSlot& slot) { slot.status = AgentRunState::errored; };
      co_await update_slot(supervisor, id, run.get(), errored);
      co_return;
    }
    const Millis delay = restart_backoff_delay(spec.backoff_secs, count);
    if (co_await sleep_unless_stopped(*run, scaled(static_cast<std::uint64_t>(delay.count()), unit))) co_return;
  }
}

// The task as spawned: its cancellation is its normal end.
asio::awaitable<void> run_supervising_task(Supervisor supervisor, AgentProcessSpec spec,
                                           std::shared_ptr<AgentRun> run) {
  const std::string id = spec.id;
  const kiv::base::CancellationToken cancel = run->task;
  try {
    auto body = supervise_agent_process(std::move(supervisor), std::move(spec), std::move(run));
    co_await kiv::base::until_cancelled(std::move(body), cancel);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      diag::error(kSupervisorAgentsTarget, "supervising task failed", {{"agent", id}, {"error", std::string_view(e.what())}});
    }
  }
}

// ---- operations ---------------------------------------------------------------------------------

// Ends the agent's task and process: the run is taken out of the slot, its stop signalled, the
// process signalled (and, gracefully, waited for), then the task cancelled.
// Ends a run taken out of its slot (or, without one, the process of `pid`).
// How long a stop waits for the reaper after the last signal (a child the kernel cannot end at
// once, such as one in uninterruptible sleep, does not hold the stop for ever).
constexpr std::chrono::seconds kReapWaitLimit{10};

asio::awaitable<void> end_run(const Supervisor& supervisor, std::shared_ptr<AgentRun> run,
                              std::optional<std::uint32_t> pid, bool forced) {
  kiv::base::CancellationToken reaped;
  if (run) {
    std::optional<kiv::base::CancellationToken> spawning;
    auto take_child = [&] {
      std::lock_guard lock(run->mutex);
      reaped = run->child_reaped;
      run->stopping = true;
      spawning = run->spawning;
      // The run knows its child until the reaper has it; the slot's pid may already name a
      // reaped (and so reusable) pid.
      pid.reset();
      if (run->child > 0) pid = static_cast<std::uint32_t>(run->child);
    };
    take_child();
    run->stop.cancel();
    // A spawn under way kills the child it makes (it sees the stop) and hands it to the reaper:
    // the stop waits for it, so that nothing it started runs on after the stop returns.
    if (spawning && !spawning->is_cancelled()) {
      auto sleep = kiv::base::sleep_for(kiv::base::real_clock(), kReapWaitLimit);
      auto spawned = spawning->cancelled();
      auto race = std::move(sleep) || std::move(spawned);
      co_await std::move(race);
      take_child();
    }
  }
  if (pid) {
    if (forced) {
      signal_agent_process(*pid, SIGKILL);
    } else {
      signal_agent_process(*pid, SIGTERM);
      const auto limit = std::max<std::chrono::nanoseconds>(supervisor.timings().grace_period, 1s);
      const auto probe = std::max<std::chrono::nanoseconds>(supervisor.timings().stop_probe_interval, 1ms);
      std::chrono::nanoseconds waited{0};
      for (;;) {
        if (waited >= limit) {
          signal_agent_process(*pid, SIGKILL);
          break;
        }
        if (!process_alive(*pid) || reaped.is_cancelled()) break;
        // The probe's sleep ends early when the reaper has the child.
        auto sleep = kiv::base::sleep_for(kiv::base::real_clock(), probe);
        auto gone = reaped.cancelled();
        auto race = std::move(sleep) || std::move(gone);
        co_await std::move(race);
        waited += probe;
      }
    }
    // The stop ends once the reaper has the child, and with it the pid file: a start right after
    // a stop would otherwise find the dying child's file and take it for another instance.
    if (run && !reaped.is_cancelled()) {
      auto sleep = kiv::base::sleep_for(kiv::base::real_clock(), kReapWaitLimit);
      auto gone = reaped.cancelled();
      auto race = std::move(sleep) || std::move(gone);
      co_await std::move(race);
    }
  }
  if (run) run->task.cancel();
}

asio::awaitable<void> stop_agent_process(const Supervisor& supervisor, const std::string& id, bool forced) {
  std::shared_ptr<AgentRun> run;
  std::optional<std::uint32_t> pid;
  {
    auto guard = co_await supervisor.table().lock.write();
    auto it = supervisor.table().slots.find(id);
    if (it == supervisor.table().slots.end()) co_return;
    run = std::move(it->second.run);
    it->second.run.reset();
    pid = it->second.pid;
  }
  co_await end_run(supervisor, std::move(run), pid, forced);
}

ManagedAgent placeholder_view(const std::string& id) {
  AgentProcessSpec spec;
  spec.id = id;
  spec.name = id;
  ManagedAgent view = build_managed_agent(spec);
  view.status = AgentRunState::starting;
  return view;
}

void sort_views(std::vector<ManagedAgent>& views) {
  std::sort(views.begin(), views.end(),
            [](const ManagedAgent& a, const ManagedAgent& b) { return a.spec.id < b.spec.id; });
}

}  // namespace

std::chrono::milliseconds restart_backoff_delay(std::uint64_t backoff_secs, std::uint32_t count,
                                                std::chrono::system_clock::time_point now) {
  const std::uint64_t base = std::max<std::uint64_t>(backoff_secs, 1);
  const std::uint32_t exponent = std::min<std::uint32_t>(count == 0 ? 0 : count - 1, 16);
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  const bool overflows = base > std::numeric_limits<std::uint64_t>::max() / factor;
  const std::uint64_t secs = overflows ? 60 : std::min<std::uint64_t>(base * factor, 60);
  std::uint64_t jitter = 0;
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch >= std::chrono::system_clock::duration::zero()) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    jitter = static_cast<std::uint64_t>(nanos) % (secs * 125);
  }
  return std::chrono::milliseconds(secs * 1000 + jitter);
}

std::chrono::milliseconds restart_backoff_delay(std::uint64_t backoff_secs, std::uint32_t count) {
  return restart_backoff_delay(backoff_secs, count, std::chrono::system_clock::now());
}

namespace {

// Copies up to `length` bytes of `from` at `offset` to `to` at its file position, inside the
// kernel where it can (a plain read and write elsewhere); stops early at the end of `from`. The
// errno (0 on success) and, in `copied`, how much was copied.
int copy_range(int from, std::uint64_t offset, std::uint64_t length, int to, std::uint64_t& copied) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  copied = 0;
  bool in_kernel = true;
  std::unique_ptr<char[]> buffer;
  while (copied < length) {
    const std::uint64_t want = std::min<std::uint64_t>(length - copied, std::uint64_t{1} << 30);
    ssize_t n = 0;
#if defined(__linux__)
    if (in_kernel) {
      auto at = static_cast<off_t>(offset + copied);
      n = ::copy_file_range(from, &at, to, nullptr, static_cast<std::size_t>(want), 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        in_kernel = false;
        continue;
      }
    } else
#endif
    {
      if (!buffer) buffer.reset(new char[kChunk]);
      n = ::pread(from, buffer.get(), std::min<std::uint64_t>(want, kChunk), static_cast<off_t>(offset + copied));
      if (n > 0) {
        if (const int error = kiv::base::write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) {
          return error;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Removes the log's first `length` bytes, a multiple of the block size short of its end, moving
// what follows to the top; 0 or the errno. The file system drops the head's pages unwritten, and
// writes out what follows before it moves it.
int collapse_head(int fd, std::uint64_t length) {
#if defined(FALLOC_FL_COLLAPSE_RANGE)
  int rc = 0;
  do {
    rc = ::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
#else
  (void)fd;
  (void)length;
  return EOPNOTSUPP;
#endif
}

// The first line start after `from` and before `end` (from the next byte after a line feed, when
// that byte is still before `end`), else `from`. Reads a small piece of the log.
std::uint64_t first_line_start(int fd, std::uint64_t from, std::uint64_t end) {
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  char piece[kPiece];
  for (std::uint64_t at = from; at < end;) {
    const ssize_t n = ::pread(fd, piece, std::min<std::uint64_t>(kPiece, end - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (const void* nl = std::memchr(piece, '\n', static_cast<std::size_t>(n))) {
      const std::uint64_t next = at + static_cast<std::uint64_t>(static_cast<const char*>(nl) - piece) + 1;
      return next < end ? next : from;
    }
    at += static_cast<std::uint64_t>(n);
  }
  return from;
}

// How far apart the places where a collapse may cut a log lie: a multiple of the file system's
// block, as the collapse requires, and where the limit leaves room for it (an eighth of it), of
// 64 KiB. The page cache holds a file in folios aligned to their size within it, as large as the
// writes that fill them allow; a cut by another amount moves what the agent writes next off the
// boundaries of the folios it filled, and its writes then fill smaller ones, at up to twice the
// cost a byte to the agent and to the next cut (a writer of 8 KiB at a time ran a quarter
// slower). A larger step saves less and leaves the collapse more to write out.
std::uint64_t collapse_step(std::uint64_t block, std::uint64_t limit) {
  std::uint64_t step = std::uint64_t{64} << 10;
  while (step > block && step > limit / 8) step /= 2;
  return step % block == 0 ? step : block;
}

// Copies what the agent appended after `head` into `to` behind the head, up to `ahead` bytes past
// `head` and a `step` boundary short of the log's end, in a few rounds while a round still finds a
// step more; the head's new end, or the errno in `error`. `pace` learns how much the agent had
// appended to the log since it was `measured` bytes long by the first round.
std::uint64_t catch_up(int fd, std::uint64_t measured, std::uint64_t head, std::uint64_t ahead, std::uint64_t step,
                       int to, LogRotationPace* pace, int& error) {
  constexpr int kRounds = 4;
  error = 0;
  std::uint64_t at = head;
  for (int round = 0; round < kRounds; ++round) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) break;  // no more taken in: the cut stays where it is
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (round == 0 && pace != nullptr) pace->written_meanwhile = size > measured ? size - measured : 0;
    if (size <= at + step) break;
    const std::uint64_t until = std::min((size - 1) / step * step, head + ahead);
    if (until <= at) break;
    std::uint64_t copied = 0;
    error = copy_range(fd, at, until - at, to, copied);
    if (error == 0 && copied != until - at) error = EIO;  // the log shrank under the copy
    if (error != 0) return at;
    at = until;
  }
  return at;
}

}  // namespace

bool rotate_agent_log(const std::filesystem::path& log, std::uint64_t limit, LogCut cut, LogRotationPace* pace) {
  const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;  // not there yet: nothing to rotate
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto warn = [&](std::string_view step, int error) {
    diag::warn(kSupervisorAgentsTarget, "log rotation failed",
               {{"log", log.string()}, {"step", step}, {"error", std::string_view(std::strerror(error))}});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    warn("stat", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= limit) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The head that leaves the log: up to a `step` boundary short of its end where the head can be
  // collapsed out of it (the agent appends, so the range stays short of the end), else all of it.
  const std::uint64_t block = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
  const std::uint64_t step = collapse_step(block, limit);
  const std::uint64_t aligned = (size - 1) / step * step;
  bool collapsing = cut == LogCut::collapse && aligned > 0;
  std::uint64_t head = collapsing ? aligned : size;
  // What `<log>.1` takes after the head when collapsing (three quarters of what the agent wrote on
  // while the rotation before copied, so that a writer that keeps its pace seldom leaves it short),
  // and so what it takes of the head: its last `limit - ahead` bytes, from their first line start.
  const std::uint64_t ahead =
      collapsing && pace != nullptr ? std::min(pace->written_meanwhile / 4 * 3, limit / 2) / step * step : 0;
  const std::uint64_t span = limit - ahead;
  const std::uint64_t kept = first_line_start(fd, head > span ? head - span : 0, head);
  std::uint64_t first = kept;  // where `<log>.1` starts in the log

  std::filesystem::path rotated = log;
  rotated += ".1";
  static constexpr kiv::base::AtomicWriteOptions kOptions{
      .mode = 0600, .keep_existing_mode = false, .sync = false, .reuse_spare = true};
  std::optional<kiv::base::AtomicReplacement> replacement;
  try {
    replacement.emplace(rotated, kOptions);
    std::uint64_t copied = 0;
    if (const int error = copy_range(fd, kept, head - kept, replacement->fd(), copied)) {
      replacement->abandon("failed to write file", error);
    }
    if (collapsing) {
      const std::uint64_t measured_head = head;
      int error = 0;
      head = catch_up(fd, size, measured_head, ahead, step, replacement->fd(), pace, error);
      if (error != 0) replacement->abandon("failed to write file", error);
      // A writer that slowed down left less to take in than `<log>.1` left out of the head: when
      // that is more than a sixty-fourth of the limit, `<log>.1` is copied again, whole.
      if (measured_head + ahead - head > limit / 64) {
        first = first_line_start(fd, head > limit ? head - limit : 0, head);
        if (::ftruncate(replacement->fd(), 0) != 0 || ::lseek(replacement->fd(), 0, SEEK_SET) != 0) {
          replacement->abandon("failed to write file", errno);
        }
        if (const int again = copy_range(fd, first, head - first, replacement->fd(), copied)) {
          replacement->abandon("failed to write file", again);
        }
      }
    }
    replacement->commit();
  } catch (const kiv::base::FileError& e) {
    warn("write", e.error_number());
    replacement.reset();
    // The log keeps the part that `<log>.1` was to take, and all after it: only the older part
    // goes, as a rotation would have dropped it.
    const std::uint64_t older = kept / step * step;
    if (collapsing && (older == 0 || collapse_head(fd, older) == 0)) return true;
    // Elsewhere the part is read (with what the agent appends meanwhile, until the read that
    // finds the end, at most twice the limit), the log emptied and the part written back.
    std::string part;
    const std::uint64_t most = std::max<std::uint64_t>(2 * std::min<std::uint64_t>(limit, 1ull << 40), 1u << 20);
    for (char chunk[65536];;) {
      const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(kept + part.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        warn("read", errno);
        return true;  // the log is left whole
      }
      if (n == 0 || part.size() >= most) break;
      part.append(chunk, static_cast<std::size_t>(n));
    }
    if (::ftruncate(fd, 0) != 0) {
      warn("truncate", errno);
      return true;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    const int error = flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0 ? errno : kiv::base::write_all(fd, part);
    if (error != 0) warn("restore", error);
    return true;
  }
  if (collapsing) {
#if defined(SYNC_FILE_RANGE_WRITE)
    // The collapse writes out what follows the head before it moves it, holding the agent's
    // writes meanwhile: that write-out starts now, while the agent can still write.
    (void)::sync_file_range(fd, static_cast<off_t>(head), 0, SYNC_FILE_RANGE_WRITE);
#endif
    const int error = collapse_head(fd, head);
    if (error == 0) return true;
    if (error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) warn("collapse", error);
    collapsing = false;  // the file system cannot: the head is cut by truncation below
  }

  // What the agent appended since the head was measured goes after it into `<log>.1`, copied until
  // the copy that finds the end; the log is emptied right after it, and the agent writes on at its
  // top. An agent that writes faster than this copies is cut off after four times the limit.
  const int out = ::open(rotated.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0 || ::lseek(out, 0, SEEK_END) < 0) {
    warn("write", errno);
    if (out >= 0) ::close(out);
    return true;  // the log is left whole: `<log>.1` repeats its head until the next rotation
  }
  const Closer out_closer{out};
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
  const std::uint64_t most = std::min<std::uint64_t>(std::max<std::uint64_t>(limit, kChunk), 1ull << 40) * 4;
  std::uint64_t at = head;
  for (;;) {
    std::uint64_t copied = 0;
    if (const int error = copy_range(fd, at, most - (at - head), out, copied)) {
      warn("write", error);
      return true;  // as above: nothing is lost
    }
    at += copied;
    if (copied == 0 || at - head >= most) break;
  }
  if (::ftruncate(fd, 0) != 0) {
    warn("truncate", errno);
    return true;
  }
  // `<log>.1` is trimmed to its last `limit` bytes again, from a line start (off the agent's way:
  // the log has been emptied already). A failure leaves it longer, nothing lost.
  const std::uint64_t written = at - first;
  if (at > head && written > limit) {
    const std::uint64_t from = first_line_start(out, written - limit, written);
    try {
      kiv::base::AtomicReplacement trimmed(rotated, kOptions);
      std::uint64_t copied = 0;
      if (const int error = copy_range(out, from, written - from, trimmed.fd(), copied)) {
        trimmed.abandon("failed to write file", error);
      }
      trimmed.commit();
    } catch (const kiv::base::FileError& e) {
      warn("write", e.error_number());
    }
  }
  return true;
}

std::vector<CommandCheck> collect_agent_health_rows(const std::vector<AgentProcessSpec>& specs) {
  std::vector<CommandCheck> rows;
  rows.reserve(specs.size());
  for (const AgentProcessSpec& spec : specs) {
    CommandCheck row{.id = spec.id, .command = spec.command, .ok = true};
    if (auto failure = validate_agent_command(spec.command)) {
      row.ok = false;
      row.reason = failure->display();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<std::vector<ManagedAgent>> supervisor_list_agents(Supervisor supervisor) {
  std::vector<ManagedAgent> views;
  {
    auto guard = co_await supervisor.table().lock.read();
    views.reserve(supervisor.table().slots.size());
    for (const auto& [id, slot] : supervisor.table().slots) views.push_back(build_managed_agent(slot));
  }
  sort_views(views);
  co_return views;
}

asio::awaitable<std::vector<CommandCheck>> supervisor_check_agents(Supervisor supervisor) {
  std::vector<CommandCheck> rows;
  {
    auto guard = co_await supervisor.table().lock.read();
    std::vector<AgentProcessSpec> specs;
    specs.reserve(supervisor.table().slots.size());
    for (const auto& [id, slot] : supervisor.table().slots) specs.push_back(slot.spec);
    rows = collect_agent_health_rows(specs);
  }
  std::sort(rows.begin(), rows.end(), [](const CommandCheck& a, const CommandCheck& b) { return a.id < b.id; });
  co_return rows;
}

asio::awaitable<std::optional<ManagedAgent>> supervisor_get_agent(Supervisor supervisor, std::string id) {
  auto guard = co_await supervisor.table().lock.read();
  const auto it = supervisor.table().slots.find(id);
  if (it == supervisor.table().slots.end()) co_return std::nullopt;
  co_return build_managed_agent(it->second);
}

asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_wait_for_agent(
    Supervisor supervisor, std::string id, std::vector<AgentRunState> targets, std::chrono::nanoseconds timeout,
    std::chrono::nanoseconds poll_interval) {
  const kiv::base::Clock& clock = kiv::base::real_clock();
  const auto deadline = clock.now() + std::max<std::chrono::nanoseconds>(timeout, 0ns);
  const auto interval = std::max<std::chrono::nanoseconds>(poll_interval, 10ms);
  for (;;) {
    auto view = co_await supervisor_get_agent(supervisor, id);
    if (!view) co_return SupervisorError{.kind = SupervisorErrorKind::not_found, .subject = id};
    if (std::find(targets.begin(), targets.end(), view->status) != targets.end()) co_return std::move(*view);
    const auto now = clock.now();
    if (now >= deadline) {
      co_return SupervisorError{.kind = SupervisorErrorKind::timeout,
                                .subject = id,
                                .reason = duration_text(timeout),
                                .last_status = view->status};
    }
    const auto nap = std::min<kiv::base::Clock::Duration>(interval, deadline - now);
    co_await kiv::base::sleep_for(clock, nap);
  }
}

asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_upsert_agent(Supervisor supervisor,
                                                                                AgentProcessSpec spec) {
  auto checked_id = validate_agent_id(spec.id);
  if (!checked_id.ok()) co_return checked_id.error();
  if (auto invalid = validate_agent_command(spec.command)) co_return std::move(*invalid);
  {
    auto guard = co_await supervisor.table().lock.write();
    auto& slots = supervisor.table().slots;
    const auto it = slots.find(spec.id);
    if (spec.token.empty()) {
      if (it != slots.end() && !it->second.spec.token.empty()) {
        spec.token = it->second.spec.token;
      } else {
        auto token = generate_agent_token();
        if (!token.ok()) co_return token.error();
        spec.token = std::move(token).value();
      }
    }
    if (it != slots.end()) {
      it->second.spec = spec;
    } else {
      slots.emplace(spec.id, AgentSlot{.spec = spec});
    }
  }
  auto mirrored = co_await supervisor.sync_manifest_mirror();
  if (mirrored) co_return std::move(*mirrored);
  co_return build_managed_agent(spec);
}

asio::awaitable<base::Expected<bool, SupervisorError>> supervisor_remove_agent(Supervisor supervisor, std::string id) {
  // The id rule alone, not the length: removing makes no file, and an entry stored before long
  // ids were refused can still go.
  if (!is_valid_agent_id(id)) co_return SupervisorError{SupervisorErrorKind::invalid_id, id};
  co_await supervisor_stop_agent(supervisor, id, StopSignal::term);
  bool removed = false;
  {
    auto guard = co_await supervisor.table().lock.write();
    removed = supervisor.table().slots.erase(id) != 0;
  }
  if (!removed) co_return false;
  auto mirrored = co_await supervisor.sync_manifest_mirror();
  if (mirrored) co_return std::move(*mirrored);
  co_return true;
}

asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_start_agent(Supervisor supervisor,
                                                                               std::string id) {
  auto checked_id = validate_agent_id(id);
  if (!checked_id.ok()) co_return checked_id.error();
  AgentProcessSpec spec;
  {
    auto guard = co_await supervisor.table().lock.read();
    const auto it = supervisor.table().slots.find(id);
    if (it == supervisor.table().slots.end()) {
      co_return SupervisorError{.kind = SupervisorErrorKind::not_found, .subject = id};
    }
    if (it->second.status == AgentRunState::starting || it->second.status == AgentRunState::running) {
      co_return build_managed_agent(it->second);
    }
    spec = it->second.spec;
  }
  co_await stop_agent_process(supervisor, id, false);

  kiv::base::AsyncRuntime* runtime = kiv::base::AsyncRuntime::current();
  if (runtime == nullptr) {
    co_return SupervisorError{.kind = SupervisorErrorKind::other,
                              .subject = "agents can only be started on a worker of an async runtime"};
  }
  auto run = std::make_shared<AgentRun>();
  run->environment = agent_environment(spec);
  run->pid_file = agent_pid_file_path(id);
  std::shared_ptr<AgentRun> previous;
  {
    // The task is spawned under the lock, so its first slot change waits for the hand-over. A slot
    // removed meanwhile gets no task: nothing would be there to stop its process.
    auto guard = co_await supervisor.table().lock.write();
    const auto it = supervisor.table().slots.find(id);
    if (it != supervisor.table().slots.end()) {
      it->second.status = AgentRunState::starting;
      it->second.restart_count = 0;
      previous = std::exchange(it->second.run, run);
      runtime->spawn(run_supervising_task(supervisor, spec, run));
    }
  }
  // A concurrent start handed over a task in between: it is ended like a stop ends one, so that
  // its process does not run on beside the new task's.
  if (previous) co_await end_run(supervisor, std::move(previous), std::nullopt, false);

  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto view = co_await supervisor_get_agent(supervisor, id);
  if (!view) co_return placeholder_view(id);
  co_return std::move(*view);
}

asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_stop_agent(Supervisor supervisor, std::string id,
                                                                              StopSignal signal) {
  {
    auto guard = co_await supervisor.table().lock.read();
    if (!supervisor.table().slots.contains(id)) {
      co_return SupervisorError{.kind = SupervisorErrorKind::not_found, .subject = id};
    }
  }
  co_await stop_agent_process(supervisor, id, signal == StopSignal::kill);
  auto guard = co_await supervisor.table().lock.write();
  const auto it = supervisor.table().slots.find(id);
  if (it == supervisor.table().slots.end()) {
    co_return SupervisorError{.kind = SupervisorErrorKind::not_found, .subject = id};
  }
  it->second.status = AgentRunState::stopped;
  it->second.pid.reset();
  it->second.started_at.reset();
  co_return build_managed_agent(it->second);
}

asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_restart_agent(Supervisor supervisor,
                                                                                 std::string id) {
  co_await supervisor_stop_agent(supervisor, id, StopSignal::term);
  co_return co_await supervisor_start_agent(std::move(supervisor), std::move(id));
}

}  // namespace kiv::registry
