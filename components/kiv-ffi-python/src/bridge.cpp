#include "kiv/ffi_python/bridge.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace kiv::ffi_python {
namespace {

std::atomic<kiv::base::AsyncRuntime*> g_runtime{nullptr};
std::mutex g_build_mutex;

class BlockingBridge final : public kiv::ffi_common::Waiter {
 public:
  void block_on(boost::asio::awaitable<void> op) override { allow_threads_block_on(std::move(op)); }
};

}  // namespace

kiv::base::AsyncRuntime& global_runtime() {
  if (auto* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_build_mutex);
  if (auto* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  kiv::base::AsyncRuntime* built = nullptr;
  try {
    // Lives until the process ends: never shut down, never destroyed.
    built = new kiv::base::AsyncRuntime(kiv::base::AsyncRuntimeOptions{});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the async run time could not be built: ") + e.what());
  }
  g_runtime.store(built, std::memory_order_release);
  return *built;
}

kiv::ffi_common::Waiter& blocking_bridge() {
  static BlockingBridge bridge;
  return bridge;
}

}  // namespace kiv::ffi_python
