#pragma once
// What every bridge function returns, and the helpers every bridge uses.
//
// A bridge function takes texts and plain values, calls one working component and answers
// with a value (usually the compact JSON text of its answer) or a BridgeError: the kind of
// failure and its exact message. The kind names the Python exception the calling entry
// raises; the message is raised unchanged. Expected failures (bad input, a refused request)
// are values, never exceptions; an exception escaping a bridge function is a fault, which the
// Python layer raises as its panic exception.
//
// decode<T>(text[, role]) reads one JSON argument with the reader's own message,
// optionally in the form "invalid {role} JSON: {message}"; write_json(value) writes compact
// JSON and turns a writer failure into a runtime error with the writer's message.
//
// Everything here is a plain value type or a pure function: safe on any thread.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/json/codec.hpp"
#include "kiv/json/error.hpp"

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
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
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

// Reads `text` as one T. The failure is a value error whose message is the reader's (with
// its line and column when the text is not JSON), or "invalid {role} JSON: {}" when a role
// is given.
template <class T>
Result<T> decode(std::string_view text, std::string_view role = {}) {
  try {
    return kiv::json::read<T>(text);
  } catch (const kiv::json::Error& e) {
    if (role.empty()) return value_error(e.what());
    return value_error("invalid " + std::string(role) + " JSON: " + e.what());
  }
}

// The compact JSON text of `value`; a writer failure is a runtime error with its message.
template <class T>
BridgeResult write_json(const T& value) {
  try {
    return kiv::json::write(value);
  } catch (const std::exception& e) {
    return runtime_error(e.what());
  }
}

}  // namespace kiv::ffi_common
