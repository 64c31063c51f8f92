#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/run_here.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace run_here_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::two_workers;

const auto kNoIdle = [] {};

// The operation runs on the calling thread, which meanwhile counts as one of the runtime's own;
// blocking calls and the time limits around them work as they do on a worker.
TEST(RunHere, RunsOnTheCallingThreadWithTheBlockingPoolAtHand) {
  AsyncRuntime rt(two_workers());
  const std::thread::id caller = std::this_thread::get_id();
  bool on_caller = false;
  bool counted_as_worker = false;
  std::thread::id pool_thread;
  int value = 0;
  std::mutex gate;
  std::unique_lock hold(gate);  // keeps the limited call busy
  bool timed_out = false;
  run_here(rt, [&]() -> awaitable<void> {
    on_caller = std::this_thread::get_id() == caller;
    counted_as_worker = AsyncRuntime::current() == &rt && rt.is_worker_thread();
    value = co_await rt.run_blocking([&] {
      pool_thread = std::this_thread::get_id();
      return 7;
    });
    try {
      co_await with_timeout(rt.run_blocking([&] { const std::lock_guard wait(gate); }), 10ms);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    on_caller = on_caller && std::this_thread::get_id() == caller;
  }(), CancellationToken(), 100ms, kNoIdle);
  hold.unlock();
  EXPECT_TRUE(on_caller);
  EXPECT_TRUE(counted_as_worker);
  EXPECT_EQ(value, 7);
  EXPECT_NE(pool_thread, caller);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(AsyncRuntime::current(), nullptr);
}

TEST(RunHere, RethrowsTheOperationsExceptionAndRefusesNestedWaits) {
  AsyncRuntime rt(two_workers());
  try {
    run_here(rt, []() -> awaitable<void> {
      co_await testing::yield();
      throw std::invalid_argument("bad input");
    }(), CancellationToken(), 100ms, kNoIdle);
    FAIL() << "expected an exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
  // A block_on inside would wait for the thread that has to run it.
  std::string nested;
  run_here(rt, [&]() -> awaitable<void> {
    try {
      rt.block_on([]() -> awaitable<void> { co_return; }());
    } catch (const std::logic_error& e) {
      nested = e.what();
    }
    co_return;
  }(), CancellationToken(), 100ms, kNoIdle);
  EXPECT_NE(nested.find("would deadlock"), std::string::npos) << nested;
  // And so is run_here itself on a worker.
  EXPECT_THROW(rt.block_on([&]() -> awaitable<void> {
    run_here(rt, []() -> awaitable<void> { co_return; }(), CancellationToken(), 100ms, kNoIdle);
    co_return;
  }()),
               std::logic_error);
}

// `idle` runs while the operation waits; cancelling the token from there ends the wait.
TEST(RunHere, IdleRunsWhileWaitingAndTheTokenCancels) {
  AsyncRuntime rt(two_workers());
  CancellationToken token;
  int idles = 0;
  bool aborted = false;
  try {
    run_here(rt, []() -> awaitable<void> { co_await sleep_for(real_clock(), 60s); }(), token, 1ms,
             [&] {
               if (++idles == 2) token.cancel();
             });
  } catch (const boost::system::system_error& e) {
    aborted = e.code() == boost::asio::error::operation_aborted;
  }
  EXPECT_TRUE(aborted);
  EXPECT_GE(idles, 2);
}

}  // namespace
}  // namespace kiv::base
