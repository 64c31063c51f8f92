// State store methods of KivRuntime. A failed call raises with the client's text: a value is
// only ever the daemon's own answer.
#include <utility>

#include "bodies.hpp"
#include "daemon_bodies.hpp"

namespace kiv::ffi_python::body {

Output state_set(Self self, Text<"key"> key, Text<"value_json"> value_json, OptionalText<"tenant"> tenant) {
  return daemon::run<proxy::state_set>(self, std::move(*key), std::move(*value_json), std::move(*tenant));
}

Output state_get(Self self, Text<"key"> key, OptionalText<"tenant"> tenant) {
  return daemon::run<proxy::state_get>(self, std::move(*key), std::move(*tenant));
}

Output state_exists(Self self, Text<"key"> key, OptionalText<"tenant"> tenant) {
  return daemon::run<proxy::state_exists>(self, std::move(*key), std::move(*tenant));
}

Output state_snapshot(Self self, OptionalText<"tenant"> tenant) {
  return daemon::run<proxy::state_snapshot>(self, std::move(*tenant));
}

Output state_keys(Self self, OptionalText<"tenant"> tenant) {
  return daemon::run<proxy::state_keys>(self, std::move(*tenant));
}

}  // namespace kiv::ffi_python::body
