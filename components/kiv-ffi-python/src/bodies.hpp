#pragma once
// The bodies of the module's entries, grouped by family in body_*.cpp.
#include "kiv/ffi_python/frame.hpp"

namespace kiv::ffi_python::body {

Output execute(Call&);
Output protocol_version(Call&);

}  // namespace kiv::ffi_python::body
