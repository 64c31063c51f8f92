#pragma once
// The panic guard: no C++ exception ever unwinds into the interpreter.
//
// guard(fn) runs fn, which returns a new reference or nullptr with a Python error
// set. A C++ exception escaping fn is raised as PanicException (a BaseException
// subclass, like an interpreter-level fault) with the exception's message, and
// guard returns nullptr. Should raising it fail in turn, the process ends with
// "uncaught panic at ffi boundary". Call with the interpreter lock held.
#include <exception>
#include <string>
#include <utility>

#include "kiv/ffi_python/python.hpp"

namespace kiv::ffi_python {

// The exception type raised for a panic. Built on first use; not a module attribute.
PyObject* panic_exception_type();

// Raises the panic exception with `message`; ends the process when that is impossible.
void raise_panic(const std::string& message) noexcept;

// The message of the exception currently being handled.
std::string describe_current_exception() noexcept;

template <class Fn>
auto guard(Fn&& fn) noexcept -> decltype(fn()) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    raise_panic(describe_current_exception());
    return {};
  }
}

}  // namespace kiv::ffi_python
