// The macOS app methods of KivRuntime (Mail, Messages, Notes, Reminders, Photos, Safari's
// bookmarks, file locations, keychain status): each calls its bridge, which runs its program on the
// blocking pool while the interpreter lock is released; Ctrl-C kills the program's process
// group and raises KeyboardInterrupt. Arguments are converted first, and nothing runs when one
// is refused. Bridge failures are raised as RuntimeError with their text, a JSON object.
#include "bodies.hpp"
#include "kiv/ffi_common/integrations.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

Output mail_accounts(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::mail_accounts_json(waiter));
}

Output mail_inbox(Self, OptionalTexts<"account_ids"> account_ids) {
  BlockingBridge waiter;
  return unwrap(ffi_common::mail_inbox_json(waiter, account_ids->value_or(std::vector<std::string>{})));
}

Output mail_send(Self, Text<"send_request_json"> send_request_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::mail_send_json(waiter, *send_request_json));
}

Output messages_services(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::messages_services_json(waiter));
}

Output messages_chats(Self, U64Or<"limit", 50> limit) {
  BlockingBridge waiter;
  return unwrap(ffi_common::messages_chats_json(waiter, *limit));
}

Output messages_send(Self, Text<"send_request_json"> send_request_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::messages_send_json(waiter, *send_request_json));
}

Output notes_accounts(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::notes_accounts_json(waiter));
}

Output notes_find(Self, Text<"query"> query, U64Or<"limit", 50> limit) {
  BlockingBridge waiter;
  return unwrap(ffi_common::notes_find_json(waiter, *query, *limit));
}

Output reminders_lists(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::reminders_lists_json(waiter));
}

Output reminders_items(Self, U64Or<"limit", 50> limit) {
  BlockingBridge waiter;
  return unwrap(ffi_common::reminders_items_json(waiter, *limit));
}

Output photos_albums(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::photos_albums_json(waiter));
}

Output bookmarks_list(Self, U64Or<"limit", 100> limit) {
  BlockingBridge waiter;
  return unwrap(ffi_common::bookmarks_list_json(waiter, *limit));
}

Output files_locations(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::files_locations_json(waiter));
}

Output keychain_status(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::keychain_status_json(waiter));
}

}  // namespace kiv::ffi_python::body
