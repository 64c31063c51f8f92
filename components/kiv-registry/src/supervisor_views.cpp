// Record descriptions of the supervisor's views.
#include "kiv/registry/supervisor_views.hpp"

#include "kiv/json/record.hpp"

namespace kiv::registry {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE_ENUM(AgentRunState, "AgentRunState",
                     {AgentRunState::stopped, "stopped"},
                     {AgentRunState::starting, "starting"},
                     {AgentRunState::running, "running"},
                     {AgentRunState::backoff, "backoff"},
                     {AgentRunState::errored, "errored"});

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
