// SharedSlot<T>: one replaceable shared handle, read and replaced from any thread without a lock
// that callers could hold across a suspension point.
//
// `get` hands out a copy of the handle (the object stays alive while the copy does); `set` and
// `exchange` replace it, and the replaced handle is released by whoever drops the last copy --
// never inside the slot. Thread-safe: every operation is one atomic step.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace kiv::base {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> get() const noexcept { return value_.load(std::memory_order_acquire); }
  void set(std::shared_ptr<T> value) noexcept {
    // The old handle is released after the store, outside the atomic step.
    std::shared_ptr<T> old = exchange(std::move(value));
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) noexcept {
    return value_.exchange(std::move(value), std::memory_order_acq_rel);
  }

  SharedSlot& operator=(std::shared_ptr<T> value) noexcept {
    set(std::move(value));
    return *this;
  }
  explicit operator bool() const noexcept { return get() != nullptr; }
  // Access through a temporary copy: the object lives until the end of the full expression.
  std::shared_ptr<T> operator->() const noexcept { return get(); }
  friend bool operator==(const SharedSlot& slot, std::nullptr_t) noexcept { return !slot.get(); }
  friend bool operator==(const SharedSlot& slot, const std::shared_ptr<T>& other) noexcept {
    return slot.get() == other;
  }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace kiv::base
