// The supervisor's views handed back to callers as JSON:
//   ManagedAgent   one agent: the twelve members of its AgentProcessSpec first, then its run
//                  state (`status`), `pid`, `last_exit_code`, `restart_count`, `started_at`
//                  (null when absent) and `blocked_by_pid` (left out when absent). As a JSON value
//                  (embedded in an install result) its members come in name order instead.
//   LogTail        the tail of an agent's two log files; every member always written.
//   CommandCheck   the check of one agent's command; `reason` left out when absent.
// and the `signal` argument of a stop (`StopSignal`), read from its text.
//
// The views are only written (kiv::json record descriptions, compact text in member order;
// `kiv::json::write` of a std::vector gives the list forms). Writing fails only when the agent's
// `cwd` is not valid UTF-8. Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/registry/agent_process.hpp"

namespace kiv::registry {

enum class AgentRunState : std::uint8_t { stopped, starting, running, backoff, errored };
KIV_JSON_DECLARE(AgentRunState);

// "Stopped", "Starting", "Running", "Backoff", "Errored": the state as messages show it.
std::string_view display_name(AgentRunState state);

struct ManagedAgent {
  AgentProcessSpec spec;
  AgentRunState status = AgentRunState::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> last_exit_code;
  std::uint32_t restart_count = 0;
  std::optional<std::int64_t> started_at;      // Unix seconds
  std::optional<std::int32_t> blocked_by_pid;  // another live instance found through the pid file

  bool operator==(const ManagedAgent&) const = default;
};
KIV_JSON_DECLARE(ManagedAgent);

// The stop channel and task handle of an agent's supervising task (defined by the supervisor).
struct AgentRun;

// The supervisor's record of one agent: its `AgentProcessSpec`, run state and, while a supervising
// task works for it, that task's stop channel and handle.
struct AgentSlot {
  AgentProcessSpec spec;
  AgentRunState status = AgentRunState::stopped;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> last_exit_code;  // -1: ended by a signal, not waited for, or not spawned
  std::uint32_t restart_count = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int32_t> blocked_by_pid;
  std::shared_ptr<AgentRun> run;
};

// The view of a slot; the view of an `AgentProcessSpec` alone has a fresh slot's values.
ManagedAgent build_managed_agent(const AgentSlot& slot);
ManagedAgent build_managed_agent(const AgentProcessSpec& spec);

// The error of the supervisor's operations, with its display texts.
enum class SupervisorErrorKind : std::uint8_t {
  invalid_id,       // "invalid agent id (must be non-empty, alphanumeric + `-_.`): {id}", or with the reason
                    // in the parentheses when it has one (too long for a file name)
  invalid_command,  // "invalid agent command: {text} ({reason})"
  not_found,        // "agent {id} not found"
  timeout,          // "timed out after {waited} waiting for agent {id} to reach a target status (last status: {State})"
  no_home_dir,      // "could not resolve home directory"
  io,               // "supervisor I/O error: {}"
  json,             // "supervisor JSON error: {}"
  other,            // the message itself
  already_owned,    // "another supervisor already owns this manifest (lock file: {path}). Refusing to spawn duplicates."
};

struct SupervisorError {
  SupervisorErrorKind kind;
  std::string subject;  // the id, command text, path or message the case carries
  std::string reason;   // invalid_command, invalid_id: the reason; timeout: the waited time ("30s", "1.5s", "200ms")
  AgentRunState last_status = AgentRunState::stopped;  // timeout only

  std::string display() const;
  bool operator==(const SupervisorError&) const = default;
};

enum class StopSignal : std::uint8_t { term, kill };
KIV_JSON_DECLARE(StopSignal);

// The signal named by `text`, taken as the content of a JSON string ("term" or "kill", exact
// case); none means "term". Throws kiv::json::Error with the reader's message (callers wrap it:
// "invalid signal `{}`: {}").
StopSignal read_stop_signal(std::optional<std::string_view> text);

struct LogTail {
  std::vector<std::string> lines;   // the stdout window, then the stderr window
  std::vector<std::string> stdout_lines;  // "stdout"
  std::vector<std::string> stderr_lines;  // "stderr"
  std::uint64_t stdout_total = 0;
  std::uint64_t stderr_total = 0;
  std::string stdout_path;
  std::string stderr_path;
  bool more = false;

  bool operator==(const LogTail&) const = default;
};
KIV_JSON_DECLARE(LogTail);

struct CommandCheck {
  std::string id;
  std::string command;
  bool ok = false;
  std::optional<std::string> reason;

  bool operator==(const CommandCheck&) const = default;
};
KIV_JSON_DECLARE(CommandCheck);

}  // namespace kiv::registry
