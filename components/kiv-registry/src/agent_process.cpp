// Record description of a supervised agent process.
#include "kiv/registry/agent_process.hpp"

#include "kiv/json/path.hpp"
#include "kiv/json/record.hpp"

namespace kiv::registry {

KIV_JSON_DEFINE_ENUM(RestartPolicy, "RestartPolicy",
                     {RestartPolicy::never, "never"},
                     {RestartPolicy::on_failure, "on_failure"},
                     {RestartPolicy::always, "always"});

// Messages name the record "AgentSpec", as its callers know it.
KIV_JSON_DEFINE(AgentProcessSpec, "AgentSpec",
                field("id", &AgentProcessSpec::id),
                field("name", &AgentProcessSpec::name),
                field("command", &AgentProcessSpec::command),
                field("args", &AgentProcessSpec::args).or_default(),
                field("cwd", &AgentProcessSpec::cwd).or_default().with(&kiv::json::read_optional_path,
                                                                     &kiv::json::write_optional_path),
                field("env", &AgentProcessSpec::env).or_default(),
                field("restart", &AgentProcessSpec::restart).default_value(RestartPolicy::on_failure),
                field("max_restarts", &AgentProcessSpec::max_restarts).default_value(std::uint32_t{10}),
                field("backoff_secs", &AgentProcessSpec::backoff_secs).default_value(std::uint64_t{5}),
                field("auto_start", &AgentProcessSpec::auto_start).or_default(),
                field("token", &AgentProcessSpec::token).or_default(),
                field("capabilities", &AgentProcessSpec::capabilities).or_default());

KIV_JSON_DEFINE(Manifest, "Manifest", field("agents", &Manifest::agents).or_default());

Manifest read_agent_list(std::string_view text) { return kiv::json::read<Manifest>(text); }

std::string write_agent_list(const Manifest& list) { return kiv::json::write_pretty(list); }

}  // namespace kiv::registry
