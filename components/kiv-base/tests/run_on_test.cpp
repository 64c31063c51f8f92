/*
 * Tests awaiting work on another executor: its result, its exception and its cancellation. `start`
 * launches a parent coroutine on a strand and returns a Started, whose future brings the outcome
 * to the test's thread and whose relay carries a cancellation in. The tests block on that future
 * before their locals go away, because the coroutines use them by reference.
 */
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kiv/base/run_on.hpp"

namespace kiv::base {
namespace run_on_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

// A coroutine started on a strand the way `run_on` starts its work, and a way to cancel it.
template <typename T>
struct Started {
  std::future<T> outcome;
  // Shared with the spawned coroutine and with posted cancellations, so it lasts until the last of
  // them is done.
  std::shared_ptr<run_on_detail::Relay> relay;
  asio::strand<asio::thread_pool::executor_type> where;

  // Posts to the parent's strand because a cancellation signal must not be emitted while the
  // coroutine runs on another thread. Returns before the delivery has happened. The type is
  // terminal, the one a spawned coroutine reacts to by default.
  void cancel() {
    asio::post(where, [relay = relay] { relay->deliver(asio::cancellation_type::terminal); });
  }
};

// T cannot be void, since the completion handler takes a value; parents with nothing to return
// therefore return an int.
template <typename T>
Started<T> start(asio::strand<asio::thread_pool::executor_type> where, awaitable<T> parent) {
  // A promise can only be moved; sharing it makes the handler copyable and keeps the promise alive
  // after `start` returns.
  auto done = std::make_shared<std::promise<T>>();
  Started<T> started{done->get_future(), std::make_shared<run_on_detail::Relay>(), where};
  run_on_detail::spawn_relayed(where, std::move(parent), started.relay, [done](std::exception_ptr e, T value) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value(std::move(value));
    }
  });
  return started;
}

TEST(RunOn, WorkRunsOnTheGivenExecutorAndItsResultOrErrorComesBack) {
  asio::thread_pool pool(2);
  asio::io_context other;
  // Without the guard, run() would return at once for lack of work and on_other would never run.
  auto guard = asio::make_work_guard(other);
  std::jthread other_thread([&](std::stop_token stop) {
    // The jthread's destructor requests a stop and then joins. Stopping the context here lets that
    // join finish even while the guard is still held.
    const std::stop_callback end(stop, [&] { other.stop(); });  // a test that fails early
    other.run();
  });
  const std::thread::id other_id = other_thread.get_id();

  auto where = asio::make_strand(pool.get_executor());
  // Coroutine lambdas are named: their captures must outlive the coroutines.
  const auto on_other = [&]() -> awaitable<int> {
    EXPECT_EQ(std::this_thread::get_id(), other_id);
    co_return 42;
  };
  const auto parent = [&]() -> awaitable<int> { co_return co_await run_on(other.get_executor(), on_other()); };
  EXPECT_EQ(start(where, parent()).outcome.get(), 42);

  const auto throws = []() -> awaitable<void> {
    // The co_return after the throw makes this lambda a coroutine, so the exception is raised when
    // the work runs, not when throws() is called.
    throw std::runtime_error("from the other side");
    co_return;
  };
  const auto failing_parent = [&]() -> awaitable<int> {
    co_await run_on(other.get_executor(), throws());
    co_return 0;
  };
  // The exception passes from the work into the awaiting parent, and from there through the
  // promise to get().
  EXPECT_THROW(start(where, failing_parent()).outcome.get(), std::runtime_error);

  // The guard goes first: run() then returns once it is out of work, and the join can end.
  guard.reset();
  other_thread.join();
  pool.join();
}

TEST(RunOn, CancellingTheAwaitingCoroutineCancelsTheWork) {
  asio::thread_pool pool(2);
  auto parent_strand = asio::make_strand(pool.get_executor());
  auto work_strand = asio::make_strand(pool.get_executor());
  std::promise<void> waiting;
  const auto wait_long = [&]() -> awaitable<void> {
    // One hour, so that within the test's time only a cancellation can end the wait.
    asio::steady_timer timer(work_strand, 1h);
    waiting.set_value();
    co_await timer.async_wait(asio::use_awaitable);
  };
  const auto parent = [&]() -> awaitable<int> {
    co_await run_on(work_strand, wait_long());
    co_return 0;
  };
  auto started = start(parent_strand, parent());
  // Cancels only after the work has started, so the test covers work in progress and not work
  // still queued.
  waiting.get_future().wait();
  started.cancel();
  try {
    started.outcome.get();
    FAIL() << "the work was not cancelled";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  pool.join();
}

// A cancellation that crosses to the work's executor while the work is finishing there must
// find it done, not the memory of its finished operation (the sanitizers see the difference).
TEST(RunOn, CancellationRacingTheWorksEndIsHarmless) {
  asio::thread_pool pool(4);
  for (int round = 0; round < 300; ++round) {
    auto parent_strand = asio::make_strand(pool.get_executor());
    auto work_strand = asio::make_strand(pool.get_executor());
    const auto quick = [&]() -> awaitable<int> {
      // Suspends once, which gives the cancellation a chance to land before, during or after the
      // work's last step.
      co_await asio::post(work_strand, asio::use_awaitable);
      co_return 1;
    };
    const auto parent = [&]() -> awaitable<int> { co_return co_await run_on(work_strand, quick()); };
    auto started = start(parent_strand, parent());
    // Sent without waiting for the work to start, so the timing differs from round to round.
    started.cancel();
    try {
      // Both endings are right: 1 if the work finished first, operation_aborted if the
      // cancellation did.
      EXPECT_EQ(started.outcome.get(), 1);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
  pool.join();
}

}  // namespace run_on_test
}  // namespace kiv::base
