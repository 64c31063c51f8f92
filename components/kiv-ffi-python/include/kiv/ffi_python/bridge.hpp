#pragma once
// RUNTIME, the process-wide async runtime, and the blocking bridge.
//
// global_runtime() builds the runtime on first use (one worker per core, a blocking
// pool of at most 512 threads) and never shuts it down. Concurrent first users
// build it once; a failed build throws (a panic at the Python boundary) and the
// next user tries again. It is one per process: a child of fork() builds its own on
// its first use, with threads of its own and none of the parent's work, also when a
// thread of the parent was building one at the fork (kiv-base fork.hpp).
//
// allow_threads_block_on(op, interruption) is how a Python entry waits for
// asynchronous work: it releases the interpreter lock, runs `op` on RUNTIME and
// waits for it, taking the lock back every 100 ms just long enough to let the
// interpreter run its signal handlers (PyErr_CheckSignals; only the main thread
// does anything there). When a handler raises (KeyboardInterrupt on Ctrl-C), the
// exception is kept in `interruption`, whose token is cancelled: `op` is abandoned
// at its next wait, and the bridge waits for it to unwind. Whatever the way `op`
// ended, a kept exception is then raised from the entry (PythonErrorSet);
// otherwise `op`'s value is returned or its exception rethrown. The lock is taken
// back and the Python reference releases queued meanwhile are applied on every
// path. Called from one of RUNTIME's worker threads (a Python callable that the
// module is running, calling a blocking entry), or from a Python tool that the engine
// runs on the blocking pool, it is refused with std::logic_error, which the entry
// raises as the panic exception.
//
// An Interruption is shared by one entry call and what runs for it: the Python
// tool executor keeps a KeyboardInterrupt or SystemExit raised inside a tool in it
// the same way (kept first wins), so that it, too, cancels the run and is raised
// from the entry.
//
// BlockingBridge is the same wait as the waiter that bridge functions with
// asynchronous work are given; its cancellation token is the interruption's, and the
// bridge's own long work on the calling thread runs with the interpreter lock released.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/wait.hpp"
#include "kiv/ffi_python/frame.hpp"
#include "kiv/ffi_python/gil.hpp"
#include "kiv/voice/session.hpp"

namespace kiv::ffi_python {

kiv::base::AsyncRuntime& global_runtime();

// The process-wide voice-session registry: built on first use (once, also under concurrent first
// calls) with its idle sweeper running on RUNTIME, and kept until the process ends.
std::shared_ptr<kiv::voice::VoiceSessionRegistry> voice_session_registry();

// Whether the calling thread is running a Python tool call for the engine
// (python_tool_executor.cpp).
bool inside_tool_call() noexcept;

class Interruption {
 public:
  const kiv::base::CancellationToken& token() const noexcept { return token_; }

  // Keeps `exception` as the reason to stop, unless one is kept already, and cancels the
  // token. Any thread; the lock is not needed.
  void interrupt(PendingException exception);
  // Whether an exception is kept.
  bool interrupted() const;
  // Sets the kept exception as the current Python exception and forgets it; false when none
  // is kept. Requires the interpreter lock.
  bool restore();

 private:
  kiv::base::CancellationToken token_;
  mutable std::mutex mutex_;
  std::optional<PendingException> kept_;
};

void allow_threads_block_on_erased(boost::asio::awaitable<void> op, Interruption& interruption);

template <typename T>
T allow_threads_block_on(boost::asio::awaitable<T> op, Interruption& interruption) {
  if constexpr (std::is_void_v<T>) {
    allow_threads_block_on_erased(std::move(op), interruption);
  } else {
    auto out = std::make_shared<std::optional<T>>();
    allow_threads_block_on_erased(kiv::base::detail::store_result(std::move(op), out), interruption);
    return std::move(**out);
  }
}

template <typename T>
T allow_threads_block_on(boost::asio::awaitable<T> op) {
  Interruption interruption;
  return allow_threads_block_on(std::move(op), interruption);
}

class BlockingBridge final : public kiv::ffi_common::Waiter {
 public:
  explicit BlockingBridge(std::shared_ptr<Interruption> interruption = std::make_shared<Interruption>())
      : interruption_(std::move(interruption)) {}
  void block_on(boost::asio::awaitable<void> op) override {
    allow_threads_block_on_erased(std::move(op), *interruption_);
  }
  std::optional<kiv::base::CancellationToken> cancellation() const override { return interruption_->token(); }
  void unlocked(const std::function<void()>& work) override {
    GilRelease released;
    work();
  }

 private:
  std::shared_ptr<Interruption> interruption_;
};

}  // namespace kiv::ffi_python
