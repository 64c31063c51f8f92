#pragma once
// RUNTIME, the process-wide async runtime, and the blocking bridge.
//
// global_runtime() builds the runtime on first use (one worker per core, a blocking
// pool of at most 512 threads) and never shuts it down. Concurrent first users
// build it once; a failed build throws (a panic at the Python boundary) and the
// next user tries again.
//
// allow_threads_block_on(op) is how a Python entry waits for asynchronous work: it
// releases the interpreter lock, blocks the calling thread on RUNTIME until `op`
// completes, takes the lock back and applies the Python reference releases queued
// meanwhile, on every path. Called from one of RUNTIME's worker threads (a Python
// callable that the module is running, calling a blocking entry) it is refused
// with std::logic_error, which the entry raises as the panic exception; so is a call
// from a Python tool that the engine runs on the blocking pool.
//
// blocking_bridge() is the same wait as the waiter that bridge functions with
// asynchronous work are given.
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/ffi_python/python_tool_executor.hpp"

namespace kiv::ffi_python {

kiv::base::AsyncRuntime& global_runtime();

template <typename T>
T allow_threads_block_on(boost::asio::awaitable<T> op) {
  if (inside_tool_call()) {
    throw std::logic_error(
        "block_on called from a worker thread of the same async runtime: the nested wait "
        "would deadlock");
  }
  GilRelease unlocked;
  return global_runtime().block_on(std::move(op));
}

kiv::ffi_common::Waiter& blocking_bridge();

}  // namespace kiv::ffi_python
