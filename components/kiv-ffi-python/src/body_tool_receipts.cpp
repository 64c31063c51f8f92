// verify_tool_receipts(claims_json, receipts_json, window_complete=True).
#include "bodies.hpp"
#include "kiv/ffi_common/tool_receipts.hpp"

namespace kiv::ffi_python::body {

Output verify_tool_receipts(Text<"claims_json"> claims_json, Text<"receipts_json"> receipts_json,
                            BoolOr<"window_complete", true> window_complete) {
  // The bridge hands back failure as a result value; unwrap turns it into the raised error, so the
  // caller gets either a report or an exception.
  return unwrap(ffi_common::verify_tool_receipts_json(*claims_json, *receipts_json, *window_complete));
}

}  // namespace kiv::ffi_python::body
