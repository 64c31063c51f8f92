#pragma once
// The kiv_runtime module object.
//
// init_module() is what PyInit_kiv_runtime returns. It must be called with the
// interpreter lock held (the import system does this). The module, once built,
// lives for the whole process: a second import returns the same object, and an
// import from a second interpreter in the same process is refused.
#include "kiv/ffi_python/python.hpp"

namespace kiv::ffi_python {

PyObject* init_module();

// The protocol spoken with the daemon and exposed as protocol_version().
inline constexpr long kProtocolVersion = 2;

}  // namespace kiv::ffi_python
