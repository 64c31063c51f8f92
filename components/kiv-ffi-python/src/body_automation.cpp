// Automation, natural language and the agent-to-UI check, in this process.
// - run_applescript, run_powershell, list_shortcuts, run_shortcut, local_notification: each takes
//   args_json and waits on RUNTIME with the interpreter lock released; Ctrl-C kills and reaps the
//   child (and removes a shortcut's input file) before KeyboardInterrupt is raised.
// - nlp_tokenize, nlp_identify_language and nlp_extract_entities release the lock for their
//   synchronous work (on macOS a run of the NaturalLanguage helper, compiled on its first use);
//   a2ui_validate_payload holds it for its short work.
// Failures are RuntimeError with the bridge's text.
#include "bodies.hpp"
#include "kiv/ffi_common/a2ui.hpp"
#include "kiv/ffi_common/automation.hpp"
#include "kiv/ffi_common/nlp.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python::body {

Output run_applescript(Text<"args_json"> args_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::run_applescript_json(waiter, *args_json));
}

Output run_powershell(Text<"args_json"> args_json) { return unwrap(ffi_common::run_powershell_json(*args_json)); }

Output list_shortcuts(Text<"args_json"> args_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::list_shortcuts_json(waiter, *args_json));
}

Output run_shortcut(Text<"args_json"> args_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::run_shortcut_json(waiter, *args_json));
}

Output local_notification(Text<"args_json"> args_json) {
  BlockingBridge waiter;
  return unwrap(ffi_common::local_notification_json(waiter, *args_json));
}

namespace {

ffi_common::BridgeResult without_lock(ffi_common::BridgeResult (*bridge)(std::string_view), std::string_view text) {
  GilRelease released;
  return bridge(text);
}

}  // namespace

Output nlp_identify_language(Text<"text"> text) {
  return unwrap(without_lock(&ffi_common::nlp_identify_language_json, *text));
}
Output nlp_tokenize(Text<"text"> text) { return unwrap(without_lock(&ffi_common::nlp_tokenize_json, *text)); }
Output nlp_extract_entities(Text<"text"> text) {
  return unwrap(without_lock(&ffi_common::nlp_extract_entities_json, *text));
}

Output a2ui_validate_payload(Text<"value_json"> value_json) {
  return unwrap(ffi_common::a2ui_validate_payload_json(*value_json));
}

}  // namespace kiv::ffi_python::body
