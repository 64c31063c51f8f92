// The secret methods of KivRuntime: each calls its bridge, which runs the keychain tool on the
// blocking pool while the interpreter lock is released; Ctrl-C kills the tool and raises
// KeyboardInterrupt. Bridge failures are raised as RuntimeError with their text.
#include <optional>
#include <string_view>

#include "bodies.hpp"
#include "kiv/ffi_common/secrets.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

Output secret_put(Self, Text<"key"> key, Text<"value"> value, OptionalText<"service"> service) {
  BlockingBridge waiter;
  return unwrap(ffi_common::secret_put_json(waiter, view(*service), *key, *value));
}

Output secret_get(Self, Text<"key"> key, OptionalText<"service"> service) {
  BlockingBridge waiter;
  return unwrap(ffi_common::secret_get_json(waiter, view(*service), *key));
}

Output secret_delete(Self, Text<"key"> key, OptionalText<"service"> service) {
  BlockingBridge waiter;
  return unwrap(ffi_common::secret_delete_json(waiter, view(*service), *key));
}

Output secret_status(Self, Text<"key"> key, OptionalText<"service"> service) {
  BlockingBridge waiter;
  return unwrap(ffi_common::secret_status_json(waiter, view(*service), *key));
}

Output secret_available(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::secret_available_json(waiter));
}

Output secret_list(Self) {
  BlockingBridge waiter;
  return unwrap(ffi_common::secret_list_json(waiter));
}

}  // namespace kiv::ffi_python::body
