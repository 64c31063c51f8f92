// Calendar through the EventKit helper (helpers/native_helper.hpp): each operation ensures the
// helper and runs it once with a command word and its arguments, reading its answer strictly.
//
//   list_calendars            "calendars"                          CalendarListing
//   list_calendar_events      "events" start end [ids...]          EventListing
//   create_calendar_event     "create" <EventCreateInput JSON>     EventMutationResult
//   update_calendar_event     "update" <EventUpdateInput JSON>     EventMutationResult
//   delete_calendar_event     "delete" <event id>                  EventMutationResult
//   calendar_auth_status      "auth-status"                        status text, never fails
//
// A missing permission is an answer (available or ok false with the helper's reason). Errors
// are the helper's failures ("eventkit swift failed: ...", "eventkit json: ...", the build's
// texts). An event `url` that is not an absolute address (a scheme, a colon, no blanks or
// control characters) is answered ok false with "invalid_url" before anything runs; in an
// update the empty text still clears the address.
//
// Where the helpers cannot be used (another platform without KIV_SWIFTC_BIN) nothing runs:
// the listings are unavailable with backend "eventkit" and the reason "backend not available:
// Calendar is available only on macOS", the changes ok false with that reason, the status
// "unknown".
//
// Blocking; calls share nothing and may run on any threads at once. With `cancel`, a cancelled
// token kills and reaps the helper's group (or its build tool) and the call fails with
// "eventkit helper cancelled" (or "{tool} cancelled").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/cancellation.hpp"
#include "kiv/integrations/records.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/integrations/records/results.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::integrations {

IntegrationResult<CalendarListing> list_calendars(const kiv::base::CancellationToken* cancel = nullptr);
// `calendar_ids` empty: all calendars.
IntegrationResult<EventListing> list_calendar_events(kiv::json::Timestamp start, kiv::json::Timestamp end,
                                                     const std::vector<std::string>& calendar_ids,
                                                     const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<EventMutationResult> create_calendar_event(const calendar::EventCreateInput& input,
                                                             const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<EventMutationResult> update_calendar_event(const calendar::EventUpdateInput& input,
                                                             const kiv::base::CancellationToken* cancel = nullptr);
IntegrationResult<EventMutationResult> delete_calendar_event(std::string_view event_id,
                                                             const kiv::base::CancellationToken* cancel = nullptr);
// The common body of the three changes: the helper run with `command` and `payload`.
IntegrationResult<EventMutationResult> run_eventkit_mutation(std::string_view command, std::string_view payload,
                                                             const kiv::base::CancellationToken* cancel = nullptr);
// The helper's status label ("granted", "denied", ...); "unknown" on any failure, reported as a
// debug diagnostic (target kiv_integrations::calendar::backend, field `error`). A cancelled
// `cancel` ends the helper (or its build) and answers "unknown" too.
std::string calendar_auth_status(const kiv::base::CancellationToken* cancel = nullptr);

// Whether `text` is an address the event may carry: a scheme (a letter, then letters, digits,
// "+", "-" or "."), a colon, and no blanks or control characters anywhere.
bool is_event_url(std::string_view text);

}  // namespace kiv::integrations
