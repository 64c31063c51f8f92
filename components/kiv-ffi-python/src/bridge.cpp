#include "kiv/ffi_python/bridge.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/base/fork.hpp"
#include "kiv/base/run_here.hpp"
#include "kiv/ffi_python/calling_thread_bridge.hpp"

namespace kiv::ffi_python {
namespace {

namespace asio = boost::asio;

// How often a waiting entry lets the interpreter run its signal handlers.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};

// One waited operation: its end, and the signal that gives it terminal cancellation. The
// signal is emitted, and the end recorded, only on the operation's strand.
struct Flight {
  std::promise<void> promise;
  asio::cancellation_signal signal;
  bool ended = false;
};

// Runs `op` on a strand of RUNTIME and answers the future of its end. Once `token` is
// cancelled, `op` receives terminal cancellation (its next wait throws operation_aborted)
// and the future waits for it to unwind. The registration must live until the future is ready.
std::future<void> start_cancellable(kiv::base::AsyncRuntime& runtime, asio::awaitable<void> op,
                                    const kiv::base::CancellationToken& token,
                                    kiv::base::CancelRegistration& registration) {
  auto strand = asio::make_strand(runtime.executor());
  auto flight = std::make_shared<Flight>();
  std::future<void> done = flight->promise.get_future();
  // The end is answered from inside the task, as its last step.
  auto body = [](asio::awaitable<void> op, std::shared_ptr<Flight> flight) -> asio::awaitable<void> {
    std::exception_ptr error;
    try {
      co_await std::move(op);
    } catch (...) {
      error = std::current_exception();
    }
    flight->ended = true;
    if (error) {
      flight->promise.set_exception(std::move(error));
    } else {
      flight->promise.set_value();
    }
    // One suspension that completes in place: co_spawn hands a task that never suspended to the
    // executor once more before finishing it, which wakes another worker for nothing.
    try {
      co_await asio::dispatch(asio::use_awaitable);
    } catch (...) {
      // Cancelled after the end was delivered: nothing is left to do.
    }
  };
  asio::co_spawn(strand, body(std::move(op), flight),
                 asio::bind_cancellation_slot(flight->signal.slot(), [flight](std::exception_ptr) {}));
  registration = token.on_cancel([strand, flight] {
    asio::post(strand, [flight] {
      if (!flight->ended) flight->signal.emit(asio::cancellation_type::terminal);
    });
  });
  return done;
}

}  // namespace

kiv::base::AsyncRuntime& global_runtime() {
  // Made on first use in each process: a child of fork() makes its own, with threads of its own,
  // and leaves its parent's (whose threads it does not have) alone. Never shut down.
  static constinit kiv::base::PerProcess<kiv::base::AsyncRuntime> runtime;
  try {
    return runtime.get([] { return kiv::base::AsyncRuntime(kiv::base::AsyncRuntimeOptions{}); });
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the async run time could not be built: ") + e.what());
  }
}

std::shared_ptr<kiv::voice::VoiceSessionRegistry> voice_session_registry() {
  // Never destroyed: its sweeper and the sessions' threads may still run while the process exits.
  // One per process, its sweeper on that process's runtime.
  static constinit kiv::base::PerProcess<std::shared_ptr<kiv::voice::VoiceSessionRegistry>> registry;
  return registry.get([] {
    auto built = std::make_shared<kiv::voice::VoiceSessionRegistry>();
    kiv::voice::VoiceSessionRegistry::start_sweeper(built, &global_runtime());
    return built;
  });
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

namespace {

kiv::base::AsyncRuntime& runtime_for_waiting() {
  kiv::base::AsyncRuntime& runtime = global_runtime();
  if (runtime.is_worker_thread() || inside_tool_call()) {
    throw std::logic_error(
        "block_on called from a worker thread of the same async runtime: the nested wait "
        "would deadlock");
  }
  return runtime;
}

// Lets the interpreter run its signal handlers; an exception one raises stops the waited work.
void check_signals(Interruption& interruption) {
  // Once interrupted, the wait only lets the work unwind.
  if (interruption.interrupted()) return;
  GilAcquire locked;
  if (PyErr_CheckSignals() != 0) interruption.interrupt(take_pending_exception());
}

}  // namespace

namespace {

thread_local bool t_calling_thread_pass = false;

// Marks the calling thread as running a pass of its own for as long as it lives.
class PassMark {
 public:
  PassMark() noexcept : previous_(t_calling_thread_pass) { t_calling_thread_pass = true; }
  ~PassMark() { t_calling_thread_pass = previous_; }
  PassMark(const PassMark&) = delete;
  PassMark& operator=(const PassMark&) = delete;

 private:
  bool previous_;
};

}  // namespace

bool on_calling_thread_pass() noexcept { return t_calling_thread_pass; }

void run_here_unlocked(boost::asio::awaitable<void> op, Interruption& interruption) {
  kiv::base::AsyncRuntime& runtime = runtime_for_waiting();
  std::exception_ptr failure;
  try {
    const PassMark mark;
    kiv::base::run_here(runtime, std::move(op), interruption.token(), kSignalCheckInterval,
                        [&interruption] { check_signals(interruption); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (interruption.interrupted()) throw RunInterrupted{};
  if (failure) std::rethrow_exception(failure);
}

void allow_threads_block_on_erased(boost::asio::awaitable<void> op, Interruption& interruption) {
  kiv::base::AsyncRuntime& runtime = runtime_for_waiting();
  kiv::base::CancelRegistration registration;
  std::future<void> done = start_cancellable(runtime, std::move(op), interruption.token(), registration);
  {
    GilRelease unlocked;
    while (done.wait_for(kSignalCheckInterval) != std::future_status::ready) check_signals(interruption);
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
