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
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(BridgeError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Preconditions: ok() for the value, !ok() for error().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const BridgeError& error() const& { return std::get<1>(state_); }
  BridgeError&& error() && { return std::get<1>(std::move(state_)); }

  // The same result, a failure re-kinded (for families that raise another exception).
  Result with_kind(ErrorKind kind) && {
    if (!ok()) std::get<1>(state_).kind = kind;
    return std::move(*this);
  }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, BridgeError> state_;
};

// The usual answer: a text (JSON or plain) or an error.
using BridgeResult = Result<std::string>;

}  // namespace kiv::ffi_common
