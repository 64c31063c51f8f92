#include "kiv/ffi_python/python_call.hpp"

#include "kiv/ffi_python/frame.hpp"

namespace kiv::ffi_python {

std::string take_exception_text() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (type == nullptr) return "unknown error";
  PyErr_NormalizeException(&type, &value, &trace);
  std::string text;
  PyObject* qualname = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
  if (qualname != nullptr && PyUnicode_Check(qualname)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(qualname, &n);
    if (s != nullptr) text.assign(s, static_cast<std::size_t>(n));
  }
  Py_XDECREF(qualname);
  PyErr_Clear();
  text += ": ";
  PyObject* str = value != nullptr ? PyObject_Str(value) : nullptr;
  const char* s = nullptr;
  Py_ssize_t n = 0;
  if (str != nullptr) s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s != nullptr) {
    text.append(s, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  Py_XDECREF(str);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return text;
}

std::variant<std::string, CallFailure> call_text_function(const PyRef& callable, std::string_view first,
                                                          std::string_view second) {
  GilAcquire gil;
  PyObject* a = PyUnicode_FromStringAndSize(first.data(), static_cast<Py_ssize_t>(first.size()));
  PyObject* b = a ? PyUnicode_FromStringAndSize(second.data(), static_cast<Py_ssize_t>(second.size())) : nullptr;
  PyObject* args = b ? PyTuple_Pack(2, a, b) : nullptr;
  Py_XDECREF(a);
  Py_XDECREF(b);
  if (args == nullptr) return CallFailure{take_exception_text()};
  PyObject* result = PyObject_Call(callable.get(), args, nullptr);
  Py_DECREF(args);
  if (result == nullptr) return CallFailure{take_exception_text()};
  if (!PyUnicode_Check(result)) {
    std::string message = "'" + type_name(result) + "' object cannot be converted to 'PyString'";
    Py_DECREF(result);
    return CallFailure{std::move(message)};
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(result, &n);
  if (s == nullptr) {
    Py_DECREF(result);
    return CallFailure{take_exception_text()};
  }
  std::string text(s, static_cast<std::size_t>(n));
  Py_DECREF(result);
  return text;
}

}  // namespace kiv::ffi_python
