// `AuthStateError`, the error of every operation of the account store (lock, keychain slots,
// loading and committing the sign-in state), and `AuthResult<T>`, a value or that error.
//
// Plain values; thread-safe as values.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "kiv/base/expected.hpp"

namespace kiv::auth {

struct AuthStateError {
  enum class Kind {
    timeout,  // a wait ran out
    storage,  // the lock file or a keychain slot failed
    invalid,  // a stored state cannot be read or breaks a consistency rule
  };
  Kind kind = Kind::storage;
  std::string message;

  static AuthStateError timeout(std::string message) { return {Kind::timeout, std::move(message)}; }
  static AuthStateError storage(std::string message) { return {Kind::storage, std::move(message)}; }
  static AuthStateError invalid(std::string message) { return {Kind::invalid, std::move(message)}; }

  // What callers show: the message alone, or "invalid Zembrix auth state: {}" for `invalid`.
  std::string text() const {
    return kind == Kind::invalid ? "invalid Zembrix auth state: " + message : message;
  }
  bool operator==(const AuthStateError&) const = default;
};

// The value of an operation that answers nothing but success.
struct Done {
  bool operator==(const Done&) const = default;
};

template <class T>
using AuthResult = base::Expected<T, AuthStateError>;

}  // namespace kiv::auth
