// AsyncRuntime: the multi-thread executor that all asynchronous work runs on.
//
// A runtime owns one Asio io_context (I/O and timers) run by N worker threads (by default one
// per processor core, at least one), and a blocking pool for calls that would stall a worker
// (blocking file I/O, child processes, slow library calls): `co_await run_blocking(fn)`. The pool
// starts threads on demand up to a bound (512 by default) and lets a thread go after it has been
// idle for the keep-alive time.
//
// Tasks:
// - `spawn(task)` starts a detached task. Every task runs on a strand of its own, so a task's
//   code (including both branches of a time-out) never runs on two threads at once, and Asio's
//   per-operation cancellation reaches its waits safely. An exception escaping a task is
//   reported through diagnostics (target "kiv_base::runtime", level error) and goes no further.
// - `start(op)` runs `op` as a task and returns a future of its end, for a caller that waits in
//   its own way (with a time-out, looking at other things meanwhile).
// - `block_on(op)` runs `op` as a task and blocks the calling thread until it completes,
//   returning its value or rethrowing its exception. It must not be called from one of this
//   runtime's worker threads: that wait could deadlock the runtime, so it is refused with
//   std::logic_error. Threads of the blocking pool may call it.
//
// Lifetime: the process-wide runtime is built once and never shut down. A runtime that is
// destroyed (tests) first sends terminal cancellation to every task still running and waits
// for them to unwind (up to `shutdown_grace`), then stops the io_context, joins its workers and
// waits for the blocking calls in flight. It must not be destroyed from one of its own threads.
// Spawning on a runtime that is being destroyed throws std::logic_error.
//
// Construction fails with std::runtime_error ("failed to build the async runtime: ...") when
// the threads cannot be created.
//
// Compiler note (g++ 12): a temporary of closure or aggregate type created inside a `co_await`
// expression is destroyed twice. Bind a lambda whose captures have destructors to a local
// before awaiting on it: `auto job = [p = std::move(p)] {...}; co_await run_blocking(std::move(job));`
// Lambdas that capture only references or trivial values are unaffected.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kiv::base {

struct AsyncRuntimeOptions {
  // Worker threads; 0 means one per processor the process may use (usable_cpu_count()).
  std::size_t worker_threads = 0;
  // Most threads of the blocking pool.
  std::size_t max_blocking_threads = 512;
  // How long an idle blocking-pool thread waits for work before it ends.
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // How long destruction waits for cancelled tasks to finish.
  std::chrono::milliseconds shutdown_grace{10'000};
};

namespace detail {

// A move-only job for the blocking pool.
class BlockingJob {
 public:
  template <typename F>
  explicit BlockingJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

template <typename R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

template <typename R>
boost::asio::awaitable<R> blocking_result(boost::asio::awaitable<void> wait,
                                         std::shared_ptr<BlockingOutcome<R>> outcome) {
  co_await std::move(wait);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op,
                                          std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

}  // namespace detail

class AsyncRuntime {
 public:
  explicit AsyncRuntime(AsyncRuntimeOptions options = {});
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  std::size_t worker_count() const noexcept;
  // The io_context's executor (not a strand): for timers and sockets of code that does not
  // spawn through this runtime.
  boost::asio::any_io_executor executor() const;

  // Starts `task` detached on a strand of its own.
  void spawn(boost::asio::awaitable<void> task);

  // Runs `op` as a task; the future holds its end (done, or its exception). A caller that waits
  // on the future must not be one of this runtime's worker threads.
  std::future<void> start(boost::asio::awaitable<void> op);

  // Runs `op` and blocks the calling (non-worker) thread until it completes.
  template <typename T>
  T block_on(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
      block_on_erased(std::move(op));
    } else {
      auto out = std::make_shared<std::optional<T>>();
      block_on_erased(detail::store_result(std::move(op), out));
      return std::move(**out);
    }
  }

  // Whether the calling thread is one of this runtime's worker threads.
  bool is_worker_thread() const noexcept;
  // The runtime whose worker thread is calling, or nullptr.
  static AsyncRuntime* current() noexcept;

  // Runs `fn` on the blocking pool and yields its result (or rethrows its exception). When the
  // await is cancelled, it stops waiting at once (operation_aborted); `fn` itself cannot be
  // interrupted and runs to its end, its result discarded.
  template <typename F>
  boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> run_blocking(F fn) {
    // Not a coroutine: the job is built here, and only the wait is suspended.
    using R = std::decay_t<std::invoke_result_t<F&>>;
    auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
    auto wait = run_blocking_erased(detail::BlockingJob([outcome, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          outcome->value.emplace(fn());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
    }));
    return detail::blocking_result(std::move(wait), std::move(outcome));
  }

  // Threads the blocking pool has now (idle or busy).
  std::size_t blocking_thread_count() const;

 private:
  void block_on_erased(boost::asio::awaitable<void> op);
  boost::asio::awaitable<void> run_blocking_erased(detail::BlockingJob job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `run_blocking` on the runtime of the calling worker thread; throws std::logic_error when the
// caller is not running on a runtime's worker thread.
template <typename F>
boost::asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> run_blocking(F fn) {
  AsyncRuntime* runtime = AsyncRuntime::current();
  if (runtime == nullptr) {
    throw std::logic_error("run_blocking called outside a worker thread of an async runtime");
  }
  return runtime->run_blocking(std::move(fn));
}

}  // namespace kiv::base
