#pragma once
// The blocking bridge's wait with the work run on the calling thread, for a caller that has let
// the interpreter lock go for its whole call.
//
// run_here_unlocked(op, interruption) is allow_threads_block_on (bridge.hpp) with `op` run on the
// calling thread itself (kiv-base's run_here) instead of RUNTIME's workers, and the interpreter
// lock released by the caller beforehand: RUNTIME's blocking pool and workers take what `op`
// hands them, and the interpreter runs its signal handlers between two pieces of work at least
// every 100 ms and as often while `op` waits. An exception a handler raises is kept in
// `interruption`, which stops `op`; once `op` has unwound, a kept exception (also a tool's stop
// request) makes it throw RunInterrupted, and the caller, holding the lock again, raises that
// exception (Interruption::restore). It spares a run of many short steps two thread hand-overs
// per step. The same callers are refused (std::logic_error).
//
// CallingThreadBridge is the waiter that waits that way; the work it is given to do `unlocked`
// simply runs, the lock being released already: an execute call takes the lock back once, at
// its end, not after each of its steps (which, with other runs active, waits for the lock each
// time).
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python {

// Thrown by run_here_unlocked when `op` was stopped by a kept exception.
struct RunInterrupted {};

void run_here_unlocked(boost::asio::awaitable<void> op, Interruption& interruption);

// Whether the calling thread is running an operation of run_here_unlocked: what runs on it now
// is that operation's own code, and nothing else of it runs meanwhile.
bool on_calling_thread_pass() noexcept;

class CallingThreadBridge final : public kiv::ffi_common::Waiter {
 public:
  explicit CallingThreadBridge(std::shared_ptr<Interruption> interruption)
      : interruption_(std::move(interruption)) {}
  void block_on(boost::asio::awaitable<void> op) override { run_here_unlocked(std::move(op), *interruption_); }
  std::optional<kiv::base::CancellationToken> cancellation() const override { return interruption_->token(); }
  void unlocked(const std::function<void()>& work) override { work(); }

 private:
  std::shared_ptr<Interruption> interruption_;
};

}  // namespace kiv::ffi_python
