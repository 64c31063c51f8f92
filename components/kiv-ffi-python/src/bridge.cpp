#include "kiv/ffi_python/bridge.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>

namespace kiv::ffi_python {
namespace {

std::atomic<kiv::base::AsyncRuntime*> g_runtime{nullptr};
std::mutex g_build_mutex;

// How often a waiting entry lets the interpreter run its signal handlers.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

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

void Interruption::interrupt(PendingException exception) {
  {
    std::lock_guard lock(mutex_);
    if (!kept_) kept_ = std::move(exception);
  }
  // The exception that lost (if any) is released here, deferred when the lock is not held.
  token_.cancel();
}

bool Interruption::interrupted() const {
  std::lock_guard lock(mutex_);
  return kept_.has_value();
}

bool Interruption::restore() {
  std::optional<PendingException> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
  }
  if (!kept) return false;
  PyErr_Restore(kept->type.release(), kept->value.release(), kept->trace.release());
  return true;
}

void allow_threads_block_on_erased(boost::asio::awaitable<void> op, Interruption& interruption) {
  kiv::base::AsyncRuntime& runtime = global_runtime();
  if (runtime.is_worker_thread() || inside_tool_call()) {
    throw std::logic_error(
        "block_on called from a worker thread of the same async runtime: the nested wait "
        "would deadlock");
  }
  std::future<void> done = runtime.start(kiv::base::until_cancelled(std::move(op), interruption.token()));
  {
    GilRelease unlocked;
    while (done.wait_for(kSignalCheckInterval) != std::future_status::ready) {
      // Once interrupted, the wait only lets the work unwind.
      if (interruption.interrupted()) continue;
      GilAcquire locked;
      if (PyErr_CheckSignals() != 0) interruption.interrupt(take_pending_exception());
    }
  }
  std::exception_ptr failure;
  try {
    done.get();
  } catch (...) {
    failure = std::current_exception();
  }
  if (interruption.restore()) throw PythonErrorSet{};
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv::ffi_python
