// The supervisor's operations on its agents, and the supervising task each started agent gets.
//
// Supervising task (one per started agent, on the async runtime the start was awaited on):
// checks the pid file for a foreign live instance of the agent (then waits, `backoff`, and checks
// again), checks the command, spawns the program in a session of its own with stdin from the null
// device and its output appended to `logs/<id>.stdout.log` / `logs/<id>.stderr.log` (created
// owner-only; a symbolic link in a log's place is not followed, and a log of another user's, with
// another name or that is no regular file (a FIFO, a socket) is not written: the spawn fails at
// once; each kept near the log limit with one older generation, `<log>.1`, while the agent runs,
// looked at as it grows, a second name given to it meanwhile included: see log_rotation.hpp),
// writes the pid file, waits for the exit or a stop (a stop wins), and restarts by the spec's
// policy after `restart_backoff_delay`, up to `max_restarts`; then `errored`. A spawn failure (log
// file, command check, exec) is logged as "spawn failed", counts as the exit code -1 and is
// retried under every policy.
//
// Environment of an agent: only PATH, HOME, USER, LOGNAME, SHELL, LANG, LC_*, TZ, TMPDIR and
// KIV_DAEMON_URL of the host (whatever else the host holds, keys and tokens included, stays
// behind), then KIV_AGENT_ID, KIV_AGENT_TOKEN (when the token is not empty), then the spec's
// `env` in name order; a later setting of a name wins. The host's part, like the pid file's path,
// is taken when the agent is started and serves its restarts too; only a spawn still reads HOME
// (making the pid file's directory), and a stop waits for a spawn under way, so no thread of the
// supervisor reads the environment for the agent once its stop has returned.
//
// Children are reaped by one reaper thread shared by the whole process as soon as they exit (no
// SIGCHLD handler, no thread per agent); an agent process outlives its task when the task is
// cancelled and when the host exits, its pid file keeping a later supervisor from starting a
// second instance while it lives.
//
// Threads: every operation may be awaited concurrently from any worker thread of an async
// runtime. The table lock is held for short in-memory steps only (plus the command checks of
// `supervisor_check_agents`), never across a sleep, a spawn, a signal wait or a mirror write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/registry/supervisor.hpp"

namespace kiv::registry {

// The back-off before a restart, for `backoff_secs` and the restart count `count` after the
// current failure: (max(backoff_secs, 1) * 2^min(max(count - 1, 0), 16), capped at 60) seconds,
// plus a jitter of ((sub-second nanoseconds of `now` since the epoch) mod (seconds * 125))
// milliseconds, 0 for a time before the epoch. The jitter stays below one eighth of the delay.
std::chrono::milliseconds restart_backoff_delay(std::uint64_t backoff_secs, std::uint32_t count,
                                                std::chrono::system_clock::time_point now);
std::chrono::milliseconds restart_backoff_delay(std::uint64_t backoff_secs, std::uint32_t count);

// One health row per spec, in the given order: `ok` when the command passes the command rule,
// else `reason` holds the display text of the invalid_command error.
std::vector<CommandCheck> collect_agent_health_rows(const std::vector<AgentProcessSpec>& specs);

// Every agent's view, sorted by id.
boost::asio::awaitable<std::vector<ManagedAgent>> supervisor_list_agents(Supervisor supervisor);

// The command check of every agent, sorted by id. Looks at the command files only.
boost::asio::awaitable<std::vector<CommandCheck>> supervisor_check_agents(Supervisor supervisor);

// The agent's view, or none.
boost::asio::awaitable<std::optional<ManagedAgent>> supervisor_get_agent(Supervisor supervisor, std::string id);

// Polls the agent (the first look at once, then every `poll_interval`, at least 10 ms) until its
// status is one of `targets`: its view; not_found as soon as the agent is missing; timeout with the
// `timeout` as given and the last status once the time is up (an empty `targets` always ends so).
boost::asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_wait_for_agent(
    Supervisor supervisor, std::string id, std::vector<AgentRunState> targets,
    std::chrono::nanoseconds timeout, std::chrono::nanoseconds poll_interval);

// Stores the spec (invalid_id, invalid_command: nothing changes). An empty token takes the token
// the agent already has, else a new one. An existing agent keeps its run state (a running one
// keeps its process and the spec it was started with until the next start). Then mirrors the
// files: a failure (io, json) is returned, the stored spec kept. The result is the stored spec as
// a fresh view (status `stopped`, also for a running agent).
boost::asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_upsert_agent(Supervisor supervisor,
                                                                                        AgentProcessSpec spec);

// Stops the agent gracefully (if it runs), removes it and mirrors the files. false (nothing
// written) for an unknown id; invalid_id; a mirror failure is returned after the removal. The
// agent's logs stay; the hidden spare that an earlier rotation kept beside each `<log>.1`
// (`.<id>.stdout.log.1.kivspare`) is removed.
boost::asio::awaitable<base::Expected<bool, SupervisorError>> supervisor_remove_agent(Supervisor supervisor,
                                                                                std::string id);

// Starts a supervising task for the agent: a `starting` or `running` agent is returned as it is;
// otherwise what is left of an earlier task is stopped, the restart count reset and a new task
// handed the spec as it is now. invalid_id, not_found. Must be awaited on a worker of an async
// runtime; the task runs on that runtime.
boost::asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_start_agent(Supervisor supervisor,
                                                                                       std::string id);

// Ends the agent's task and process: `kill` sends SIGKILL to its process group at once; `term`
// sends SIGTERM and, when the process is still there after the grace period (probed every
// `stop_probe_interval`), SIGKILL. The call returns once the child is reaped and its pid file
// gone (waiting at most 10 s after the last signal). The agent is then `stopped` with its last
// exit code, restart count and blocked-by pid kept. not_found.
boost::asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_stop_agent(Supervisor supervisor,
                                                                                      std::string id,
                                                                                      StopSignal signal);

// A graceful stop (its result ignored), then a start (whose result is returned). Not atomic: a
// concurrent operation may come between the two.
boost::asio::awaitable<base::Expected<ManagedAgent, SupervisorError>> supervisor_restart_agent(Supervisor supervisor,
                                                                                         std::string id);

}  // namespace kiv::registry
