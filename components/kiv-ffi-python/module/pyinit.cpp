// The one symbol the extension exports.
#include "kiv/ffi_python/module.hpp"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kiv_runtime(void) {
  return kiv::ffi_python::init_module();
}
