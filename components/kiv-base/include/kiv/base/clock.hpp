// Injectable time: the one source of "now" for everything time-based (token buckets, cache
// time-to-live, purges of old records, back-off, time-outs).
//
// `Clock` reads a monotonic instant (`now`) and the wall-clock time (`system_now`). Code takes a
// `const Clock&` and sleeps through `sleep_for` / `sleep_until` (kiv/base/timer.hpp), so that
// tests substitute a `ManualClock` (kiv/base/manual_clock.hpp) whose time moves only when the test calls `advance`; a test
// of a 900-second purge then runs in milliseconds.
//
// `real_clock()` is the process-wide clock that follows the system clocks; its sleeps are served
// by the async runtime's timers. A simulated clock exposes a `SleepScheduler` through which
// sleepers register wake-ups that fire when its time passes their deadline.
//
// Thread safety: all clocks may be read and advanced from any thread. A clock must outlive the
// sleeps that use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kiv::base {

class SleepScheduler;

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines.
  virtual Instant now() const = 0;
  // Wall-clock time, for timestamps written to records.
  virtual SystemTime system_now() const = 0;

  // The scheduler that wakes sleepers of a simulated clock; nullptr for a clock that follows
  // real time (its sleeps use the async runtime's timers).
  virtual SleepScheduler* sleep_scheduler() const noexcept { return nullptr; }
};

// Wake-ups on a simulated time line.
class SleepScheduler {
 public:
  using WakeFn = std::function<void()>;

  virtual ~SleepScheduler() = default;

  // Registers `wake` to run once the clock's time reaches `deadline`; returns its id (never 0).
  // Returns 0 and registers nothing when the deadline has already passed. `wake` runs on the
  // thread that moves the time, with no lock of the scheduler held.
  virtual std::uint64_t schedule_wake(Clock::Instant deadline, WakeFn wake) = 0;
  // Withdraws a wake-up that has not run yet; returns whether it was withdrawn.
  virtual bool cancel_wake(std::uint64_t id) = 0;
};

// The clock of the system: steady_clock and system_clock.
class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
const Clock& real_clock() noexcept;

}  // namespace kiv::base
