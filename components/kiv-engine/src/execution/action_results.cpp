/*
 * Shapes results for actions that end without running and derives the text key that identifies a
 * repeated action. The single-result builders share one helper that stamps the clock, and the
 * batch builder goes through the rejecting one. Nothing is kept between calls.
 */
#include "execution/action_results.hpp"

#include <exception>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::engine {
namespace {

ir::ActionResult not_run_result(std::string_view action_id, ir::ActionStatus status,
                                std::string error) {
  ir::ActionResult result;
  result.action_id = std::string(action_id);
  result.status = status;
  result.error = std::move(error);
  result.timestamp = json::now();
  return result;
}

}  // namespace

ir::ActionResult skipped_action_result(std::string_view action_id, std::string_view reason) {
  return not_run_result(action_id, ir::ActionStatus::skipped, std::string(reason));
}

ir::ActionResult cancelled_action_result(std::string_view action_id, std::string_view message) {
  std::string error = "canceled: ";
  error += message;
  return not_run_result(action_id, ir::ActionStatus::skipped, std::move(error));
}

ir::ActionResult rejected_action_result(std::string_view action_id, std::string error) {
  return not_run_result(action_id, ir::ActionStatus::rejected, std::move(error));
}

// With no scope, no tool and empty object parameters, the key is a colon, the type's JSON text,
// two colons and `{}`.
std::string action_key(const ir::Action& action, const std::optional<RuntimeScope>& scope) {
  std::string key;
  if (scope && scope->tenant_id) key += *scope->tenant_id;
  key += ':';
  // A throw from the writer happens before anything is appended, so the part stays empty while its
  // separator still follows and later parts keep their place.
  try {
    key += json::write(action.type);
  } catch (const std::exception&) {
    // An unwritable part is left empty.
  }
  key += ':';
  if (action.tool) key += *action.tool;
  key += ':';
  try {
    key += json::write(action.parameters);
  } catch (const std::exception&) {
  }
  return key;
}

std::vector<ir::ActionResult> admission_rejection_results(const std::vector<ir::Action>& actions,
                                                          std::string_view message,
                                                          json::Timestamp now) {
  std::vector<ir::ActionResult> results;
  results.reserve(actions.size());
  for (const ir::Action& action : actions) {
    ir::ActionResult result = rejected_action_result(action.id, std::string(message));
    // Overwrites the builder's own clock reading, so the whole batch carries one identical time.
    result.timestamp = now;
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace kiv::engine
