#pragma once
// The external coding-agent family: the detected tools (claude-code, codex, gemini), their health
// and one run of a tool on a task, for Python.
//
// - agents_list_external_json: the process-wide detection cache, filled by a detection on first
//   use (under its lock, so concurrent first calls detect once), as a JSON array of AgentCliInfo;
//   with `include_health` each entry carries a fresh health record (not stored back).
// - agents_detect_external_json: a new detection (health attached when asked), stored as the
//   cache, written as the array.
// - agents_health_external_json: a new detection (the cache untouched); without an id the array
//   of health records in detection order, with one the record of the tool whose id equals it, or
//   "no detected external agent with id `{}`". A tool whose detection already settled its health
//   (unusable) keeps that health; the others are probed through the 30 s health cache unless
//   `force`.
// - agents_invoke_external_json: "invalid options: {}" when the options text does not decode
//   (blank is all defaults), else one run; the ExternalAgentResult, or the run's error text.
// Every failure is a runtime error. All work runs through the waiter; a cancelled wait (Ctrl-C in
// Python) ends a run with its tool killed and reaped and its temporary files removed.
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/base/sync.hpp"
#include "kiv/external_agents/views.hpp"
#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"

namespace kiv::ffi_common {

// The process-wide detection cache: the last detected list, or none before the first detection.
// Built on first use, kept until the process ends; read and replaced under `mutex`.
struct ExternalAgentsRegistry {
  base::AsyncMutex mutex;
  std::optional<std::vector<external_agents::AgentCliInfo>> agents;
};
ExternalAgentsRegistry& external_agents_registry();

BridgeResult agents_list_external_json(Waiter& waiter, bool include_health);
BridgeResult agents_detect_external_json(Waiter& waiter, bool include_health);
BridgeResult agents_health_external_json(Waiter& waiter, std::optional<std::string_view> id, bool force);
BridgeResult agents_invoke_external_json(Waiter& waiter, std::string_view id, std::string_view task,
                                         std::optional<std::string_view> options_json);

}  // namespace kiv::ffi_common
