// The views of external coding-agent command-line tools handed back to callers as JSON:
//   AgentCliInfo          one tool found on the machine (with its AgentCliAuthKind,
//                         AgentCliCapabilities and AgentCliReadiness, tagged by "state")
//   ExternalAgentHealth   its health (ExternalAgentHealthStatus)
//   ExternalAgentResult   the result of one run, with its ToolCallRecord list
// and the fixed table of the tools known by id (`known_agent_clis`).
//
// Only written (kiv::json record descriptions, compact text in member order; `kiv::json::write` of
// a std::vector gives the list forms). Optional members are left out when absent;
// `dropped_attachments` is left out when 0; a cost that is not finite is written as null. Writing
// fails only when `binary_path` is not valid UTF-8.
// Plain values; safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/value.hpp"

namespace kiv::external_agents {

// One tool call an external agent reported: `id` and `name` empty when it gave none, `input`
// null when missing.
struct ToolCallRecord {
  std::string id;
  std::string name;
  kiv::json::Value input;

  bool operator==(const ToolCallRecord&) const = default;
};

enum class AgentCliAuthKind : std::uint8_t { subscription, api_key, unknown, unauthenticated };

struct AgentCliCapabilities {
  bool tool_use = false;
  bool mcp = false;
  bool hooks = false;
  bool sessions = false;
  bool streaming = false;
  bool images = false;

  bool operator==(const AgentCliCapabilities&) const = default;
};

struct CliRunnable {
  bool operator==(const CliRunnable&) const = default;
};
struct CliUnusable {
  std::string reason;
  std::uint64_t checked_at = 0;  // Unix seconds

  bool operator==(const CliUnusable&) const = default;
};
using AgentCliReadiness = std::variant<CliRunnable, CliUnusable>;

enum class ExternalAgentHealthStatus : std::uint8_t {
  ready,
  not_configured,
  expired,
  network_error,
  unknown,
  not_executable,
};

struct ExternalAgentHealth {
  std::string id;
  ExternalAgentHealthStatus status = ExternalAgentHealthStatus::unknown;
  kiv::json::Value details;
  std::optional<std::string> reason;
  std::uint64_t checked_at = 0;  // Unix seconds; 0 before the epoch

  bool operator==(const ExternalAgentHealth&) const = default;
};

struct AgentCliInfo {
  std::string id;
  std::string display_name;
  std::string binary_path;
  std::optional<std::string> version;
  AgentCliAuthKind auth_kind = AgentCliAuthKind::unknown;
  AgentCliCapabilities capabilities;
  std::uint64_t detected_at = 0;  // Unix seconds
  std::optional<ExternalAgentHealth> health;
  AgentCliReadiness execution;

  bool operator==(const AgentCliInfo&) const = default;
};

struct ExternalAgentResult {
  std::string answer;
  std::optional<std::string> session_id;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::vector<ToolCallRecord> tool_uses;
  std::uint64_t duration_ms = 0;
  std::optional<double> total_cost_usd;
  std::uint32_t dropped_attachments = 0;
  bool is_error = false;
  std::optional<std::string> error;

  bool operator==(const ExternalAgentResult&) const = default;
};

KIV_JSON_DECLARE(ToolCallRecord);
KIV_JSON_DECLARE(AgentCliAuthKind);
KIV_JSON_DECLARE(AgentCliCapabilities);
KIV_JSON_DECLARE(CliRunnable);
KIV_JSON_DECLARE(CliUnusable);
KIV_JSON_DECLARE(AgentCliReadiness);
KIV_JSON_DECLARE(ExternalAgentHealthStatus);
KIV_JSON_DECLARE(ExternalAgentHealth);
KIV_JSON_DECLARE(AgentCliInfo);
KIV_JSON_DECLARE(ExternalAgentResult);

// A tool this runtime knows: its id, the name shown, the program looked up on PATH and its fixed
// capabilities.
struct KnownAgentCli {
  std::string_view id;
  std::string_view display_name;
  std::string_view program;
  AgentCliCapabilities capabilities;
};

// "claude-code", "codex", "gemini", in that order.
std::span<const KnownAgentCli> known_agent_clis();

}  // namespace kiv::external_agents
