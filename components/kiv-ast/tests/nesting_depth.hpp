// How deep the first-symbol chain of a result goes, and a thread with a small stack to extract on.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include "kiv/ast/symbols.hpp"

namespace kiv::ast::testing {

// 1 for a top-level symbol without children, one more for each level of first children.
inline std::size_t nesting_of(const std::vector<CodeSymbol>& symbols) {
  std::size_t levels = 0;
  for (const std::vector<CodeSymbol>* level = &symbols; !level->empty(); level = &level->front().children) ++levels;
  return levels;
}

// Runs `work` on a thread of its own with a stack of 256 KiB (a thread on macOS has 512 KiB unless
// told otherwise): a walk that recursed once per level of a deeply nested text would overflow it.
inline void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
  pthread_t thread;
  const auto run = [](void* payload) -> void* {
    (*static_cast<const std::function<void()>*>(payload))();
    return nullptr;
  };
  const int started = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (started != 0) throw std::runtime_error("cannot start a thread");
  pthread_join(thread, nullptr);
}

}  // namespace kiv::ast::testing
