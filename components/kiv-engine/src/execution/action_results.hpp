// Results of actions that do not run, and the keys by which the engine recognises a repeated
// action: the action key of idempotent results and the result cache key of tool results.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/engine/scope.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/value.hpp"

namespace kiv::engine {

// Each builder gives a result with the action id, the status and error named below, no output,
// no duration, empty state_changes and the current UTC time.

// Status skipped, error = `reason`.
ir::ActionResult skipped_action_result(std::string_view action_id, std::string_view reason);
// Status skipped, error = "canceled: " + `message`.
ir::ActionResult cancelled_action_result(std::string_view action_id, std::string_view message);
// Status rejected, error = `error`.
ir::ActionResult rejected_action_result(std::string_view action_id, std::string error);

// "{tenant}:{type as a JSON string}:{tool}:{parameters as compact JSON, keys sorted}", with an
// empty tenant without a scope or tenant id and an empty tool when the action names none.
// Two actions that differ only in id share one key.
std::string action_key(const ir::Action& action, const std::optional<RuntimeScope>& scope);

// "{tool}:{digest}": the lowercase hexadecimal (no leading zeros) SipHash-1-3 digest, zero keys,
// of the parameters' compact key-sorted JSON text followed by one 0xFF byte.
std::string result_cache_key(std::string_view tool, const json::Value& parameters);

}  // namespace kiv::engine
