// A waiter for bridge tests: blocks on a small runtime of its own and offers a token that the
// test cancels to play a stopped wait (Ctrl-C in Python).
#pragma once

#include <optional>
#include <utility>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/ffi_common/wait.hpp"

namespace kiv::ffi_common::test_support {

class CancellableWaiter final : public Waiter {
 public:
  void block_on(boost::asio::awaitable<void> op) override { runtime_.block_on(std::move(op)); }
  std::optional<base::CancellationToken> cancellation() const override { return token; }

  base::CancellationToken token;

 private:
  base::AsyncRuntime runtime_{base::AsyncRuntimeOptions{.worker_threads = 1}};
};

}  // namespace kiv::ffi_common::test_support
