// Record descriptions of the external-agent views and the table of known tools.
#include "kiv/external_agents/views.hpp"

#include <array>

#include "kiv/json/path.hpp"
#include "kiv/json/record.hpp"

namespace kiv::external_agents {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE(ToolCallRecord, "ToolCallRecord",
                field("id", &ToolCallRecord::id),
                field("name", &ToolCallRecord::name),
                field("input", &ToolCallRecord::input).or_default());

KIV_JSON_DEFINE_ENUM(AgentCliAuthKind, "AgentCliAuthKind",
                     {AgentCliAuthKind::subscription, "subscription"},
                     {AgentCliAuthKind::api_key, "api_key"},
                     {AgentCliAuthKind::unknown, "unknown"},
                     {AgentCliAuthKind::unauthenticated, "unauthenticated"});

KIV_JSON_DEFINE(AgentCliCapabilities, "AgentCliCapabilities",
                field("tool_use", &AgentCliCapabilities::tool_use),
                field("mcp", &AgentCliCapabilities::mcp),
                field("hooks", &AgentCliCapabilities::hooks),
                field("sessions", &AgentCliCapabilities::sessions),
                field("streaming", &AgentCliCapabilities::streaming),
                field("images", &AgentCliCapabilities::images));

KIV_JSON_DEFINE(CliRunnable, "CliRunnable");
KIV_JSON_DEFINE(CliUnusable, "CliUnusable",
                field("reason", &CliUnusable::reason),
                field("checked_at", &CliUnusable::checked_at));
KIV_JSON_DEFINE_TAGGED(AgentCliReadiness, "AgentCliReadiness", "state",
                       variant<CliRunnable>("runnable", "Runnable"),
                       variant<CliUnusable>("unusable", "Unusable"));

KIV_JSON_DEFINE_ENUM(ExternalAgentHealthStatus, "ExternalAgentHealthStatus",
                     {ExternalAgentHealthStatus::ready, "ready"},
                     {ExternalAgentHealthStatus::not_configured, "not_configured"},
                     {ExternalAgentHealthStatus::expired, "expired"},
                     {ExternalAgentHealthStatus::network_error, "network_error"},
                     {ExternalAgentHealthStatus::unknown, "unknown"},
                     {ExternalAgentHealthStatus::not_executable, "not_executable"});

KIV_JSON_DEFINE(ExternalAgentHealth, "ExternalAgentHealth",
                field("id", &ExternalAgentHealth::id),
                field("status", &ExternalAgentHealth::status),
                field("details", &ExternalAgentHealth::details).or_default(),
                field("reason", &ExternalAgentHealth::reason).skip_if_none(),
                field("checked_at", &ExternalAgentHealth::checked_at));

KIV_JSON_DEFINE(AgentCliInfo, "AgentCliInfo",
                field("id", &AgentCliInfo::id),
                field("display_name", &AgentCliInfo::display_name),
                field("binary_path", &AgentCliInfo::binary_path).with(&kiv::json::read_path, &kiv::json::write_path),
                field("version", &AgentCliInfo::version).skip_if_none(),
                field("auth_kind", &AgentCliInfo::auth_kind),
                field("capabilities", &AgentCliInfo::capabilities),
                field("detected_at", &AgentCliInfo::detected_at),
                field("health", &AgentCliInfo::health).skip_if_none(),
                field("execution", &AgentCliInfo::execution));

KIV_JSON_DEFINE(ExternalAgentResult, "ExternalAgentResult",
                field("answer", &ExternalAgentResult::answer),
                field("session_id", &ExternalAgentResult::session_id).skip_if_none(),
                field("turns", &ExternalAgentResult::turns),
                field("tool_calls", &ExternalAgentResult::tool_calls),
                field("tool_uses", &ExternalAgentResult::tool_uses),
                field("duration_ms", &ExternalAgentResult::duration_ms),
                field("total_cost_usd", &ExternalAgentResult::total_cost_usd).skip_if_none(),
                field("dropped_attachments", &ExternalAgentResult::dropped_attachments)
                    .or_default()
                    .skip_if([](const std::uint32_t& n) { return n == 0; }),
                field("is_error", &ExternalAgentResult::is_error),
                field("error", &ExternalAgentResult::error).skip_if_none());

namespace {

constexpr AgentCliCapabilities kEverything{true, true, true, true, true, true};
constexpr AgentCliCapabilities kNoHooksOrMcp{.tool_use = true, .sessions = true, .streaming = true, .images = true};

constexpr std::array<KnownAgentCli, 3> kKnown{{
    {"claude-code", "Claude Code", "claude", kEverything},
    {"codex", "Codex CLI", "codex", kNoHooksOrMcp},
    {"gemini", "Gemini CLI", "gemini", kNoHooksOrMcp},
}};

}  // namespace

std::span<const KnownAgentCli> known_agent_clis() { return kKnown; }

}  // namespace kiv::external_agents
