// Expected<T, E>: a value of type T, or the error E that kept it from being made.
//
// The one value-or-error type of components that have an error type of their own (its kind set
// where the error is made). `Outcome<T>` is the same idea for the text-with-a-code failures of
// tools and plans; a component with a richer error uses Expected with that error.
//
// Both sides convert implicitly, so a function returns either its value or its error. Read it
// with has_value() (or ok(), or its bool), value() / `*` / `->` and error(). It is also the
// std::variant<T, E> it holds (index 0 the value, 1 the error), so code written against a
// variant of the two (std::get_if, std::holds_alternative, std::visit) reads it unchanged.
// Plain value type: copy, move and compare freely; no thread affinity.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace kiv::base {

template <class T, class E>
class Expected : public std::variant<T, E> {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>, "value and error types must differ");
  using Variant = std::variant<T, E>;

 public:
  using value_type = T;
  using error_type = E;

  // A value-initialised T, as std::expected (coroutine machinery wants one).
  Expected() requires std::is_default_constructible_v<T> : Variant(std::in_place_index<0>) {}
  Expected(T value) : Variant(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : Variant(std::in_place_index<1>, std::move(error)) {}
  // The variant of the two, as it is.
  template <class V>
    requires std::is_same_v<std::remove_cvref_t<V>, std::variant<T, E>>
  Expected(V&& state) : Variant(std::forward<V>(state)) {}

  bool has_value() const noexcept { return this->index() == 0; }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  // Preconditions: has_value() for the value, !has_value() for error(). On an rvalue the value
  // and the error are moved out, so `for (auto& x : make().value())` stays valid.
  T& value() & { return std::get<0>(as_variant()); }
  const T& value() const& { return std::get<0>(as_variant()); }
  T value() && { return std::get<0>(std::move(as_variant())); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(as_variant()); }
  const E& error() const& { return std::get<1>(as_variant()); }
  E error() && { return std::get<1>(std::move(as_variant())); }

  bool operator==(const Expected&) const = default;

 private:
  Variant& as_variant() noexcept { return *this; }
  const Variant& as_variant() const noexcept { return *this; }
};

}  // namespace kiv::base
