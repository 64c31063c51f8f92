// The module-level functions.
#include <iterator>

#include "entries.hpp"
#include "kiv/ffi_python/module.hpp"
#include "kiv/ffi_python/panic.hpp"

namespace kiv::ffi_python {
namespace {

PyObject* protocol_version(PyObject*, PyObject*) {
  return guard([] { return PyLong_FromLong(kProtocolVersion); });
}

PyMethodDef g_functions[] = {
    {"protocol_version", protocol_version, METH_NOARGS,
     "protocol_version()\n--\n\nThe version of the wire protocol spoken with the kiv daemon."},
};

}  // namespace

std::span<PyMethodDef> module_function_table() { return {std::begin(g_functions), std::end(g_functions)}; }

}  // namespace kiv::ffi_python
