#pragma once
// The one result shape of every bridge function: a value, or the kind of failure and
// its exact message.
//
// The kind names the Python exception the calling entry raises; the message is raised
// unchanged. Expected failures (bad input, a refused request) are values, never
// exceptions; an exception escaping a bridge function is a fault, which the Python layer
// raises as its panic exception. Plain value types: safe to move between threads.
#include <string>
#include <utility>
#include <variant>

#include "kiv/base/expected.hpp"

namespace kiv::ffi_common {

// The Python exception a failure becomes.
enum class ErrorKind { type_error, value_error, runtime_error, overflow_error, not_implemented_error };

struct BridgeError {
  ErrorKind kind = ErrorKind::runtime_error;
  std::string message;
  bool operator==(const BridgeError&) const = default;
};

inline BridgeError value_error(std::string message) { return {ErrorKind::value_error, std::move(message)}; }
inline BridgeError runtime_error(std::string message) { return {ErrorKind::runtime_error, std::move(message)}; }

// A value of type T or a BridgeError.
template <class T>
using Result = base::Expected<T, BridgeError>;

// The same result, a failure re-kinded (for families that raise another exception).
template <class T>
Result<T> with_kind(Result<T> result, ErrorKind kind) {
  if (!result) result.error().kind = kind;
  return result;
}

// The usual answer: a text (JSON or plain) or an error.
using BridgeResult = Result<std::string>;

}  // namespace kiv::ffi_common
