#pragma once
// The bodies of the module's entries, grouped by family in body_*.cpp. A body's
// parameter list is its Python signature (binding.hpp).
#include "kiv/ffi_python/binding.hpp"

namespace kiv::ffi_python::body {

Output execute(Text<"proposal_json"> proposal_json, Texts<"tool_names"> tool_names, Object<"tool_fn"> tool_fn);
Output protocol_version();

}  // namespace kiv::ffi_python::body
