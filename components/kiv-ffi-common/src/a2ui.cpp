#include "kiv/ffi_common/a2ui.hpp"

#include <optional>
#include <string>

#include "kiv/a2ui/a2ui.hpp"
#include "kiv/json/error.hpp"
#include "kiv/json/value.hpp"

namespace kiv::ffi_common {

BridgeResult a2ui_validate_payload_json(std::string_view value_json) {
  json::Value value;
  try {
    value = json::parse(value_json);
  } catch (const json::Error& e) {
    return runtime_error(std::string("invalid JSON payload: ") + e.what());
  }
  if (std::optional<a2ui::A2uiError> refused = a2ui::validate_a2ui_payload(a2ui::process_a2ui_catalog(), value)) {
    return runtime_error(refused->display());
  }
  return std::string("null");
}

}  // namespace kiv::ffi_common
