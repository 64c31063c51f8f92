// Process-wide objects that are never destroyed.
//
// `exit()` runs the destructors of function-local and namespace-scope objects while threads of
// the process may still run: a Python program that ends with daemon threads inside a run, a
// pool thread finishing its task. An object such a thread can reach (a clock, a registry, a
// table, a logger) is therefore kept as `NoDestroy<T>`: built in place on first use as a
// function-local static, and left alone at exit, so that every later reader still finds it
// whole. The memory goes back to the system with the process.
//
//   const Clock& real_clock() noexcept {
//     static const NoDestroy<RealClock> clock;
//     return *clock;
//   }
//
// A table built by a function is built in place from its result:
//   static const NoDestroy<Table> table(build_table());
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace kiv::base {

template <typename T>
class NoDestroy {
 public:
  template <typename... Args>
  explicit NoDestroy(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Never runs T's destructor (the point of the type); trivially destructible itself, so that
  // `exit()` registers nothing for it.
  ~NoDestroy() = default;
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kiv::base
