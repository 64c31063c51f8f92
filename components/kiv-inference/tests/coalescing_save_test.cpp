#include "service/coalescing_save.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kiv/base/runtime.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::inference {
namespace coalescing_save_test {

// A save that can be held at its start, counting the saves and the threads they ran on.
struct HeldSave {
  std::mutex mu;
  std::condition_variable cv;
  bool held = true;
  int started = 0;
  std::atomic<int> finished{0};
  std::atomic<bool> on_worker{false};

  void operator()() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    if (base::AsyncRuntime::current() != nullptr) on_worker = true;
    ++finished;
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kiv::testing::kSoon, [&] { return started >= n; });
  }
};

boost::asio::awaitable<void> ask(CoalescingSave& save, int times) {
  for (int i = 0; i < times; ++i) save.request();
  co_return;
}

TEST(CoalescingSave, RequestsWhileASaveRunsFoldIntoOneMoreOffTheWorkers) {
  HeldSave held;
  CoalescingSave save([&] { held(); });
  kiv::testing::run(ask(save, 1));
  ASSERT_TRUE(held.wait_started(1));  // the caller returned while the save is held
  kiv::testing::run(ask(save, 5));
  held.release();
  save.flush();
  EXPECT_EQ(held.finished, 2);
  EXPECT_FALSE(held.on_worker);

  // Idle again: the next request saves again.
  kiv::testing::run(ask(save, 1));
  save.flush();
  EXPECT_EQ(held.finished, 3);
}

TEST(CoalescingSave, OffTheWorkersItSavesInPlaceAndTheDestructorFlushes) {
  std::atomic<int> saves{0};
  {
    CoalescingSave save([&] { ++saves; });
    save.request();
    EXPECT_EQ(saves, 1);  // a plain thread has no pool: done before request returns
    kiv::testing::run(ask(save, 1));
  }
  EXPECT_EQ(saves, 2);
}

TEST(CoalescingSave, AFailingSaveIsRetriedOnTheNextRequest) {
  std::atomic<int> calls{0};
  CoalescingSave save([&] {
    if (++calls == 1) throw std::runtime_error("disk full");
  });
  kiv::testing::run(ask(save, 1));
  save.flush();
  kiv::testing::run(ask(save, 1));
  save.flush();
  EXPECT_EQ(calls, 2);
}

// With a spacing, the first request saves at once; requests soon after it fold into one save
// that waits out the spacing, unless a flush asks for it first.
TEST(CoalescingSave, ASpacedSaveWaitsOutTheSpacingUnlessFlushed) {
  kiv::testing::Counter saves;
  {
    CoalescingSave save([&] { saves.add(); }, std::chrono::hours(1));
    kiv::testing::run(ask(save, 1));
    ASSERT_TRUE(saves.wait_for(1));
    kiv::testing::run(ask(save, 5));
    kiv::testing::settle();
    EXPECT_EQ(saves.value(), 1);
    save.flush();
    EXPECT_EQ(saves.value(), 2);
  }
  EXPECT_EQ(saves.value(), 2);  // nothing was pending when it went

  CoalescingSave quick([&] { saves.add(); }, std::chrono::milliseconds(20));
  kiv::testing::run(ask(quick, 1));
  ASSERT_TRUE(saves.wait_for(3));
  kiv::testing::run(ask(quick, 3));
  EXPECT_TRUE(saves.wait_for(4));  // once the spacing has passed, without a flush
}

}  // namespace
}  // namespace kiv::inference
