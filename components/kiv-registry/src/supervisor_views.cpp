// Record descriptions of the supervisor's views.
#include "kiv/registry/supervisor_views.hpp"

#include "kiv/base/utf8.hpp"
#include "kiv/json/record.hpp"

namespace kiv::registry {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE_ENUM(AgentRunState, "AgentRunState",
                     {AgentRunState::stopped, "stopped"},
                     {AgentRunState::starting, "starting"},
                     {AgentRunState::running, "running"},
                     {AgentRunState::backoff, "backoff"},
                     {AgentRunState::errored, "errored"});

std::string_view display_name(AgentRunState state) {
  switch (state) {
    case AgentRunState::stopped: return "Stopped";
    case AgentRunState::starting: return "Starting";
    case AgentRunState::running: return "Running";
    case AgentRunState::backoff: return "Backoff";
    case AgentRunState::errored: return "Errored";
  }
  return "Stopped";
}

ManagedAgent build_managed_agent(const AgentSlot& slot) {
  return ManagedAgent{.spec = slot.spec,
                      .status = slot.status,
                      .pid = slot.pid,
                      .last_exit_code = slot.last_exit_code,
                      .restart_count = slot.restart_count,
                      .started_at = slot.started_at,
                      .blocked_by_pid = slot.blocked_by_pid};
}

ManagedAgent build_managed_agent(const AgentProcessSpec& spec) { return build_managed_agent(AgentSlot{.spec = spec}); }

// The id, command or path a text shows is the caller's: a bounded excerpt of it.
std::string SupervisorError::display() const {
  using base::utf8::excerpt;
  switch (kind) {
    case SupervisorErrorKind::invalid_id:
      if (!reason.empty()) return "invalid agent id (" + reason + "): " + excerpt(subject);
      return "invalid agent id (must be non-empty, alphanumeric + `-_.`): " + excerpt(subject);
    case SupervisorErrorKind::invalid_command:
      return "invalid agent command: " + excerpt(subject) + " (" + reason + ")";
    case SupervisorErrorKind::not_found:
      return "agent " + excerpt(subject) + " not found";
    case SupervisorErrorKind::timeout:
      return "timed out after " + reason + " waiting for agent " + excerpt(subject) +
             " to reach a target status (last status: " + std::string(display_name(last_status)) + ")";
    case SupervisorErrorKind::no_home_dir:
      return "could not resolve home directory";
    case SupervisorErrorKind::io:
      return "supervisor I/O error: " + subject;
    case SupervisorErrorKind::json:
      return "supervisor JSON error: " + subject;
    case SupervisorErrorKind::other:
      return subject;
    case SupervisorErrorKind::already_owned:
      return "another supervisor already owns this manifest (lock file: " + excerpt(subject) +
             "). Refusing to spawn duplicates.";
  }
  return subject;
}

KIV_JSON_DEFINE(ManagedAgent, "ManagedAgent",
                flatten(&ManagedAgent::spec),
                field("status", &ManagedAgent::status),
                field("pid", &ManagedAgent::pid),
                field("last_exit_code", &ManagedAgent::last_exit_code),
                field("restart_count", &ManagedAgent::restart_count),
                field("started_at", &ManagedAgent::started_at),
                field("blocked_by_pid", &ManagedAgent::blocked_by_pid).skip_if_none());

KIV_JSON_DEFINE_ENUM(StopSignal, "StopSignal", {StopSignal::term, "term"}, {StopSignal::kill, "kill"});

StopSignal read_stop_signal(std::optional<std::string_view> text) {
  if (!text) return StopSignal::term;
  return kiv::json::from_value<StopSignal>(kiv::json::Value(std::string(*text)));
}

KIV_JSON_DEFINE(LogTail, "LogTail",
                field("lines", &LogTail::lines),
                field("stdout", &LogTail::stdout_lines),
                field("stderr", &LogTail::stderr_lines),
                field("stdout_total", &LogTail::stdout_total),
                field("stderr_total", &LogTail::stderr_total),
                field("stdout_path", &LogTail::stdout_path),
                field("stderr_path", &LogTail::stderr_path),
                field("more", &LogTail::more));

KIV_JSON_DEFINE(CommandCheck, "CommandCheck",
                field("id", &CommandCheck::id),
                field("command", &CommandCheck::command),
                field("ok", &CommandCheck::ok),
                field("reason", &CommandCheck::reason).skip_if_none());

}  // namespace kiv::registry
