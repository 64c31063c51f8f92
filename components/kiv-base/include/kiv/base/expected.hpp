// Expected<T, E>: a value of type T, or the error E that kept it from being made.
//
// The one value-or-error type of components that have an error type of their own (its kind set
// where the error is made). `Outcome<T>` is the same idea for the text-with-a-code failures of
// tools and plans; a component with a richer error uses Expected with that error.
//
// Both sides convert implicitly, so a function returns either its value or its error. Read it
// with has_value() (or ok(), or its bool), value() / `*` / `->` and error(); it is read only
// through these, never as the variant it keeps inside.
// Plain value type: copy, move and compare freely; no thread affinity.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace kiv::base {

template <class T, class E>
class Expected {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>, "value and error types must differ");
  using Variant = std::variant<T, E>;

 public:
  using value_type = T;
  using error_type = E;

  // A value-initialised T, as std::expected (coroutine machinery wants one).
  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  // Preconditions: has_value() for the value, !has_value() for error(). On an rvalue the value
  // and the error are moved out, so `for (auto& x : make().value())` stays valid.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E error() && { return std::get<1>(std::move(state_)); }

  bool operator==(const Expected&) const = default;

 private:
  Variant state_;
};

}  // namespace kiv::base
