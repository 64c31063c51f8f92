/*
 * Checks how the runtime runs coroutines on its workers, hands values and exceptions back to a
 * blocked caller, reports failed detached tasks, and moves blocking calls to a separate pool of
 * threads. Tests build their own runtime, mostly with two workers, and observe tasks through
 * atomics and Counters. Where shutdown matters, the runtime lives in an inner block: its
 * destructor runs at the closing brace, and the assertions after it look at state declared
 * outside. Tests that need a task to be at a known point wait for its signal before going on.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/cpus.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace async_runtime_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::Counter;
using testing::two_workers;
using testing::SetOnExit;

TEST(AsyncRuntime, DefaultsToOneWorkerPerUsableCpu) {
  AsyncRuntime rt;
  EXPECT_EQ(rt.worker_count(), usable_cpu_count());
}

TEST(AsyncRuntime, BlockOnReturnsTheValueComputedOnAWorker) {
  AsyncRuntime rt(two_workers());
  EXPECT_FALSE(rt.is_worker_thread());
  // The lambda is a temporary that lives until the end of the full expression. block_on returns
  // within that expression, so the captures stay valid without testing::task.
  auto [on_worker, value] = rt.block_on([&]() -> awaitable<std::pair<bool, int>> {
    co_await testing::yield();
    co_return std::pair{rt.is_worker_thread() && AsyncRuntime::current() == &rt, 42};
  }());
  EXPECT_TRUE(on_worker);
  EXPECT_EQ(value, 42);
  // The current runtime is a property of the thread: a worker sees `rt`, while the test thread
  // sees null although `rt` exists.
  EXPECT_EQ(AsyncRuntime::current(), nullptr);
}

TEST(AsyncRuntime, BlockOnRethrowsTheOperationsException) {
  AsyncRuntime rt(two_workers());
  auto failing = []() -> awaitable<int> {
    // Suspends first, so the exception is thrown after a resumption and not in the coroutine's
    // first run.
    co_await testing::yield();
    throw std::invalid_argument("bad input");
  };
  // Many times: the exception is made on a worker and read and freed here, and under the thread
  // sanitizer each round is a chance to see a worker free it after the caller has read it.
  for (int round = 0; round < 200; ++round) {
    try {
      rt.block_on(failing());
      FAIL() << "expected an exception";
    } catch (const std::invalid_argument& e) {
      ASSERT_STREQ(e.what(), "bad input");
    }
  }
  // The runtime still works afterwards.
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
}

TEST(AsyncRuntime, BlockOnFromAWorkerThreadIsRefused) {
  AsyncRuntime rt(two_workers());
  // The inner block_on throws in this coroutine, and the outer block_on carries that exception
  // back to the test thread.
  auto nested = [&]() -> awaitable<void> {
    // Runs on a worker: blocking here could deadlock the runtime.
    rt.block_on([]() -> awaitable<void> { co_return; }());
    co_return;
  };
  try {
    rt.block_on(nested());
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    // Matches part of the message so that an unrelated logic_error does not pass for this refusal.
    EXPECT_NE(std::string(e.what()).find("would deadlock"), std::string::npos) << e.what();
  }
}

TEST(AsyncRuntime, BlockOnFromTheBlockingPoolIsAllowed) {
  AsyncRuntime rt(two_workers());
  int value = rt.block_on([&]() -> awaitable<int> {
    // The thread that blocks here belongs to the pool, so both workers stay free to run the inner
    // coroutine that it waits for.
    co_return co_await rt.run_blocking(
        [&] { return rt.block_on([]() -> awaitable<int> { co_return 5; }()); });
  }());
  EXPECT_EQ(value, 5);
}

TEST(AsyncRuntime, SpawnedTasksRunAndFailuresAreReported) {
  auto capture = std::make_shared<diag::CaptureCollector>();
  // Installed before the runtime starts, so the failure report cannot be emitted ahead of the
  // collector.
  diag::ScopedCollector scoped(capture);
  Counter done;
  {
    AsyncRuntime rt(two_workers());
    for (int i = 0; i < 5; ++i) {
      rt.spawn(testing::task([&]() -> awaitable<void> {
        co_await testing::yield();
        done.add();
      }));
    }
    rt.spawn(testing::task([]() -> awaitable<void> {
      co_await testing::yield();
      throw std::runtime_error("task exploded");
    }));
    ASSERT_TRUE(done.wait_for(5));
    // The count of 5 says nothing about the sixth, throwing task, and its report comes after it
    // has unwound, hence the separate poll.
    ASSERT_TRUE(testing::eventually(
        [&] { return !capture->events_with_message("detached task failed").empty(); }));
  }
  auto failures = capture->events_with_message("detached task failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, diag::Level::error);
  EXPECT_EQ(failures[0].target, "kiv_base::runtime");
  EXPECT_EQ(failures[0].field_text("error"), "task exploded");
}

TEST(AsyncRuntime, DestructionCancelsPendingTasksAndUnwindsThem) {
  std::atomic<bool> unwound{false};
  std::atomic<bool> reached_end{false};
  // Declared outside the block so that it outlives the runtime whose task waits on it.
  CancellationToken never;  // nobody cancels it
  Counter started;
  {
    AsyncRuntime rt(two_workers());
    rt.spawn(testing::task([&]() -> awaitable<void> {
      // Lives in the coroutine's frame and is built before `started` is signalled, so the runtime
      // cannot begin its destruction before there is a guard to unwind.
      SetOnExit guard(unwound);
      started.add();
      // Destroying the runtime makes this wait throw, which is why the next line must not run.
      co_await never.cancelled();
      reached_end = true;
    }));
    ASSERT_TRUE(started.wait_for(1));
  }
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(reached_end.load());
}

TEST(AsyncRuntime, SpawnDuringDestructionIsRefused) {
  std::atomic<bool> refused{false};
  CancellationToken never;
  Counter started;
  {
    AsyncRuntime rt(two_workers());
    rt.spawn(testing::task([&]() -> awaitable<void> {
      try {
        started.add();
        co_await never.cancelled();
      } catch (const boost::system::system_error&) {
        // Cancelled by the runtime's destruction: spawning now must fail.
        try {
          // Runs while the destructor of `rt` is still in progress; the refusal has to be an
          // exception raised by spawn itself.
          rt.spawn([]() -> awaitable<void> { co_return; }());
        } catch (const std::logic_error&) {
          refused = true;
        }
        // Passes the cancellation on, so the task still ends as cancelled and does not complete
        // normally.
        throw;
      }
    }));
    ASSERT_TRUE(started.wait_for(1));
  }
  EXPECT_TRUE(refused.load());
}

TEST(AsyncRuntime, RunBlockingRunsOffTheWorkersAndPropagatesOutcomes) {
  AsyncRuntime rt(two_workers());
  auto [value, on_worker] = rt.block_on([&]() -> awaitable<std::pair<int, bool>> {
    // The pair is built on the pool thread, so its second half tells where the call ran, not where
    // the coroutine did.
    co_return co_await rt.run_blocking([&] { return std::pair{21 * 2, rt.is_worker_thread()}; });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(on_worker);

  // The exception makes two hops: from the pool thread into the awaiting coroutine, then through
  // block_on to the test thread.
  EXPECT_THROW(rt.block_on([&]() -> awaitable<void> {
    co_await rt.run_blocking([]() { throw std::runtime_error("disk on fire"); });
  }()),
               std::runtime_error);

  // The free function uses the runtime of the calling worker.
  auto moved = rt.block_on([]() -> awaitable<std::unique_ptr<int>> {
    auto p = std::make_unique<int>(9);
    // Both the callable and its result are move-only, so any copy along the way would fail to
    // compile. The explicit move is needed because `p` is a capture, which a plain return would
    // try to copy.
    auto job = [p = std::move(p)]() mutable { return std::move(p); };
    co_return co_await run_blocking(std::move(job));
  }());
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 9);
}

TEST(AsyncRuntime, FreeRunBlockingOutsideARuntimeIsRefused) {
  // The result is discarded without being awaited, so the refusal must come from the call itself.
  EXPECT_THROW((void)run_blocking([] { return 1; }), std::logic_error);
}

// Blocks until `n` parties have arrived, with a bound: reports whether they all did.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // The predicate is checked before waiting and after each wake-up, so earlier arrivals and
  // spurious wake-ups are both handled. The last party to arrive finds the condition true and
  // returns at once; false means the bound ran out.
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, testing::kSoon, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

TEST(AsyncRuntime, BlockingPoolGrowsOnDemand) {
  AsyncRuntime rt(two_workers());
  constexpr int kCalls = 12;
  Rendezvous all(kCalls);
  Counter ok;
  for (int i = 0; i < kCalls; ++i) {
    rt.spawn(testing::task([&]() -> awaitable<void> {
      // Each call blocks until every call has started: only possible with kCalls threads.
      if (co_await rt.run_blocking([&] { return all.arrive_and_wait(); })) ok.add();
    }));
  }
  ASSERT_TRUE(ok.wait_for(kCalls));
  // Relies on the threads lingering after their calls, since the count falls as idle threads end.
  EXPECT_GE(rt.blocking_thread_count(), static_cast<std::size_t>(kCalls));
}

TEST(AsyncRuntime, BlockingPoolRespectsItsBound) {
  AsyncRuntimeOptions o = two_workers();
  o.max_blocking_threads = 2;
  AsyncRuntime rt(o);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  Counter done;
  for (int i = 0; i < 8; ++i) {
    rt.spawn(testing::task([&]() -> awaitable<void> {
      co_await rt.run_blocking([&] {
        int now = ++running;
        int seen = peak.load();
        // Raises `peak` to `now` unless it is already as high. A failed exchange reloads `seen`:
        // with now = 2 and seen = 1, another thread storing 2 first makes seen 2 and ends the
        // loop.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Keeps calls overlapping long enough for a third concurrent one to show in `peak`.
        std::this_thread::sleep_for(2ms);
        --running;
      });
      done.add();
    }));
  }
  ASSERT_TRUE(done.wait_for(8));
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(rt.blocking_thread_count(), 2u);
}

TEST(AsyncRuntime, IdleBlockingThreadsEnd) {
  AsyncRuntimeOptions o = two_workers();
  // Short, so that the poll below sees the thread end soon after its one call.
  o.blocking_keep_alive = 20ms;
  AsyncRuntime rt(o);
  rt.block_on([&]() -> awaitable<void> { co_await rt.run_blocking([] {}); }());
  EXPECT_TRUE(testing::eventually([&] { return rt.blocking_thread_count() == 0; }));
  // A later call starts a new thread.
  EXPECT_EQ(rt.block_on([&]() -> awaitable<int> { co_return co_await rt.run_blocking([] { return 3; }); }()),
            3);
}

TEST(AsyncRuntime, CancelledRunBlockingStopsWaitingWhileTheCallFinishes) {
  AsyncRuntime rt(two_workers());
  std::mutex gate;
  std::unique_lock hold(gate);  // keeps the blocking call busy
  std::atomic<bool> call_finished{false};
  EXPECT_THROW(rt.block_on([&]() -> awaitable<void> {
    // The time-out ends the wait, not the call: the lambda stays blocked on `gate`, which the test
    // thread holds.
    co_await with_timeout(rt.run_blocking([&] {
      std::lock_guard wait(gate);
      call_finished = true;
    }),
                          20ms);
  }()),
               TimeoutError);
  // Cannot be true yet, because the call needs the mutex that `hold` still owns.
  EXPECT_FALSE(call_finished.load());
  hold.unlock();
  EXPECT_TRUE(testing::eventually([&] { return call_finished.load(); }));
}

}  // namespace
}  // namespace kiv::base
