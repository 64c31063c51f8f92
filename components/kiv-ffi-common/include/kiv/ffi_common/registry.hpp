#pragma once
// The local agent registry's bridges: register, heartbeat, unregister, list and reap over the
// registry directory, each opened afresh per call at `registry_path` (created with its parents;
// a relative path is relative to the working directory) or at the default ~/.kiv/registry.
//
// Answers: "null" (register, unregister), {"refreshed":true|false} (heartbeat), the compact JSON
// array of the entries sorted by name (list), the compact JSON array of the names removed
// (reap). Every failure is a runtime error with the registry's text; a bad entry text is
// "invalid AgentEntry JSON: {}" and makes no directory. Files only; safe on any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"
#include "kiv/registry/agent_registry.hpp"

namespace kiv::ffi_common {

// The registry at `registry_path`, or at the default directory.
Result<registry::AgentRegistry> resolve_registry_dir(std::optional<std::string_view> registry_path);

BridgeResult register_agent_json(std::string_view entry_json, std::optional<std::string_view> registry_path);
BridgeResult agent_heartbeat_json(std::string_view name, std::optional<std::string_view> registry_path);
BridgeResult unregister_agent_json(std::string_view name, std::optional<std::string_view> registry_path);
BridgeResult list_agents_json(std::optional<std::string_view> registry_path);
BridgeResult reap_stale_agents_json(std::uint64_t max_age_secs, std::optional<std::string_view> registry_path);

}  // namespace kiv::ffi_common
