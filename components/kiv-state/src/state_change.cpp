/*
 * Maps the StateChange record to JSON, so that journal lines can be written and read back.
 */
#include "kiv/state/state_change.hpp"

#include "kiv/json/record.hpp"

namespace kiv::state {

using namespace kiv::json::dsl;

// Missing old and new values are written as null, while ttl_secs and version are left out.
KIV_JSON_DEFINE(StateChange, "StateChange",
                field("key", &StateChange::key),
                field("old_value", &StateChange::old_value),
                field("new_value", &StateChange::new_value),
                field("action_id", &StateChange::action_id),
                field("timestamp", &StateChange::timestamp),
                field("ttl_secs", &StateChange::ttl_secs).skip_if_none(),
                field("version", &StateChange::version).skip_if_none());

}  // namespace kiv::state
