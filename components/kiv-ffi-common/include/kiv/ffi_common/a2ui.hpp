#pragma once
// The agent-to-UI payload check, in-process: a2ui_validate_payload_json reads value_json as any
// JSON value ("invalid JSON payload: {}" with the reader's message), checks it against the
// process's catalog (its size in compact JSON form) and answers the text "null"; an A2uiError is a
// runtime error with its display text. Synchronous; any thread.
#include <string_view>

#include "kiv/ffi_common/result.hpp"

namespace kiv::ffi_common {

BridgeResult a2ui_validate_payload_json(std::string_view value_json);

}  // namespace kiv::ffi_common
