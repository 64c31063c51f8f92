/*
 * Tests the async mutex, reader-writer lock and semaphore for exclusion, queue order, cancellation
 * and closing. Many tests share one pattern: the test thread takes the lock with a non-waiting
 * call, spawns tasks that must queue behind it, polls waiting() until the expected number is
 * queued, then releases and waits on a Counter. The polling fixes the arrival order, and the order
 * checks rest on it. Tasks give back what they hold before they count themselves done, so the
 * final state of the lock can be checked as soon as the Counter is reached.
 */
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace async_sync_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::Counter;

class AsyncSync : public ::testing::Test {
 protected:
  // Outlives the locals of a test body, so tasks that refer to a local lock or log must be done
  // before the body ends.
  AsyncRuntime rt{testing::two_workers()};
};

// Records the order in which tasks got through.
class OrderLog {
 public:
  void add(int v) {
    std::lock_guard lock(mu_);
    order_.push_back(v);
  }
  // Returns a copy made under the mutex, so a test can look at the order while tasks may still be
  // adding to it.
  std::vector<int> get() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> order_;
};

TEST_F(AsyncSync, MutexServesWaitersInArrivalOrder) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  // The lock is not recursive: a second attempt fails even on the thread that took the first.
  EXPECT_FALSE(mutex.try_lock());

  constexpr int kWaiters = 8;
  OrderLog log;
  Counter done;
  for (int i = 0; i < kWaiters; ++i) {
    // `i` is copied because the loop moves on while the task waits. The inner block drops the
    // guard before done.add(), which is what makes the is_locked() check at the end reliable.
    rt.spawn(testing::task([&, i]() -> awaitable<void> {
      {
        auto guard = co_await mutex.lock();
        log.add(i);
        co_await testing::yield();  // hold it across a suspension point
      }
      done.add();
    }));
    // Queue them one by one so arrival order is known.
    ASSERT_TRUE(testing::eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // Starts the chain: each task's guard lets the next waiter in as it goes out of scope.
  held->unlock();
  ASSERT_TRUE(done.wait_for(kWaiters));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(log.get(), expected);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncSync, MutexExcludesUnderContention) {
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex` only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  Counter done;
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn(testing::task([&]() -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mutex.lock();
        // fetch_add returns the previous value, so anything but 0 means another task is between
        // its lock and unlock.
        if (inside.fetch_add(1) != 0) overlap = true;
        // The increment is split around a suspension on purpose. If two tasks were inside, both
        // could read 10 and both write 11, and the lost step would show in the final total.
        const int seen = counter;
        co_await testing::yield();  // another worker may run other tasks meanwhile
        counter = seen + 1;
        // Runs before the guard is destroyed at the end of the iteration, so the next holder
        // starts from 0.
        inside.fetch_sub(1);
      }
      done.add();
    }));
  }
  ASSERT_TRUE(done.wait_for(kTasks));
  EXPECT_FALSE(overlap.load());
  // Reads the counter under the same mutex that guards its writes. The expected total is 64 * 50 =
  // 3200.
  EXPECT_EQ(rt.block_on([&]() -> awaitable<int> {
    auto guard = co_await mutex.lock();
    co_return counter;
  }()),
            kTasks * kRounds);
}

TEST_F(AsyncSync, GuardReleasesOnDestructionAndExplicitUnlock) {
  AsyncMutex mutex;
  {
    auto g = mutex.try_lock();
    ASSERT_TRUE(g);
    EXPECT_TRUE(mutex.is_locked());
  }
  EXPECT_FALSE(mutex.is_locked());
  auto g = mutex.try_lock();
  ASSERT_TRUE(g);
  g->unlock();
  EXPECT_FALSE(g->owns_lock());
  EXPECT_FALSE(mutex.is_locked());
  g->unlock();  // a second unlock is harmless
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(AsyncSync, ReadersShareAndWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(lock.try_write());
  r1->unlock();
  // One reader is still in, so releasing the other is not enough for a writer.
  EXPECT_FALSE(lock.try_write());
  r2->unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w->unlock();
  EXPECT_TRUE(lock.try_read());
}

TEST_F(AsyncSync, QueuedWriterKeepsNewReadersOut) {
  AsyncRwLock lock;
  // Held by the test thread so that the writer has to queue and not get the lock at once.
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  OrderLog log;
  Counter done;
  rt.spawn(testing::task([&]() -> awaitable<void> {
    {
      auto w = co_await lock.write();
      log.add(1);
      co_await testing::yield();
    }
    done.add();
  }));
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == 1; }));
  // A writer is queued: a new reader may not overtake it.
  EXPECT_FALSE(lock.try_read());
  for (int i = 2; i <= 3; ++i) {
    rt.spawn(testing::task([&, i]() -> awaitable<void> {
      {
        auto r = co_await lock.read();
        log.add(i);
      }
      done.add();
    }));
  }
  // One writer and two readers are queued now, all behind the reader held above.
  ASSERT_TRUE(testing::eventually([&] { return lock.waiting() == 3; }));
  reader->unlock();
  ASSERT_TRUE(done.wait_for(3));
  auto order = log.get();
  ASSERT_EQ(order.size(), 3u);
  // The two readers may hold the lock together and log in either order, so the first position is
  // the one that can be checked.
  EXPECT_EQ(order[0], 1);  // the writer first, then both readers
}

TEST_F(AsyncSync, SemaphoreCountsPermits) {
  AsyncSemaphore sem(3);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->count(), 2u);
  EXPECT_EQ(sem.available_permits(), 1u);
  // Asks for 2 with 1 left: it fails as a whole, and the remaining permit is still there for the
  // next call.
  EXPECT_FALSE(sem.try_acquire(2));
  auto one = sem.try_acquire();
  ASSERT_TRUE(one);
  EXPECT_EQ(sem.available_permits(), 0u);
  two->release();
  EXPECT_EQ(sem.available_permits(), 2u);
  // The permit is not returned, so the total shrinks from 3 to 2.
  one->forget();  // consumed for good
  EXPECT_EQ(sem.available_permits(), 2u);
  // 2 + 5 = 7, more than the semaphore started with: the initial count is no upper limit.
  sem.add_permits(5);
  EXPECT_EQ(sem.available_permits(), 7u);
  // A request for no permits succeeds and leaves the count at 7.
  auto zero = sem.try_acquire(0);
  EXPECT_TRUE(zero);
  EXPECT_EQ(sem.available_permits(), 7u);
}

TEST_F(AsyncSync, LargeRequestAtTheHeadIsNotStarvedBySmallOnes) {
  AsyncSemaphore sem(2);
  // Taken as two separate permits so that they can be given back one at a time.
  auto first = sem.try_acquire(1);
  auto second = sem.try_acquire(1);
  ASSERT_TRUE(first && second);
  OrderLog log;
  Counter done;
  rt.spawn(testing::task([&]() -> awaitable<void> {
    {
      auto p = co_await sem.acquire(2);
      // Logged while both permits are held, so the small request cannot get through and log before
      // it.
      log.add(2);
    }
    done.add();
  }));
  ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 1; }));
  rt.spawn(testing::task([&]() -> awaitable<void> {
    {
      auto p = co_await sem.acquire(1);
      log.add(1);
    }
    done.add();
  }));
  ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 2; }));

  // One permit free: enough for the small request, but it waits behind the large one.
  first->release();
  // There is no event to wait for when nothing should happen; the pause gives a wrongly admitted
  // small request time to log.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(log.get().empty());
  EXPECT_EQ(sem.waiting(), 2u);

  // Two free: the large request goes, and the small one only after it has released.
  second->release();
  ASSERT_TRUE(done.wait_for(2));
  EXPECT_EQ(log.get(), (std::vector<int>{2, 1}));
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST_F(AsyncSync, CancelledWaiterLeavesTheQueueAndUnblocksThoseBehind) {
  ManualClock clock;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire(1);
  ASSERT_TRUE(held);
  std::atomic<bool> timed_out{false};
  Counter done;
  // The head asks for 2 permits and gives up after 5 s of clock time.
  rt.spawn(testing::task([&]() -> awaitable<void> {
    try {
      // The manual clock drives the limit, so the waiter gives up when the test advances it and
      // not after real seconds.
      auto p = co_await with_timeout(clock, sem.acquire(2), 5s);
    } catch (const TimeoutError&) {
      timed_out = true;
    }
    done.add();
  }));
  ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 1; }));
  rt.spawn(testing::task([&]() -> awaitable<void> {
    { auto p = co_await sem.acquire(1); }
    done.add();
  }));
  ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 2; }));
  held->release();  // one permit: the head needs two, so nobody moves
  EXPECT_EQ(sem.waiting(), 2u);

  // waiting() shows that the acquire is queued, not that its timer is. Advancing before the timer
  // is registered would set the limit from the later time, and it would never pass.
  ASSERT_TRUE(clock.wait_for_sleepers(1, testing::kSoon));
  clock.advance(5s);
  // No permit is released at this point. The free one was blocked by the head's request for 2, so
  // the head leaving the queue must itself let the second waiter through.
  ASSERT_TRUE(done.wait_for(2));
  EXPECT_TRUE(timed_out.load());
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(AsyncSync, ClosingFailsWaitersButKeepsHeldPermits) {
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire(1);
  std::atomic<bool> closed_error{false};
  Counter done;
  rt.spawn(testing::task([&]() -> awaitable<void> {
    try {
      auto p = co_await sem.acquire(1);
    } catch (const ClosedError&) {
      closed_error = true;
    }
    done.add();
  }));
  ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 1; }));
  // The waiter is queued by now, so this tests that close wakes it with an error instead of
  // leaving it suspended.
  sem.close();
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_TRUE(closed_error.load());
  EXPECT_TRUE(sem.is_closed());
  // A request for zero permits succeeds on an open semaphore, so the refusal here is due to the
  // closing alone.
  EXPECT_FALSE(sem.try_acquire(0));
  EXPECT_THROW(rt.block_on(sem.acquire(1)), ClosedError);
  held->release();  // still valid after close
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(AsyncSync, DestroyingAMutexFailsItsWaiters) {
  auto mutex = std::make_unique<AsyncMutex>();
  auto held = mutex->try_lock();
  std::atomic<bool> closed_error{false};
  Counter done;
  // lock() is called in the capture, on the test thread, so the task never touches the `mutex`
  // pointer that is reset below. Awaiting consumes the stored operation, hence the move and the
  // mutable lambda.
  rt.spawn(testing::task([&, lock = mutex->lock()]() mutable -> awaitable<void> {
    try {
      auto g = co_await std::move(lock);
    } catch (const ClosedError&) {
      closed_error = true;
    }
    done.add();
  }));
  // Makes sure the destruction below meets a queued waiter and not a lock operation that has yet
  // to start.
  ASSERT_TRUE(testing::eventually([&] { return mutex->waiting() == 1; }));
  mutex.reset();
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_TRUE(closed_error.load());
  held->unlock();  // the guard outlived its mutex: releasing is harmless
}

}  // namespace
}  // namespace kiv::base
