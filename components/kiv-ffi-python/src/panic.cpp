#include "kiv/ffi_python/panic.hpp"

#include "kiv/ffi_python/frame.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace kiv::ffi_python {

PyObject* panic_exception_type() {
  // Created once under the interpreter lock and kept for the life of the process.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "kiv_runtime.PanicException",
      "An internal fault inside a kiv_runtime entry; the entry did not complete.",
      PyExc_BaseException, nullptr);
  return type;
}

[[noreturn]] static void abort_uncaught() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void raise_panic(const std::string& message) noexcept {
  try {
    PyObject* type = panic_exception_type();
    if (type == nullptr) abort_uncaught();
    set_error_message(type, message);
  } catch (...) {
    abort_uncaught();
  }
}

std::string describe_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace kiv::ffi_python
