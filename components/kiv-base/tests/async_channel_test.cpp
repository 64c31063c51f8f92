/*
 * Exercises channels from both ends: the plain queue, with and without a capacity, the
 * single-value oneshot and the broadcast ring. The tests check delivery order, closing, and what
 * one side sees once the other is gone. The test thread uses the non-waiting calls directly and
 * runs coroutines on the fixture's runtime, either blocking on them or spawning them and polling
 * an atomic or a Counter. Both drain overloads collect values until a receive comes back empty, so
 * a test must close the channel or drop its last sender for a drain to return.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/channel.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace async_channel_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::Counter;

class AsyncChannel : public ::testing::Test {
 protected:
  // Belongs to the fixture and so outlives the locals of a test body; a spawned task that captures
  // those by reference has to finish before the body returns.
  AsyncRuntime rt{testing::two_workers()};
};

// Takes the receiver by reference so that the caller can still query it afterwards. An empty
// optional ends the loop; a sender left alive would keep it waiting for good.
template <typename T>
awaitable<std::vector<T>> drain(Receiver<T>& rx) {
  std::vector<T> out;
  while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
  co_return out;
}

TEST_F(AsyncChannel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [tx, rx] = make_unbounded_channel<std::string>();
  {
    auto tx2 = tx;  // a second producer
    EXPECT_EQ(tx.try_send("a"), TrySend::sent);
    EXPECT_EQ(tx2.try_send("b"), TrySend::sent);
    EXPECT_TRUE(rt.block_on(tx2.send("c")));
  }
  EXPECT_FALSE(rx.is_finished());  // `tx` still alive
  { auto last = std::move(tx); }
  // The three values were buffered before the last sender went, and closing must not discard them.
  auto got = rt.block_on(drain(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(rx.is_finished());
}

TEST_F(AsyncChannel, ReceiverWaitsForProducersOnOtherThreads) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // The thread owns the sole sender, so the channel closes when its closure is destroyed at the
  // end of the loop. That is what lets the drain below finish.
  std::jthread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) tx.try_send(i);
  });
  auto got = rt.block_on(drain(rx));
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST_F(AsyncChannel, BoundedChannelAppliesBackpressure) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);

  std::atomic<bool> sent{false};
  // The init-capture gives the task a sender of its own, while `sent` is shared by reference.
  rt.spawn(testing::task([&, tx = tx]() -> awaitable<void> {
    sent = co_await tx.send(3);
  }));
  // Nothing signals that a send is still waiting, so the test allows time for a wrong completion
  // to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // no room yet

  // Taking 1 leaves [2] and makes room, so the waiting send completes and the buffer becomes [2,
  // 3].
  EXPECT_EQ(rx.try_recv(), 1);
  ASSERT_TRUE(testing::eventually([&] { return sent.load(); }));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST_F(AsyncChannel, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  // -1 stands for "not finished", which keeps a failed send (0) apart from one that has not
  // returned yet.
  std::atomic<int> result{-1};
  rt.spawn(testing::task([&, tx = tx]() -> awaitable<void> {
    result = (co_await tx.send(2)) ? 1 : 0;  // blocked: the channel is full
  }));
  // Gives the send time to start waiting. Should the task be slower than this, its send meets a
  // missing receiver and the result is still 0.
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  ASSERT_TRUE(testing::eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(tx.try_send(3), TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(AsyncChannel, ReceiverCloseRefusesSendsButDrainsTheBuffer) {
  auto [tx, rx] = make_unbounded_channel<int>();
  tx.try_send(1);
  rx.close();
  EXPECT_EQ(tx.try_send(2), TrySend::closed);
  EXPECT_EQ(rt.block_on(drain(rx)), std::vector<int>{1});
}

TEST_F(AsyncChannel, CancelledReceiveLosesNothing) {
  ManualClock clock;
  auto [tx, rx] = make_unbounded_channel<int>();
  // Moves the clock once the receive (and so its time-out) is waiting.
  std::jthread mover([&] {
    clock.wait_for_sleepers(1, testing::kSoon);
    clock.advance(1s);
  });
  // The limit equals the step the mover makes, so the time-out fires without a real second
  // passing.
  EXPECT_THROW(rt.block_on(with_timeout(clock, rx.recv(), 1s)), TimeoutError);
  mover.join();
  // Sent after the receive was abandoned: the value must reach the next receive and not vanish
  // into the cancelled one.
  tx.try_send(7);
  EXPECT_EQ(rt.block_on(rx.recv()), 7);
}

TEST_F(AsyncChannel, OneshotDeliversOnceOrReportsTheSenderGone) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::jthread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
    EXPECT_EQ(rt.block_on(rx.recv()), "done");
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(1));
    // The second send is refused and must not replace the stored 1.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.try_recv(), 1);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

// The same loop for broadcast receivers; passing by reference lets the tests read is_finished()
// and missed() after the drain.
template <typename T>
awaitable<std::vector<T>> drain(BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
  co_return out;
}

TEST_F(AsyncChannel, BroadcastReachesEverySubscriberFromItsSubscription) {
  auto tx = make_broadcast<int>(16);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listening: not stored

  std::vector<BroadcastReceiver<int>> early;
  for (int i = 0; i < 3; ++i) early.push_back(tx.subscribe());
  EXPECT_EQ(tx.send(1), 3u);
  EXPECT_EQ(tx.send(2), 3u);
  // Subscribes after 1 and 2 went out, so 3 is the first value it can see, and the next send
  // counts 3 + 1 = 4 receivers.
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(3), 4u);
  { auto closing = std::move(tx); }  // last sender: the channel closes

  for (auto& rx : early) EXPECT_EQ(rt.block_on(drain(rx)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(rt.block_on(drain(late)), std::vector<int>{3});
  EXPECT_TRUE(late.is_finished());
}

TEST_F(AsyncChannel, BroadcastSubscribersWaitingInTasksAllWake) {
  auto tx = make_broadcast<int>(8);
  constexpr int kSubscribers = 4;
  Counter finished;
  std::atomic<int> sum{0};
  for (int i = 0; i < kSubscribers; ++i) {
    // subscribe() runs in the capture, on the test thread. Each subscription therefore exists
    // before the first send, even if its task has not started.
    rt.spawn(testing::task([&, rx = tx.subscribe()]() mutable -> awaitable<void> {
      while (auto v = co_await rx.recv()) sum += *v;
      finished.add();
    }));
  }
  ASSERT_TRUE(testing::eventually([&] { return tx.receiver_count() == kSubscribers; }));
  for (int v = 1; v <= 5; ++v) tx.send(v);  // fits the ring: nobody lags
  tx.close();
  ASSERT_TRUE(finished.wait_for(kSubscribers));
  // Each subscriber adds 1 + 2 + 3 + 4 + 5 = 15, so four of them make 60.
  EXPECT_EQ(sum.load(), kSubscribers * 15);
}

TEST_F(AsyncChannel, LaggingSubscriberSkipsOverwrittenValues) {
  auto tx = make_broadcast<int>(4);
  auto slow = tx.subscribe();
  // The ring holds 4 values, so of 1 to 10 the last four, 7 to 10, survive and the first 10 - 4 =
  // 6 count as missed.
  for (int v = 1; v <= 10; ++v) tx.send(v);
  tx.close();
  EXPECT_EQ(rt.block_on(drain(slow)), (std::vector<int>{7, 8, 9, 10}));
  EXPECT_EQ(slow.missed(), 6u);
}

}  // namespace
}  // namespace kiv::base
