// The automation recipe: poll a source, drop the items already seen, run an agent pattern on each
// new item, deliver the results.
//
// `AutomationSpec` (JSON, members in this order): id, name, poll (an action proposal), items_key
// ("items"), dedup_store, hash_fields ([]), dedup_ttl_secs (7776000 when absent; null: no
// lifetime), worker (a pattern step), max_concurrent (0), deliver (an action proposal, or none).
// id, name, poll, dedup_store and worker are required. It also reads from an array of the members
// in this order, which may end after the last required one. Unknown members are ignored; a member
// given twice, a missing required member or a value of the wrong kind refuses the whole spec.
//
// `automation_workflow_from_spec` builds the workflow "poll" -> "dedup" -> "process"
// [-> "deliver"]: pure, cannot fail, copies everything it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/workflow/records.hpp"

namespace kiv::workflow {

inline constexpr std::uint64_t kDefaultDedupTtlSecs = 7776000;  // 90 days
// The state key through which the dedup stage hands the new items to the per-item stage.
inline constexpr std::string_view kUnseenItemsKey = "unseen_items";

struct AutomationSpec {
  std::string id;
  std::string name;
  ir::ActionProposal poll;
  std::string items_key = "items";
  std::string dedup_store;
  std::vector<std::string> hash_fields;
  std::optional<std::uint64_t> dedup_ttl_secs = kDefaultDedupTtlSecs;
  PatternStep worker;
  std::uint64_t max_concurrent = 0;
  std::optional<ir::ActionProposal> deliver;

  bool operator==(const AutomationSpec&) const = default;
};
KIV_JSON_DECLARE(AutomationSpec);

// The whole text as one `AutomationSpec`; throws kiv::json::Error with the reader's message and
// position.
AutomationSpec read_automation_spec(std::string_view text);

Workflow automation_workflow_from_spec(const AutomationSpec& spec);

}  // namespace kiv::workflow
