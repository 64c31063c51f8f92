/*
 * Checks tool claims against tool receipts, both given as JSON, and writes the grounding result as
 * JSON. Claims are decoded first, so when both texts are malformed the error is the one about the
 * claims.
 */
#include "kiv/ffi_common/tool_receipts.hpp"

#include <utility>
#include <vector>

#include "kiv/eventlog/grounding.hpp"

namespace kiv::ffi_common {

BridgeResult verify_tool_receipts_json(std::string_view claims_json, std::string_view receipts_json,
                                       bool window_complete) {
  Result<std::vector<eventlog::ToolClaim>> claims = decode<std::vector<eventlog::ToolClaim>>(claims_json, "claims");
  if (!claims) return std::move(claims).error();
  Result<std::vector<eventlog::ToolReceipt>> receipts =
      decode<std::vector<eventlog::ToolReceipt>>(receipts_json, "receipts");
  if (!receipts) return std::move(receipts).error();
  return write_json(eventlog::ground_tool_claims(*claims, *receipts, window_complete));
}

}  // namespace kiv::ffi_common
