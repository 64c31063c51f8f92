// Boxed<T>: one T held on the heap with value semantics, for the members through which the
// workflow records nest (a loop body inside a step, a workflow inside a sub-workflow step, a
// nested run's result inside a stage output).
//
// Copies are deep, moves take the pointer; a moved-from box is empty and may only be assigned
// to or destroyed. Equality compares the held values. JSON: exactly the held value's form, in
// both directions and in to_value. Plain value type: as thread-safe as T.
#pragma once

#include <memory>
#include <utility>

#include "kiv/json/codec.hpp"

namespace kiv::workflow {

template <class T>
class Boxed {
 public:
  Boxed() : ptr_(std::make_unique<T>()) {}
  Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() noexcept { return *ptr_; }
  const T& operator*() const noexcept { return *ptr_; }
  T* operator->() noexcept { return ptr_.get(); }
  const T* operator->() const noexcept { return ptr_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace kiv::workflow

namespace kiv::json {

template <class T>
struct Codec<kiv::workflow::Boxed<T>> {
  static void read(Reader& r, kiv::workflow::Boxed<T>& v) { Codec<T>::read(r, *v); }
  static void write(Writer& w, const kiv::workflow::Boxed<T>& v) { Codec<T>::write(w, *v); }
};

namespace detail {
template <class T>
struct ValueOf<kiv::workflow::Boxed<T>> {
  static void build(const kiv::workflow::Boxed<T>& v, Value& out) { ValueOf<T>::build(*v, out); }
};
}  // namespace detail

}  // namespace kiv::json
