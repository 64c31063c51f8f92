// AgentEntry: one agent of the local agent registry, as register_agent receives it.
//
// JSON (kiv::json record description, "struct AgentEntry"): {"name", "dashboard_url", "status"
// ("running", "idle", "errored" or "stopping"; "idle" when absent), "display_name",
// "capability" (optional texts), "port" (optional u16), "pid" (optional u32), "registered_at",
// "last_heartbeat_at" (u64, 0 when absent; null refused)}. name and dashboard_url are required;
// the array form may stop after them ("struct AgentEntry with 9 elements").
// `read_agent_entry` reads a whole text and throws kiv::json::Error (the reader's message and
// position). The registry's own checks of an entry come after reading.
//
// A plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/json/codec.hpp"

namespace kiv::registry {

enum class AgentStatus : std::uint8_t { running, idle, errored, stopping };

struct AgentEntry {
  std::string name;
  std::string dashboard_url;
  AgentStatus status = AgentStatus::idle;
  std::optional<std::string> display_name;
  std::optional<std::string> capability;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::uint64_t registered_at = 0;
  std::uint64_t last_heartbeat_at = 0;

  bool operator==(const AgentEntry&) const = default;
};

KIV_JSON_DECLARE(AgentStatus);
KIV_JSON_DECLARE(AgentEntry);

AgentEntry read_agent_entry(std::string_view text);

}  // namespace kiv::registry
