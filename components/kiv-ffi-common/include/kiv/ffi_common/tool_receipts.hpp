#pragma once
// The verification family's tool-receipt check: a model's claims about its tool use against the
// runtime's receipts of tool executions.
//
// verify_tool_receipts_json(claims_json, receipts_json, window_complete) reads the claims, then
// the receipts (each a JSON array), runs the event log's grounding check and answers its
// ReceiptReport ({"grounded", "hallucinations", "ungroundable" only when not empty}). A reading
// failure is a value error "invalid claims JSON: {}" or "invalid receipts JSON: {}"; when both
// are bad only the claims are reported. Pure; thread-safe.
#include <string_view>

#include "kiv/ffi_common/bridge.hpp"

namespace kiv::ffi_common {

BridgeResult verify_tool_receipts_json(std::string_view claims_json, std::string_view receipts_json,
                                       bool window_complete);

}  // namespace kiv::ffi_common
