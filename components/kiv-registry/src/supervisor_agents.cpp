// The supervising task of a started agent and the supervisor's operations on its agents.
#include "kiv/registry/supervisor_agents.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "log_rotation.hpp"
#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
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

struct Spawned {
  pid_t pid = 0;
  std::string error;  // the spawn failure, when pid is 0
  kiv::base::DetachedFiles logs;  // the files the child writes to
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
      .private_files = true,
  };
  pid_t pid = 0;
  kiv::base::DetachedFiles logs;
  try {
    pid = kiv::base::spawn_detached(command, output, &logs);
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
  return Spawned{pid, {}, logs};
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
  // Checked again after every wait while a foreign instance lives: said once per agent and pid,
  // and forgotten once that instance is gone.
  static constinit diag::OncePerCause said;
  std::optional<std::string> foreign_cause;
  for (;;) {
    if (run->stop.is_cancelled()) co_return;

    const auto foreign = check_external_instance_at(run->pid_file, id);
    if (foreign_cause && (!foreign || *foreign_cause != fmt::format("{}\n{}", id, *foreign))) {
      said.forget(*foreign_cause);
      foreign_cause.reset();
    }
    if (foreign) {
      const std::uint64_t wait_secs = std::max<std::uint64_t>(spec.backoff_secs, 5);
      foreign_cause = fmt::format("{}\n{}", id, *foreign);
      said.emit(diag::Level::warn, kSupervisorAgentsTarget, *foreign_cause,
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
        auto logs = watch_agent_logs(
            {agent_log_path(supervisor.logs_dir(), id, "stdout"), agent_log_path(supervisor.logs_dir(), id, "stderr")},
            {spawned.logs.stdout_file, spawned.logs.stderr_file}, supervisor.timings());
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
  for (const std::string_view stream : {"stdout", "stderr"}) {
    (void)::unlink((supervisor.logs_dir() / fmt::format(".{}.{}.log.1.kivspare", id, stream)).c_str());
  }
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
