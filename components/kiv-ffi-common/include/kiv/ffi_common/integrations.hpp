#pragma once
// The integrations family: the JSON bridges of the macOS app methods.
//
// Each function calls one operation of kiv-integrations and answers its result as compact JSON
// text with the members of every object in byte order (integration_json). A failure is a runtime
// error whose message is the compact JSON object {"code","message"}:
// - an IntegrationError: its code ("unavailable", "backend", "not_implemented") and display text
//   (encode_integration_error);
// - a request text that cannot be read: "parse" and "parse {record}: {reader's message}"
//   (encode_parse_error); nothing runs then;
// - a result that cannot be written: "backend" and the writer's message
//   (encode_conversion_error).
//
// The operations run on the blocking pool through the waiter, under the waiter's cancellation
// token: a cancelled wait (Ctrl-C in Python) kills the app program's process group, and the call
// returns only once the child has been reaped. Calls hold no state and may run on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/integrations/health/records.hpp"
#include "kiv/integrations/records/errors.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::ffi_common {

std::string encode_integration_error(const integrations::IntegrationError& error);
std::string encode_parse_error(std::string_view message);
std::string encode_conversion_error(std::string_view message);

// Notes, Reminders and Photos: never an error (an unavailable listing instead).
BridgeResult notes_accounts_json(Waiter& waiter);
BridgeResult notes_find_json(Waiter& waiter, std::string_view query, std::uint64_t limit);
BridgeResult reminders_lists_json(Waiter& waiter);
BridgeResult reminders_items_json(Waiter& waiter, std::uint64_t limit);
BridgeResult photos_albums_json(Waiter& waiter);

// Mail and Messages: an IntegrationError is a failure. The sends read their request first
// ("parse SendRequest: {}" / "parse Messages SendRequest: {}", code "parse"); nothing runs when
// it cannot be read.
BridgeResult mail_accounts_json(Waiter& waiter);
BridgeResult mail_inbox_json(Waiter& waiter, std::vector<std::string> account_ids);
BridgeResult mail_send_json(Waiter& waiter, std::string_view send_request_json);
BridgeResult messages_services_json(Waiter& waiter);
BridgeResult messages_chats_json(Waiter& waiter, std::uint64_t limit);
BridgeResult messages_send_json(Waiter& waiter, std::string_view send_request_json);

// Safari's bookmarks (a failure of plutil's run is an error), the standard file locations and
// the keychain status (never an error).
BridgeResult bookmarks_list_json(Waiter& waiter, std::uint64_t limit);
BridgeResult files_locations_json(Waiter& waiter);
BridgeResult keychain_status_json(Waiter& waiter);

// Calendar and contacts through the helper programs (no cancellation: a helper run ends by
// itself). Create and update read their input first ("parse EventCreateInput: {}" /
// "parse EventUpdateInput: {}", code "parse"); nothing runs when it cannot be read.
BridgeResult calendar_list_json(Waiter& waiter);
BridgeResult calendar_events_json(Waiter& waiter, json::Timestamp start, json::Timestamp end,
                                  std::vector<std::string> calendar_ids);
BridgeResult calendar_create_event_json(Waiter& waiter, std::string_view input_json);
BridgeResult calendar_update_event_json(Waiter& waiter, std::string_view input_json);
BridgeResult calendar_delete_event_json(Waiter& waiter, std::string_view event_id);
BridgeResult contacts_containers_json(Waiter& waiter);
BridgeResult contacts_find_json(Waiter& waiter, std::string_view query, std::uint64_t limit,
                                std::vector<std::string> container_ids);

// Internet accounts: the listing {"accounts","available","provider","reason"}, and {"opened":
// true}. Every failure has the code "backend" and the text "accounts backend failed: {}".
BridgeResult accounts_list_json(Waiter& waiter);
BridgeResult accounts_open_json(Waiter& waiter);

// Health data: the HealthKit status (the probe on the blocking pool under the waiter's token),
// sleep and activity (Fitbit requests awaited through the waiter; a stopped wait stops the request
// in flight) and workouts. The operations never fail: every outcome is an answer.
BridgeResult health_status_json(Waiter& waiter);
BridgeResult health_sleep_json(Waiter& waiter, json::Timestamp start, json::Timestamp end);
BridgeResult health_workouts_json(Waiter& waiter);
BridgeResult health_activity_json(Waiter& waiter, integrations::CalendarDate first, integrations::CalendarDate last);

}  // namespace kiv::ffi_common
