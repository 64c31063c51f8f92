// Calendar, contacts and internet accounts methods of KivRuntime: each converts its arguments
// (date-times start before end, ValueError "parse start: {}"), then calls its bridge, which runs
// the helper program or script on the blocking pool while the interpreter lock is released.
// Bridge failures are raised as RuntimeError with their text, a JSON object.
#include "argument_kinds.hpp"
#include "bodies.hpp"
#include "kiv/ffi_common/integrations.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

Output calendar_list(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::calendar_list_json(waiter));
}

Output calendar_events(Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339,
                       OptionalTexts<"calendar_ids"> calendar_ids) {
  const kiv::json::Timestamp start = date_time_argument("start", *start_rfc3339);
  const kiv::json::Timestamp end = date_time_argument("end", *end_rfc3339);
  BlockingBridge waiter;
  return unwrap(ffi_common::calendar_events_json(waiter, start, end, calendar_ids->value_or(std::vector<std::string>{})));
}

Output calendar_create_event(Self, Text<"input_json"> input_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::calendar_create_event_json(waiter, *input_json));
}

Output calendar_update_event(Self, Text<"input_json"> input_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::calendar_update_event_json(waiter, *input_json));
}

Output calendar_delete_event(Self, Text<"event_id"> event_id) {
  BlockingBridge waiter;
  return unwrap(ffi_common::calendar_delete_event_json(waiter, *event_id));
}

Output contacts_containers(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::contacts_containers_json(waiter));
}

Output contacts_find(Self, Text<"query"> query, U64Or<"limit", 50> limit, OptionalTexts<"container_ids"> container_ids) {
  BlockingBridge waiter;
  return unwrap(ffi_common::contacts_find_json(waiter, *query, *limit,
                                               container_ids->value_or(std::vector<std::string>{})));
}

Output accounts_list(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::accounts_list_json(waiter));
}

// The account id is accepted and not used: the same settings pane opens for any.
Output accounts_open(Self, OptionalText<"account_id">) {
  BlockingBridge waiter;
  return unwrap(ffi_common::accounts_open_json(waiter));
}

}  // namespace kiv::ffi_python::body
