// Outcome<T>: a value of type T, or an error text with a code.
//
// The text is what callers, events and files see, and it is never rewritten. The code is what
// code branches on: a decision never matches the start of an error text. A failure made without
// an explicit code has `ErrorCode::none`, except where a text-only contract defines a prefix
// (see `error_code_of_text`), which is read once, when the outcome is made.
//
// Plain value type: copy, move and compare freely; no thread affinity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kiv::base {

// The kinds of failure that some caller decides on. Most failures have none.
enum class ErrorCode : std::uint8_t {
  none = 0,
  // A tool executor does not handle the tool ("not mine"): the call goes on to the next handler.
  unknown_tool,
  // The operation ran out of time.
  timed_out,
  // The operation was cancelled.
  cancelled,
};

// The code that a text-only source means by `error`: an executor that speaks only text says
// "not mine" with an error text whose first 12 characters are "unknown tool". Every other text
// carries no code.
ErrorCode error_code_of_text(std::string_view error) noexcept;

template <typename T>
class Outcome {
 public:
  struct Error {
    std::string text;
    ErrorCode code = ErrorCode::none;
    bool operator==(const Error&) const = default;
  };

  static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  // A failure whose code is read from its text (`error_code_of_text`).
  static Outcome failure(std::string error) {
    const ErrorCode code = error_code_of_text(error);
    return Outcome(std::in_place_index<1>, Error{std::move(error), code});
  }
  static Outcome failure(std::string error, ErrorCode code) {
    return Outcome(std::in_place_index<1>, Error{std::move(error), code});
  }

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Preconditions: ok() for value(), !ok() for error() and code().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const& { return std::get<1>(state_).text; }
  std::string&& error() && { return std::move(std::get<1>(state_).text); }
  ErrorCode code() const noexcept {
    return state_.index() == 1 ? std::get<1>(state_).code : ErrorCode::none;
  }

  bool operator==(const Outcome&) const = default;

 private:
  template <std::size_t I, typename U>
  Outcome(std::in_place_index_t<I> tag, U&& v) : state_(tag, std::forward<U>(v)) {}
  std::variant<T, Error> state_;
};

}  // namespace kiv::base
