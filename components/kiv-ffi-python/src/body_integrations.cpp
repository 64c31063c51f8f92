// The macOS app methods of KivRuntime: each calls its bridge, which runs the app program on the
// blocking pool while the interpreter lock is released; Ctrl-C kills the program's process
// group and raises KeyboardInterrupt. Arguments are converted first, and nothing runs when one
// is refused. Bridge failures are raised as RuntimeError with their text, a JSON object.
#include "bodies.hpp"
#include "kiv/ffi_common/integrations.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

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

}  // namespace kiv::ffi_python::body
