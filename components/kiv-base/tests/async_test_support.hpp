// Helpers shared by the async tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiv::base::testing {

// Generous bound for anything that should happen "soon"; only a hang reaches it.
inline constexpr std::chrono::seconds kSoon{20};

// Gives other coroutines a chance to run.
inline boost::asio::awaitable<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::use_awaitable);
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

// Polls `pred` until it holds or `limit` of real time passed; returns the last result.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = kSoon) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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

}  // namespace kiv::base::testing
