// Entries about the module itself.
#include "bodies.hpp"
#include "kiv/ffi_python/module.hpp"

namespace kiv::ffi_python::body {

Output protocol_version() { return std::int64_t{kProtocolVersion}; }

}  // namespace kiv::ffi_python::body
