// Results of actions that do not run, and the key by which the engine recognises a repeated
// action: the action key of idempotent results (the result cache has its own key,
// kiv/engine/services/result_cache.hpp).
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/engine/scope.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/timestamp.hpp"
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
// One rejected result per action, in list order, each carrying `message`, stamped `now`.
std::vector<ir::ActionResult> admission_rejection_results(const std::vector<ir::Action>& actions,
                                                          std::string_view message,
                                                          json::Timestamp now);

// "{tenant}:{type as a JSON string}:{tool}:{parameters as compact JSON, keys sorted}", with an
// empty tenant without a scope or tenant id and an empty tool when the action names none.
// Two actions that differ only in id share one key.
std::string action_key(const ir::Action& action, const std::optional<RuntimeScope>& scope);

}  // namespace kiv::engine
