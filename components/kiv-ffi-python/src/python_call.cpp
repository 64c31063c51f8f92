#include "kiv/ffi_python/python_call.hpp"

#include "kiv/ffi_python/frame.hpp"

namespace kiv::ffi_python {

std::string take_exception_text() {
  PendingException e = take_pending_exception();
  if (!e.type) return "unknown error";
  std::string text;
  PyRef qualname = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(e.type.get())));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(qualname.get(), &n);
    if (s != nullptr) text.assign(s, static_cast<std::size_t>(n));
  }
  PyErr_Clear();
  text += ": ";
  PyRef str = e.value ? PyRef::steal(PyObject_Str(e.value.get())) : PyRef();
  const char* s = nullptr;
  Py_ssize_t n = 0;
  if (str) s = PyUnicode_AsUTF8AndSize(str.get(), &n);
  if (s != nullptr) {
    text.append(s, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

namespace {

// The failure for the pending exception, consumed.
CallFailure failure_from_pending_exception() {
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
    auto exception = std::make_shared<PendingException>(take_pending_exception());
    std::string message = type_name(exception->value ? exception->value.get() : exception->type.get());
    return CallFailure{std::move(message), std::move(exception)};
  }
  return CallFailure{take_exception_text(), nullptr};
}

}  // namespace

kiv::base::Expected<std::string, CallFailure> call_text_function_held(const PyRef& callable, std::string_view first,
                                                                      std::string_view second) {
  PyRef a = PyRef::steal(PyUnicode_FromStringAndSize(first.data(), static_cast<Py_ssize_t>(first.size())));
  PyRef b = a ? PyRef::steal(PyUnicode_FromStringAndSize(second.data(), static_cast<Py_ssize_t>(second.size())))
              : PyRef();
  PyRef args = b ? PyRef::steal(PyTuple_Pack(2, a.get(), b.get())) : PyRef();
  if (!args) return CallFailure{take_exception_text()};
  PyRef result = PyRef::steal(unless_thread_ended([&] { return PyObject_Call(callable.get(), args.get(), nullptr); }));
  if (!result) return failure_from_pending_exception();
  if (!PyUnicode_Check(result.get())) {
    return CallFailure{"'" + type_name(result.get()) + "' object cannot be converted to 'PyString'"};
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(result.get(), &n);
  if (s == nullptr) return CallFailure{take_exception_text()};
  return std::string(s, static_cast<std::size_t>(n));
}

kiv::base::Expected<std::string, CallFailure> call_text_function(const PyRef& callable, std::string_view first,
                                                                 std::string_view second) {
  GilAcquire gil;
  return call_text_function_held(callable, first, second);
}

}  // namespace kiv::ffi_python
