// The external coding-agent tools: agents_list_external, agents_detect_external,
// agents_health_external and agents_invoke_external. Each waits on RUNTIME with the interpreter
// lock released; Ctrl-C during a run kills and reaps the tool, removes its temporary files and
// raises KeyboardInterrupt. Failures are RuntimeError with the bridge's text.
#include "bodies.hpp"
#include "kiv/ffi_common/external_agents.hpp"
#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python::body {

Output agents_list_external(BoolOr<"include_health", false> include_health) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_list_external_json(waiter, *include_health));
}

Output agents_detect_external(BoolOr<"include_health", false> include_health) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_detect_external_json(waiter, *include_health));
}

Output agents_health_external(OptionalText<"id"> id, BoolOr<"force", false> force) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_health_external_json(waiter, view(*id), *force));
}

Output agents_invoke_external(Text<"id"> id, Text<"task"> task, OptionalText<"options_json"> options_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::agents_invoke_external_json(waiter, *id, *task, view(*options_json)));
}

}  // namespace kiv::ffi_python::body
