#pragma once
// The method records of KivRuntime, in table order, ending with a null record.
#include "kiv/ffi_python/python.hpp"

namespace kiv::ffi_python {

PyMethodDef* runtime_method_table();

}  // namespace kiv::ffi_python
