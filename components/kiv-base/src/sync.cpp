/*
 * Coroutines wait here for counted permits, and the mutex and reader-writer lock are the same
 * semaphore with different permit counts. An acquisition either takes permits at once under `mu`
 * or queues a waiter, which a later release grants from the head. Permits and suspended
 * acquisitions share ownership of the state, so they can outlive the semaphore object. Destroying
 * the semaphore closes it, and acquisitions still ungranted then end in ClosedError.
 */
#include "kiv/base/sync.hpp"

#include "kiv/base/detail/wait.hpp"

namespace kiv::base {
namespace detail {

struct AcquireWaiter final : Waiter {
  explicit AcquireWaiter(std::size_t n) : need(n) {}
  std::size_t need;
  // Tells the two reasons for waking apart: true means the permits are already deducted for this
  // waiter, false after a wake-up means the semaphore was closed.
  bool granted = false;
};

struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  std::mutex mu;
  std::size_t available;
  bool closed = false;
  WaitList queue;

  // Lock held. Serves queued acquisitions from the head while permits suffice.
  void grant_from_head() {
    while (auto front = queue.front()) {
      auto& w = static_cast<AcquireWaiter&>(*front);
      // A large request at the head holds back smaller ones behind it, so it cannot starve. With 2
      // permits available and needs of 3 then 1 queued, neither is served; releasing 1 more serves
      // the 3, and the 1 goes on waiting.
      if (w.need > available) break;
      available -= w.need;
      w.granted = true;
      queue.pop_front();
      w.wake();
    }
  }

  // Runs with `mu` held; true means there is no need to suspend. It repeats the checks of
  // acquire_impl because the lock was dropped in between, and a close or release in that gap would
  // otherwise go unnoticed. On a closed semaphore `granted` stays false, which the caller turns
  // into ClosedError.
  bool prepare_wait(const std::shared_ptr<AcquireWaiter>& w) {
    if (closed) return true;
    if (queue.empty() && w->need <= available) {
      available -= w->need;
      w->granted = true;
      return true;
    }
    queue.push(w);
    return false;
  }

  void withdraw_wait(AcquireWaiter& w) {
    queue.remove(w);
    // The head may have left: those behind it may fit now.
    grant_from_head();
  }

  void release(std::size_t n) {
    // Permits for zero units and an AcquireSettle with nothing to return end here without locking.
    if (n == 0) return;
    std::lock_guard lock(mu);
    available += n;
    grant_from_head();
  }
};

namespace {

// Settles an acquisition whose coroutine frame goes away without having taken its permits
// (the frame is destroyed while suspended): unqueue it, or give back what was granted.
struct AcquireSettle {
  std::shared_ptr<SemaphoreState> state;
  std::shared_ptr<AcquireWaiter> waiter;
  bool taken = false;

  ~AcquireSettle() {
    if (taken) return;
    std::size_t give_back = 0;
    {
      std::lock_guard lock(state->mu);
      if (waiter->queued()) {
        // Still queued means no permits were deducted, so leaving the queue is enough.
        state->withdraw_wait(*waiter);
      } else if (waiter->granted) {
        give_back = waiter->need;
        waiter->granted = false;
      }
    }
    // Must come after the lock scope, since release() locks the same non-recursive mutex.
    state->release(give_back);
  }
};

}  // namespace
}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back before the new ones are taken over; the self-assignment
    // check keeps a permit from releasing itself.
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (count_ != 0 && state_) state_->release(count_);
  count_ = 0;
  state_.reset();
}

// Drops the permits without returning them, which lowers the semaphore's capacity until
// add_permits() makes up for it.
void SemaphorePermit::forget() noexcept {
  count_ = 0;
  state_.reset();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

AsyncSemaphore::~AsyncSemaphore() { close(); }

boost::asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire(std::size_t n) {
  return acquire_impl(state_, n);
}

boost::asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire_impl(
    std::shared_ptr<detail::SemaphoreState> state, std::size_t n) {
  {
    std::lock_guard lock(state->mu);
    if (state->closed) throw ClosedError("semaphore closed");
    // A newcomer may not overtake the queue even when enough permits are free.
    if (state->queue.empty() && n <= state->available) {
      state->available -= n;
      co_return SemaphorePermit(std::move(state), n);
    }
  }
  auto waiter = std::make_shared<detail::AcquireWaiter>(n);
  detail::AcquireSettle settle{state, waiter};
  co_await detail::suspend(state, waiter);
  // Looks at the grant and not at `closed`: an acquisition granted before the close still gets its
  // permits.
  if (!waiter->granted) throw ClosedError("semaphore closed");
  settle.taken = true;
  co_return SemaphorePermit(std::move(state), n);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->queue.empty() || n > state_->available) return std::nullopt;
  state_->available -= n;
  return SemaphorePermit(state_, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->release(n); }

void AsyncSemaphore::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->queue.wake_all();
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t AsyncSemaphore::available_permits() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

AsyncMutex::AsyncMutex() : sem_(1) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Not a coroutine itself: the returned operation holds the lock's state, not `this`.
  return [](boost::asio::awaitable<SemaphorePermit> acquire) -> boost::asio::awaitable<Guard> {
    co_return Guard(co_await std::move(acquire));
  }(sem_.acquire(1));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (auto permit = sem_.try_acquire(1)) return Guard(std::move(*permit));
  return std::nullopt;
}

bool AsyncMutex::is_locked() const { return sem_.available_permits() == 0; }

std::size_t AsyncMutex::waiting() const { return sem_.waiting(); }

AsyncRwLock::AsyncRwLock() : sem_(max_readers) {}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  return [](boost::asio::awaitable<SemaphorePermit> acquire) -> boost::asio::awaitable<ReadGuard> {
    co_return ReadGuard(co_await std::move(acquire));
  }(sem_.acquire(1));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  return
      [](boost::asio::awaitable<SemaphorePermit> acquire) -> boost::asio::awaitable<WriteGuard> {
        // A writer takes all max_readers permits, so it excludes readers and writers alike.
        // Because of the queue order, readers arriving after a waiting writer wait behind it.
        co_return WriteGuard(co_await std::move(acquire));
      }(sem_.acquire(max_readers));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (auto permit = sem_.try_acquire(1)) return ReadGuard(std::move(*permit));
  return std::nullopt;
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (auto permit = sem_.try_acquire(max_readers)) return WriteGuard(std::move(*permit));
  return std::nullopt;
}

std::size_t AsyncRwLock::waiting() const { return sem_.waiting(); }

}  // namespace kiv::base
