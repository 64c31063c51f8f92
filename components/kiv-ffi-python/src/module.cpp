#include "kiv/ffi_python/module.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "entries.hpp"
#include "handler_slots.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/ffi_python/frame.hpp"
#include "kiv/ffi_python/panic.hpp"
#include "log_forwarding.hpp"
#include "runtime_object.hpp"

namespace kiv::ffi_python {
namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "kiv_runtime",
    "",       // module __doc__
    0,        // no per-module state
    nullptr,  // the body adds every function itself
    nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;  // one reference kept for the process; guarded by the interpreter lock

// Appends `name` to __all__ (creating it when missing) and sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef py_name = PyRef::steal(PyUnicode_FromString(name));
  int rc = !py_name ? -1 : PyList_Append(all.get(), py_name.get());
  if (rc < 0) throw std::runtime_error("could not append __name__ to __all__");
  return PyObject_SetAttrString(module, name, value);
}

int init_kiv_runtime_module(PyObject* module) {
  PyTypeObject* runtime_type = kiv_runtime_type();
  if (runtime_type == nullptr) {
    PendingException cause = take_pending_exception();
    PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class KivRuntime");
    PendingException raised = take_pending_exception();
    if (cause.value) PyException_SetCause(raised.value.get(), cause.value.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.value.get())), raised.value.get());
    return -1;
  }
  if (add_public(module, "KivRuntime", reinterpret_cast<PyObject*>(runtime_type)) < 0) return -1;
  PyRef module_name = PyRef::steal(PyUnicode_FromString("kiv_runtime"));
  if (!module_name) return -1;
  for (PyMethodDef& def : module_function_table()) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!fn || add_public(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace

PyObject* init_module() {
  return guard([]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    std::int64_t expected = -1;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "kiv_runtime does not support sub-interpreters: it can only be "
                      "imported once per process, by the main interpreter");
      return nullptr;
    }
    GilHeld held;  // the import system holds the lock (of the main interpreter, checked above)
    if (g_module != nullptr) return PyRef::borrow(g_module).release();
    PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    if (init_kiv_runtime_module(module.get()) < 0) return nullptr;
    // The system's diagnostic events go to Python's logging from now on. Its exit hook, registered
    // first, runs after the one below (exit hooks run last first): the records of the calls that
    // the exit lets end are delivered too.
    start_log_forwarding();
    // Knowing when the program exits keeps threads that first reach for the interpreter lock
    // after that from looking up an interpreter that may be gone (gil.cpp).
    watch_interpreter_exit();
    watch_fork();
    g_module = module.clone().release();  // the process keeps this reference
    return module.release();
  });
}

}  // namespace kiv::ffi_python
