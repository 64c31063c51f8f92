// Running blocking work (file-system calls, child processes) off the async worker threads.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/runtime.hpp"

namespace kiv::engine::detail {

template <typename F>
boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> run_inline(F fn) {
  co_return fn();
}

// Runs `fn` on the blocking pool of the async runtime that the caller runs on, or inline when the
// caller is not on one of its worker threads (a bare io_context in a test, say). `fn` must own
// everything it touches: an abandoned await leaves it running to its end on the pool. Not a
// coroutine itself: the runtime is looked up at the call, which the caller awaits at once.
template <typename F>
boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> offload(F fn) {
  if (base::AsyncRuntime* runtime = base::AsyncRuntime::current()) {
    return runtime->run_blocking(std::move(fn));
  }
  return run_inline(std::move(fn));
}

}  // namespace kiv::engine::detail
