// Replanning: the callback a runtime asks for a revised plan after actions of a proposal failed,
// and the context it is given.
//
// A runtime holds at most one `ReplanCallback` (`Attachments::replanner`). The proposal run
// (kiv/engine/execution/proposal_run.hpp) calls it while failures remain and `ReplanConfig::max_replans`
// allows, and checks the plan it returns before running it. The callback runs without any
// runtime lock held; it may be called from several runs at once and must tolerate being
// abandoned at an await point (the run was cancelled).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/engine/tool_executor.hpp"
#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {

// One action that needs a new plan: a failed result, or a rejected one when
// `ReplanConfig::replan_on_rejected` is on.
struct FailedAction {
  std::string action_id;
  // The result's error; empty when it has none.
  std::string error;
  // The tool of the plan's first action with that id, when it has one.
  std::optional<std::string> tool;
  // That action's parameters; empty when there is no such action.
  ir::ValueMap parameters;

  bool operator==(const FailedAction&) const = default;
};

struct ReplanContext {
  // The submitted proposal's id, source and context, and its number of actions.
  std::string proposal_id;
  std::vector<FailedAction> failed_actions;
  // Ids of the succeeded results, in result order.
  std::vector<std::string> completed_action_ids;
  std::string source;
  // The whole state store, taken just before the call (and before any pause).
  state::ValueSnapshot state;
  ir::ValueMap context;
  std::uint64_t submitted_action_count = 0;
  // This request's number, from 1.
  std::uint32_t attempt = 0;
  // `max_replans` - attempt, or 0.
  std::uint32_t remaining_attempts = 0;
};

class ReplanCallback {
 public:
  virtual ~ReplanCallback() = default;
  // A revised plan, or an error text (which ends the run).
  virtual boost::asio::awaitable<Outcome<ir::ActionProposal>> replan(const ReplanContext& context) = 0;
};

// Whether `result` counts as a failure for replanning and aborting: failed, or rejected while
// `replan_on_rejected` is on.
bool needs_replan(const ir::ActionResult& result, bool replan_on_rejected);

// The failed actions of `results` (in result order), described from `plan`.
std::vector<FailedAction> failed_actions(const std::vector<ir::ActionResult>& results,
                                         const ir::ActionProposal& plan, bool replan_on_rejected);

}  // namespace kiv::engine
