#pragma once
// The module's function table, in the order the functions are added to the module.
#include <span>

#include "kiv/ffi_python/python.hpp"

namespace kiv::ffi_python {

std::span<PyMethodDef> module_function_table();

}  // namespace kiv::ffi_python
