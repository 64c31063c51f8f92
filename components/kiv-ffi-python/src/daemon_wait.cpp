#include "daemon_wait.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "kiv/base/cancellation.hpp"
#include "kiv/ffi_python/bridge.hpp"
#include "kiv/ffi_python/frame.hpp"
#include "kiv/ffi_python/gil.hpp"

namespace kiv::ffi_python {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kDaemonSignalCheckInterval{100};

// A signal handler raised; its exception is set on the waiting thread's state.
struct SignalRaised {};

// Runs the interpreter's pending signal handlers on the waiting thread (whose lock is released),
// taking the lock only for that. Throws SignalRaised when one raised.
bool interrupted_by_signal() {
  int rc = 0;
  {
    GilAcquire locked;
    rc = PyErr_CheckSignals();
  }
  if (rc < 0) throw SignalRaised{};
  return false;
}

// The interpreter runs signal handlers on its main thread only: a wait on another thread does
// not look for them (and takes no lock while the program may be exiting). Requires the lock.
bool looks_for_signals() { return PyThread_get_thread_ident() == main_thread_ident(); }

daemon_client::InterruptPoll signal_poll(bool main) {
  if (!main) return {kDaemonSignalCheckInterval, {}};
  return {kDaemonSignalCheckInterval, &interrupted_by_signal};
}

asio::awaitable<void> notify_task(std::shared_ptr<std::promise<void>> done, daemon_client::DaemonClient client,
                                  std::string method, kiv::json::Value params, base::CancellationToken cancel) {
  try {
    co_await client.notify(std::move(method), std::move(params), cancel);
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

}  // namespace

kiv::json::Value wait_for_call(const daemon_client::DaemonClient& client, std::string method,
                               kiv::json::Value params) {
  base::AsyncRuntime& runtime = global_runtime();
  const bool main = looks_for_signals();
  try {
    GilRelease unlocked;
    return daemon_client::call_blocking(runtime, client, std::move(method), std::move(params), signal_poll(main));
  } catch (const SignalRaised&) {
    throw PythonErrorSet{};
  } catch (const daemon_client::DaemonError& e) {
    throw runtime_error(e.what());
  }
}

void wait_for_notify(const daemon_client::DaemonClient& client, std::string method, kiv::json::Value params) {
  base::AsyncRuntime& runtime = global_runtime();
  if (runtime.is_worker_thread()) throw std::logic_error("a daemon notification waited on a worker thread of the async runtime");
  base::CancellationToken cancel;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const bool main = looks_for_signals();
  try {
    GilRelease unlocked;
    runtime.spawn(notify_task(done, client, std::move(method), std::move(params), cancel));
    try {
      while (finished.wait_for(kDaemonSignalCheckInterval) != std::future_status::ready) {
        if (main) interrupted_by_signal();
      }
    } catch (const SignalRaised&) {
      cancel.cancel();
      finished.wait();
      throw;
    }
    finished.get();
  } catch (const SignalRaised&) {
    throw PythonErrorSet{};
  } catch (const daemon_client::DaemonError& e) {
    throw runtime_error(e.what());
  }
}

}  // namespace kiv::ffi_python
