// The agent supervisor functions: agents_list, agents_health, agents_upsert, agents_install,
// agents_remove, agents_start, agents_stop, agents_restart, agents_wait and agents_tail_log. Each
// waits on RUNTIME with the interpreter lock released; Ctrl-C ends a wait (in process or on the
// daemon) with KeyboardInterrupt. Failures are RuntimeError with the bridge's text.
#include "bodies.hpp"
#include "kiv/ffi_common/agents.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

Output agents_list() {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_list_json(waiter));
}

Output agents_health() {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_health_json(waiter));
}

Output agents_upsert(Text<"spec_json"> spec_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_upsert_json(waiter, *spec_json));
}

Output agents_install(Text<"manifest_json"> manifest_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_install_json(waiter, *manifest_json));
}

Output agents_remove(Text<"id"> id) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_remove_json(waiter, *id));
}

Output agents_start(Text<"id"> id) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_start_json(waiter, *id));
}

Output agents_stop(Text<"id"> id, OptionalText<"signal"> signal) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_stop_json(waiter, *id, view(*signal)));
}

Output agents_restart(Text<"id"> id) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_restart_json(waiter, *id));
}

Output agents_wait(Text<"id"> id, OptionalText<"targets_json"> targets_json, OptionalF64<"timeout_secs"> timeout_secs,
                   OptionalF64<"poll_ms"> poll_ms) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_wait_json(waiter, *id, view(*targets_json), *timeout_secs, *poll_ms));
}

Output agents_tail_log(Text<"id"> id, OptionalU32<"n"> n, OptionalText<"stream"> stream,
                       OptionalU32<"offset"> offset) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_tail_log_json(waiter, *id, *n, view(*stream), *offset));
}

}  // namespace kiv::ffi_python::body
