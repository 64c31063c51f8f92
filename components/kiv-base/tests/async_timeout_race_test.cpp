// Time-outs whose operation and limit come due at the same moment, many at once on several worker
// threads: the value (or the cancellation it races) and the timer finish together on different
// threads. Each wait must end exactly once, with its value or a time-out, and no cancellation may
// reach a wait that has already finished. The waits run both as runtime tasks (a strand each) and
// as coroutines spawned straight on the runtime's multi-threaded executor, where the branches of a
// time-out could otherwise run on two threads at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/manual_clock.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::base {
namespace async_timeout_race_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

enum class Wait { oneshot, channel, token, until_cancelled };
enum class Where { task, bare_executor };

struct Outcomes {
  std::atomic<int> values{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> wrong{0};
  testing::Counter done;
};

// What makes a wait's value arrive: on the real clock a timer of the runtime due with the limit,
// on the simulated clock a call made by a thread of the test while another advances the clock.
class Arrivals {
 public:
  explicit Arrivals(asio::any_io_executor io, bool simulated) : io_(std::move(io)), simulated_(simulated) {}

  void at(std::chrono::steady_clock::time_point due, std::function<void()> fire) {
    if (simulated_) {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(fire));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, due);
    timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code&) { fire(); });
  }

  // Simulated clock: the arrivals registered so far, in order.
  std::vector<std::function<void()>> take() {
    std::lock_guard lock(mu_);
    return std::move(pending_);
  }

 private:
  asio::any_io_executor io_;
  bool simulated_;
  std::mutex mu_;
  std::vector<std::function<void()>> pending_;
};

awaitable<void> sleep_on(const Clock& clock, Clock::Duration d) { co_await sleep_for(clock, d); }

// One wait bounded by `limit`, whose value arrives `skew` after the limit was set.
awaitable<void> racing_wait(Wait kind, const Clock& clock, Clock::Duration limit, std::chrono::microseconds skew,
                            Arrivals& arrivals, std::shared_ptr<Outcomes> out) {
  const auto due = std::chrono::steady_clock::now() + limit + skew;
  try {
    switch (kind) {
      case Wait::oneshot: {
        auto [tx, rx] = make_oneshot<int>();
        arrivals.at(due, [tx = std::make_shared<OneshotSender<int>>(std::move(tx))] { tx->send(7); });
        const auto v = co_await with_timeout(clock, rx.recv(), limit);
        (v == std::optional<int>(7) ? out->values : out->wrong)++;
        break;
      }
      case Wait::channel: {
        auto [tx, rx] = make_channel<int>(4);
        arrivals.at(due, [tx] { (void)tx.try_send(7); });
        const auto v = co_await with_timeout(clock, rx.recv(), limit);
        (v == std::optional<int>(7) ? out->values : out->wrong)++;
        break;
      }
      case Wait::token: {
        CancellationToken token;
        arrivals.at(due, [token] { token.cancel(); });
        co_await with_timeout(clock, token.cancelled(), limit);
        out->values++;
        break;
      }
      case Wait::until_cancelled: {
        // The operation, a sleep of the limit, ends as the token is cancelled.
        CancellationToken token;
        arrivals.at(due, [token] { token.cancel(); });
        try {
          co_await until_cancelled(sleep_on(clock, limit + skew), token);
          out->values++;
        } catch (const boost::system::system_error& e) {
          (e.code() == asio::error::operation_aborted ? out->timeouts : out->wrong)++;
        }
        break;
      }
    }
  } catch (const TimeoutError&) {
    out->timeouts++;
  } catch (...) {
    out->wrong++;
  }
  out->done.add();
}

struct Case {
  const char* name;
  Wait kind;
  Where where;
};

constexpr Case kCases[] = {
    {"oneshot on tasks", Wait::oneshot, Where::task},
    {"oneshot on the bare executor", Wait::oneshot, Where::bare_executor},
    {"channel on tasks", Wait::channel, Where::task},
    {"channel on the bare executor", Wait::channel, Where::bare_executor},
    {"token on tasks", Wait::token, Where::task},
    {"token on the bare executor", Wait::token, Where::bare_executor},
    {"until_cancelled on tasks", Wait::until_cancelled, Where::task},
    {"until_cancelled on the bare executor", Wait::until_cancelled, Where::bare_executor},
};

constexpr int kWaits = 3000;

void start(AsyncRuntime& rt, Where where, awaitable<void> wait) {
  if (where == Where::task) {
    rt.spawn(std::move(wait));
  } else {
    asio::co_spawn(rt.executor(), std::move(wait), asio::detached);
  }
}

void expect_each_wait_ended_once(const Outcomes& out) {
  EXPECT_EQ(out.wrong.load(), 0);
  EXPECT_EQ(out.values.load() + out.timeouts.load(), kWaits);
}

TEST(AsyncTimeoutRace, ValuesDueWithTheirLimitsOnTheRealClock) {
  AsyncRuntime rt(AsyncRuntimeOptions{.worker_threads = 4});
  Arrivals arrivals(rt.executor(), false);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<Outcomes>();
    for (int i = 0; i < kWaits; ++i) {
      // Limits of 1 to 3 ms, values due from 40 us before the limit to 40 us after it.
      const Clock::Duration limit = std::chrono::milliseconds(1 + i % 3);
      const auto skew = std::chrono::microseconds(i % 81 - 40);
      start(rt, c.where, racing_wait(c.kind, real_clock(), limit, skew, arrivals, out));
    }
    ASSERT_TRUE(out->done.wait_for(kWaits));
    expect_each_wait_ended_once(*out);
  }
}

TEST(AsyncTimeoutRace, ValuesSentWhileTheSimulatedClockPassesTheLimits) {
  AsyncRuntime rt(AsyncRuntimeOptions{.worker_threads = 4});
  Arrivals arrivals(rt.executor(), true);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto out = std::make_shared<Outcomes>();
    for (int i = 0; i < kWaits; ++i) {
      start(rt, c.where, racing_wait(c.kind, clock, 1s, 0us, arrivals, out));
    }
    ASSERT_TRUE(clock.wait_for_sleepers(kWaits, testing::kSoon));
    // Every limit passes on one thread while every value arrives on another.
    auto values = arrivals.take();
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kWaits));
    std::jthread sender([&] {
      for (auto& fire : values) fire();
    });
    clock.advance(1s);
    sender.join();
    ASSERT_TRUE(out->done.wait_for(kWaits));
    expect_each_wait_ended_once(*out);
  }
}

}  // namespace async_timeout_race_test
}  // namespace kiv::base
