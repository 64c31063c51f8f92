// Blocking calls made from code that may or may not run on an async runtime: on one of a
// runtime's worker threads the call goes to that runtime's blocking pool (`run_blocking`) and is
// awaited, so the worker stays free; anywhere else (a plain thread, a foreign executor) it runs in
// place. Cancellation as `run_blocking`: the wait ends at once, the call runs to its end.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/runtime.hpp"

namespace kiv::base {

template <typename F>
boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> run_off_workers(F fn) {
  using R = std::decay_t<std::invoke_result_t<F&>>;
  if (AsyncRuntime::current() == nullptr) {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }
  if constexpr (std::is_void_v<R>) {
    co_await AsyncRuntime::current()->run_blocking(std::move(fn));
  } else {
    co_return co_await AsyncRuntime::current()->run_blocking(std::move(fn));
  }
}

}  // namespace kiv::base
