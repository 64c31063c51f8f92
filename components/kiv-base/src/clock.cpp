#include "kiv/base/clock.hpp"

#include <vector>

#include "kiv/base/manual_clock.hpp"
#include "kiv/base/fork.hpp"

namespace kiv::base {

// Never destroyed: runs that are still going while the process exits read it. One per process: a
// child of fork() makes its own rather than wait for one that a thread of its parent was making.
const Clock& real_clock() noexcept {
  static constinit PerProcess<RealClock> clock;
  return clock.get([] { return RealClock{}; });
}

ManualClock::SystemTime ManualClock::default_start() {
  // 2025-01-01T00:00:00Z.
  return SystemTime(std::chrono::seconds(1735689600));
}

ManualClock::ManualClock(SystemTime start)
    // Far enough from the epoch that code subtracting intervals from "now" stays positive.
    : now_(Instant(std::chrono::hours(24 * 365))), system_now_(start) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_now_;
}

SleepScheduler* ManualClock::sleep_scheduler() const noexcept {
  return const_cast<ManualClock*>(this);
}

void ManualClock::advance(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  std::vector<WakeFn> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    auto end = sleepers_.upper_bound(now_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second.wake));
    sleepers_.erase(sleepers_.begin(), end);
  }
  for (auto& wake : due) wake();
}

void ManualClock::set_system_now(SystemTime t) {
  std::lock_guard lock(mu_);
  system_now_ = t;
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return registered_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
}

std::uint64_t ManualClock::schedule_wake(Instant deadline, WakeFn wake) {
  std::lock_guard lock(mu_);
  if (deadline <= now_) return 0;
  const std::uint64_t id = next_id_++;
  sleepers_.emplace(deadline, Sleeper{id, std::move(wake)});
  registered_.notify_all();
  return id;
}

bool ManualClock::cancel_wake(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
    if (it->second.id == id) {
      sleepers_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace kiv::base
