// Async helpers of the tests: one shared runtime to run coroutines on, blocking runs and
// background starts, coroutine lambdas kept alive while they run, and bounded waits on real
// time. Everything here is safe to use from any test thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/base/runtime.hpp"

namespace kiv::testing {

// Generous bound for anything that should happen "soon"; only a hang reaches it.
inline constexpr std::chrono::seconds kSoon{20};

// Options of a runtime of two workers, like a small CI machine.
inline base::AsyncRuntimeOptions two_workers() { return base::AsyncRuntimeOptions{.worker_threads = 2}; }

// The runtime the tests run their coroutines on.
inline base::AsyncRuntime& test_runtime() {
  static base::AsyncRuntime runtime(two_workers());
  return runtime;
}

// Runs `op` on the test runtime and waits for it.
template <typename T>
T run(boost::asio::awaitable<T> op) {
  return test_runtime().block_on(std::move(op));
}

// Runs the coroutine lambda `f`, keeping the lambda (and so its captures) alive in this frame
// for as long as the coroutine runs. Needed whenever the lambda is a temporary and the
// coroutine outlives the full expression (spawn).
template <typename F>
std::invoke_result_t<F&> task(F f) {
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

namespace detail {
template <typename T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> op,
                                    std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(op));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Starts `op` as a task of `runtime` without waiting; the future tells when it completed.
template <typename T>
std::future<T> start(boost::asio::awaitable<T> op, base::AsyncRuntime& runtime = test_runtime()) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn(detail::fulfil(std::move(op), std::move(promise)));
  return future;
}

// Starts `op` straight on `runtime`'s multi-threaded executor, on no task's strand (as code that
// spawns onto the runtime's executor itself does); the future tells when it completed.
template <typename T>
std::future<T> start_on_bare_executor(boost::asio::awaitable<T> op, base::AsyncRuntime& runtime = test_runtime()) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(runtime.executor(), detail::fulfil(std::move(op), std::move(promise)), boost::asio::detached);
  return future;
}

template <typename T>
bool is_ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Gives other coroutines a chance to run.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::use_awaitable);
}

// Polls `pred` until it holds or `limit` of real time passed; returns the last result.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kSoon) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Real time in which something that must not happen would have had ample chance to happen.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A count that threads wait on with a bound.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    value_ += n;
    cv_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool wait_for(int target, std::chrono::milliseconds limit = kSoon) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return value_ >= target; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int value_ = 0;
};

// Sets a flag when destroyed: shows that a coroutine's frame has unwound.
struct SetOnExit {
  explicit SetOnExit(std::atomic<bool>& f) : flag(f) {}
  ~SetOnExit() { flag.store(true); }
  std::atomic<bool>& flag;
};

}  // namespace kiv::testing
