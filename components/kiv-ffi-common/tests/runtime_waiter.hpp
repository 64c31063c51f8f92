// Waiters for bridge tests: `RuntimeWaiter` blocks on a small runtime of its own (`Workers`
// threads) and counts its waits; `CancellableWaiter` also offers a token that the test cancels to
// play a stopped wait (Ctrl-C in Python).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/wait.hpp"

namespace kiv::ffi_common::test_support {

template <std::size_t Workers = 1>
class RuntimeWaiter : public Waiter {
 public:
  void block_on(boost::asio::awaitable<void> op) override {
    ++waits;
    runtime_.block_on(std::move(op));
  }
  std::atomic<int> waits{0};

 private:
  base::AsyncRuntime runtime_{base::AsyncRuntimeOptions{.worker_threads = Workers}};
};

class CancellableWaiter final : public RuntimeWaiter<> {
 public:
  std::optional<base::CancellationToken> cancellation() const override { return token; }

  base::CancellationToken token;
};

}  // namespace kiv::ffi_common::test_support
