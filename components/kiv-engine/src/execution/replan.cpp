/*
 * Decides which action results call for a new plan and pairs each with the tool and parameters its
 * action had in the plan.
 */
#include "kiv/engine/execution/replan.hpp"

namespace kiv::engine {

bool needs_replan(const ir::ActionResult& result, bool replan_on_rejected) {
  return result.status == ir::ActionStatus::failed ||
         (replan_on_rejected && result.status == ir::ActionStatus::rejected);
}

std::vector<FailedAction> failed_actions(const std::vector<ir::ActionResult>& results,
                                         const ir::ActionProposal& plan, bool replan_on_rejected) {
  std::vector<FailedAction> failed;
  for (const ir::ActionResult& result : results) {
    if (!needs_replan(result, replan_on_rejected)) continue;
    FailedAction entry;
    entry.action_id = result.action_id;
    entry.error = result.error.value_or(std::string());
    // The first action with the id wins. If the plan has none, the entry is still reported, with
    // tool and parameters left as constructed.
    for (const ir::Action& action : plan.actions) {
      if (action.id == result.action_id) {
        entry.tool = action.tool;
        entry.parameters = action.parameters;
        break;
      }
    }
    failed.push_back(std::move(entry));
  }
  return failed;
}

}  // namespace kiv::engine
