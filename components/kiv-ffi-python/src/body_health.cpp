// Health methods of KivRuntime: each converts its arguments (date-times as RFC 3339 with any
// offset, days as "YYYY-MM-DD"; start before end, ValueError "parse start: {}" / "parse end: {}"
// before anything runs), then calls its bridge with the interpreter lock released while the
// probe or a Fitbit request runs; Ctrl-C ends the wait.
#include "argument_kinds.hpp"
#include "bodies.hpp"
#include "kiv/ffi_common/integrations.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

Output health_status(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::health_status_json(waiter));
}

Output health_sleep(Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339) {
  const kiv::json::Timestamp start = date_time_argument("start", *start_rfc3339);
  const kiv::json::Timestamp end = date_time_argument("end", *end_rfc3339);
  BlockingBridge waiter;
  return unwrap(ffi_common::health_sleep_json(waiter, start, end));
}

// The two texts are checked and not used: no source provides workouts.
Output health_workouts(Self, Text<"start_rfc3339"> start_rfc3339, Text<"end_rfc3339"> end_rfc3339) {
  (void)date_time_argument("start", *start_rfc3339);
  (void)date_time_argument("end", *end_rfc3339);
  BlockingBridge waiter;
  return unwrap(ffi_common::health_workouts_json(waiter));
}

Output health_activity(Self, Text<"start_ymd"> start_ymd, Text<"end_ymd"> end_ymd) {
  const kiv::integrations::CalendarDate first = day_argument("start", *start_ymd);
  const kiv::integrations::CalendarDate last = day_argument("end", *end_ymd);
  BlockingBridge waiter;
  return unwrap(ffi_common::health_activity_json(waiter, first, last));
}

}  // namespace kiv::ffi_python::body
