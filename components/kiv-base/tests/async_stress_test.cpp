// Many concurrent short tasks contending for the async locks on two worker threads, like a
// burst of tool calls: all must finish, none may deadlock, and the limits must hold.
#include <atomic>

#include <gtest/gtest.h>

#include "kiv/base/channel.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/sync.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace async_stress_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;

struct Shared {
  AsyncSemaphore gate{8};  // at most 8 "tool calls" in flight
  AsyncMutex ledger;       // a short critical section per call
  AsyncRwLock registry;    // read on every call, written now and then
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> in_ledger{0};
  std::atomic<bool> ledger_overlap{false};
  long total = 0;  // guarded by `ledger`
};

awaitable<void> tool_call(Shared& s, int i, Sender<int> done) {
  auto permit = co_await s.gate.acquire();
  const int now = ++s.in_flight;
  int seen = s.peak.load();
  while (now > seen && !s.peak.compare_exchange_weak(seen, now)) {
  }
  if (i % 100 == 0) {
    auto w = co_await s.registry.write();
    co_await testing::yield();
  } else {
    auto r = co_await s.registry.read();
  }
  {
    auto guard = co_await s.ledger.lock();
    if (s.in_ledger.fetch_add(1) != 0) s.ledger_overlap = true;
    s.total += i;
    co_await testing::yield();
    s.in_ledger.fetch_sub(1);
  }
  --s.in_flight;
  permit.release();
  co_await done.send(i);
}

TEST(AsyncStress, TenThousandConcurrentCallsOnTwoWorkers) {
  AsyncRuntimeOptions o;
  o.worker_threads = 2;
  AsyncRuntime rt(o);
  Shared shared;
  constexpr int kCalls = 10'000;
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < kCalls; ++i) rt.spawn(tool_call(shared, i, tx));

  auto collect = [&]() -> awaitable<int> {
    int received = 0;
    while (received < kCalls) {
      // A generous bound per item turns a deadlock into a failure instead of a hang.
      auto v = co_await with_timeout(rx.recv(), 60s);
      if (!v) break;
      ++received;
    }
    co_return received;
  };
  EXPECT_EQ(rt.block_on(collect()), kCalls);
  EXPECT_FALSE(shared.ledger_overlap.load());
  EXPECT_LE(shared.peak.load(), 8);
  EXPECT_GE(shared.peak.load(), 1);
  EXPECT_EQ(shared.in_flight.load(), 0);
  EXPECT_EQ(shared.total, static_cast<long>(kCalls) * (kCalls - 1) / 2);
  EXPECT_EQ(shared.gate.available_permits(), 8u);
  EXPECT_FALSE(shared.ledger.is_locked());
}

}  // namespace
}  // namespace kiv::base
