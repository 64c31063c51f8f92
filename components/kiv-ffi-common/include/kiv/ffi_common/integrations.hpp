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

#include "kiv/ffi_common/result.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/integrations/records/errors.hpp"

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

}  // namespace kiv::ffi_common
