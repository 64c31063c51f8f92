// ManualClock: a simulated clock for tests. Time stands still until the test moves it, and
// sleepers on the clock wake when it passes their deadline. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

#include "kiv/base/clock.hpp"

namespace kiv::base {

// A clock for tests: time stands still until `advance` moves it.
//
// `advance(d)` moves the monotonic and the wall-clock time forward by `d` and then runs, in
// deadline order, the wake-ups of every sleeper whose deadline has been reached. Sleeps are
// resumed on their own executors, so `advance` returns before the woken code runs; tests that
// need a sleeper to be registered before advancing use `wait_for_sleepers`.
class ManualClock final : public Clock, public SleepScheduler {
 public:
  // Starts at an arbitrary monotonic instant and at `start` on the wall clock
  // (by default 2025-01-01T00:00:00Z).
  explicit ManualClock(SystemTime start = default_start());

  Instant now() const override;
  SystemTime system_now() const override;
  SleepScheduler* sleep_scheduler() const noexcept override;

  // Moves both times forward by `d` (a negative `d` is treated as zero) and wakes due sleepers.
  void advance(Duration d);
  // Sets the wall-clock time without moving monotonic time (a clock adjustment).
  void set_system_now(SystemTime t);

  // Number of registered wake-ups that have not run.
  std::size_t sleeper_count() const;
  // Blocks the calling thread until at least `n` wake-ups are registered or `timeout` of real
  // time has passed; returns whether the count was reached.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const;

  std::uint64_t schedule_wake(Instant deadline, WakeFn wake) override;
  bool cancel_wake(std::uint64_t id) override;

  static SystemTime default_start();

 private:
  struct Sleeper {
    std::uint64_t id;
    WakeFn wake;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable registered_;
  Instant now_;
  SystemTime system_now_;
  std::uint64_t next_id_ = 1;
  std::multimap<Instant, Sleeper> sleepers_;
};

}  // namespace kiv::base
