#include "kiv/base/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "kiv/base/detail/wait.hpp"

namespace kiv::base {

TimeoutError::TimeoutError(Clock::Duration limit)
    : std::runtime_error(fmt::format(
          "operation timed out after {}ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())),
      limit_(limit) {}

namespace {

// One sleep on a simulated clock.
struct SimulatedSleep : std::enable_shared_from_this<SimulatedSleep> {
  SimulatedSleep(SleepScheduler* s, Clock::Instant d) : scheduler(s), deadline(d) {}

  std::mutex mu;
  SleepScheduler* scheduler;
  Clock::Instant deadline;
  std::uint64_t wake_id = 0;
  bool fired = false;
  std::shared_ptr<detail::Waiter> waiter;

  bool prepare_wait(const std::shared_ptr<detail::Waiter>& w) {
    if (fired) return true;
    // The wake-up runs on the thread that advances the clock and takes `mu`, which is held
    // here; the scheduler never runs it inline, so there is no self-deadlock.
    wake_id = scheduler->schedule_wake(
        deadline, [weak = std::weak_ptr<SimulatedSleep>(shared_from_this())] {
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard lock(self->mu);
          self->fired = true;
          if (self->waiter) self->waiter->wake();
          self->waiter.reset();
        });
    if (wake_id == 0) {
      fired = true;
      return true;
    }
    waiter = w;
    return false;
  }

  void withdraw_wait(detail::Waiter&) {
    scheduler->cancel_wake(wake_id);
    waiter.reset();
  }
};

}  // namespace

boost::asio::awaitable<void> sleep_until(const Clock& clock, Clock::Instant deadline) {
  SleepScheduler* scheduler = clock.sleep_scheduler();
  if (scheduler == nullptr) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  auto sleep = std::make_shared<SimulatedSleep>(scheduler, deadline);
  co_await detail::suspend(sleep, std::make_shared<detail::Waiter>());
}

boost::asio::awaitable<void> sleep_for(const Clock& clock, Clock::Duration d) {
  // The deadline is taken when the sleep starts, not when it is created.
  co_await sleep_until(clock, clock.now() + d);
}

}  // namespace kiv::base
