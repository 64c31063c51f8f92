#pragma once
// The blocking bridge's wait with the work run on the calling thread.
//
// allow_threads_run_here(op, interruption) is allow_threads_block_on (bridge.hpp) with `op` run
// on the calling thread itself (kiv-base's run_here) instead of RUNTIME's workers: the
// interpreter lock is released, RUNTIME's blocking pool and workers take what `op` hands them,
// and the interpreter runs its signal handlers between two pieces of work at least every 100 ms
// and as often while `op` waits. An exception a handler raises is kept in `interruption`, which
// stops `op`, and is raised once `op` has unwound. It spares a run of many short steps two
// thread hand-overs per step. The same callers are refused (std::logic_error).
//
// CallingThreadBridge is the waiter that waits that way; otherwise it is BlockingBridge.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/ffi_python/bridge.hpp"

namespace kiv::ffi_python {

void allow_threads_run_here(boost::asio::awaitable<void> op, Interruption& interruption);

class CallingThreadBridge final : public kiv::ffi_common::Waiter {
 public:
  explicit CallingThreadBridge(std::shared_ptr<Interruption> interruption)
      : interruption_(std::move(interruption)) {}
  void block_on(boost::asio::awaitable<void> op) override { allow_threads_run_here(std::move(op), *interruption_); }
  std::optional<kiv::base::CancellationToken> cancellation() const override { return interruption_->token(); }
  void unlocked(const std::function<void()>& work) override {
    GilRelease released;
    work();
  }

 private:
  std::shared_ptr<Interruption> interruption_;
};

}  // namespace kiv::ffi_python
