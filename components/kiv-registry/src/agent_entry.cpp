#include "kiv/registry/agent_entry.hpp"

#include "kiv/json/record.hpp"

namespace kiv::registry {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE_ENUM(AgentStatus, "AgentStatus", {AgentStatus::running, "running"}, {AgentStatus::idle, "idle"},
                     {AgentStatus::errored, "errored"}, {AgentStatus::stopping, "stopping"});

KIV_JSON_DEFINE(AgentEntry, "AgentEntry",
                field("name", &AgentEntry::name),
                field("dashboard_url", &AgentEntry::dashboard_url),
                field("status", &AgentEntry::status).default_value(AgentStatus::idle),
                field("display_name", &AgentEntry::display_name).or_default(),
                field("capability", &AgentEntry::capability).or_default(),
                field("port", &AgentEntry::port).or_default(),
                field("pid", &AgentEntry::pid).or_default(),
                field("registered_at", &AgentEntry::registered_at).or_default(),
                field("last_heartbeat_at", &AgentEntry::last_heartbeat_at).or_default());

AgentEntry read_agent_entry(std::string_view text) { return kiv::json::read<AgentEntry>(text); }

}  // namespace kiv::registry
