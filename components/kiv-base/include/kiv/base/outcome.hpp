// Outcome<T>: a value of type T, or an error text with a code.
//
// The text is what callers, events and files see, and it is never rewritten. The code is what
// code branches on: a decision never matches the start of an error text. The code is set where
// the failure is made: `failure(text, code)` names it, `failure(text)` names none and gets
// `ErrorCode::unspecified`; it is never read back from the text.
// A component with an error type of its own uses `Expected<T, E>` (expected.hpp) instead.
//
// Plain value type: copy, move and compare freely; no thread affinity.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kiv::base {

// The kinds of failure that some caller decides on. Most failures have none.
enum class ErrorCode : std::uint8_t {
  // A failure of no kind a caller decides on, so named by its maker.
  none = 0,
  // A tool executor does not handle the tool ("not mine"): the call goes on to the next handler.
  unknown_tool,
  // The operation ran out of time. (A cancelled operation has no outcome: cancellation travels
  // as `operation_aborted` to whoever cancelled, and a plan records its not-run actions as
  // skipped.)
  timed_out,
  // A failure whose maker named no kind (`Outcome::failure(text)`). Decisions treat it as `none`;
  // only a boundary that takes the answers of a text-only contract classifies it, once, by that
  // contract (the engine's reading of a tool executor's answer).
  unspecified,
  // A remote service failed in a way that may pass (it stayed unavailable through the retries):
  // a later attempt may succeed.
  transient,
};

template <typename T>
class Outcome {
 public:
  struct Error {
    std::string text;
    ErrorCode code = ErrorCode::none;
    bool operator==(const Error&) const = default;
  };

  static Outcome success(T value) { return Outcome(std::in_place_index<0>, std::move(value)); }
  // A failure of no named kind: `ErrorCode::unspecified`.
  static Outcome failure(std::string error) {
    return Outcome(std::in_place_index<1>, Error{std::move(error), ErrorCode::unspecified});
  }
  static Outcome failure(std::string error, ErrorCode code) {
    return Outcome(std::in_place_index<1>, Error{std::move(error), code});
  }
  static Outcome timed_out(std::string error) { return failure(std::move(error), ErrorCode::timed_out); }
  // The failure of `other` (of any value type), passed on with its text and code.
  // Precondition: !other.ok().
  template <typename U>
  static Outcome failure_of(Outcome<U>&& other) {
    const ErrorCode code = other.code();
    return failure(std::move(other).error(), code);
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
