#include "kiv/ffi_python/module.hpp"

#include <atomic>
#include <cstdint>
#include <string>

#include "entries.hpp"
#include "kiv/ffi_python/panic.hpp"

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
PyObject* g_module = nullptr;  // guarded by the interpreter lock

// Appends `name` to __all__ (creating it when missing) and sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* py_name = PyUnicode_FromString(name);
  int rc = py_name == nullptr ? -1 : PyList_Append(all, py_name);
  Py_XDECREF(py_name);
  Py_DECREF(all);
  if (rc < 0) throw std::runtime_error("could not append __name__ to __all__");
  return PyObject_SetAttrString(module, name, value);
}

int init_kiv_runtime_module(PyObject* module) {
  PyObject* module_name = PyUnicode_FromString("kiv_runtime");
  if (module_name == nullptr) return -1;
  for (PyMethodDef& def : module_function_table()) {
    PyObject* fn = PyCFunction_NewEx(&def, module, module_name);
    if (fn == nullptr) {
      Py_DECREF(module_name);
      return -1;
    }
    int rc = add_public(module, def.ml_name, fn);
    Py_DECREF(fn);
    if (rc < 0) {
      Py_DECREF(module_name);
      return -1;
    }
  }
  Py_DECREF(module_name);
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
    if (g_module != nullptr) {
      Py_INCREF(g_module);
      return g_module;
    }
    PyObject* module = PyModule_Create(&g_module_def);
    if (module == nullptr) return nullptr;
    if (init_kiv_runtime_module(module) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
    g_module = module;
    Py_INCREF(g_module);
    return g_module;
  });
}

}  // namespace kiv::ffi_python
