// Async locks: a counting semaphore, a mutex and a readers-writer lock for coroutines.
//
// Waiting suspends the coroutine instead of blocking its thread, so a holder may keep a lock
// across suspension points (`co_await`) without stalling the worker threads. All three are
// fair: waiters are served strictly in arrival order, and a waiter at the head that needs more
// than is free holds back the ones behind it (so a queued writer keeps new readers out, and a
// large semaphore request is not starved by small ones). `try_*` never jumps the queue.
//
// Guards and permits are RAII: destroying one releases what it holds. They keep the lock's
// state alive, so a guard may outlive the lock object (releasing then wakes nobody).
//
// Cancellation: every wait honours Asio's per-operation cancellation (a time-out from
// `with_timeout`, the losing branch of a parallel group, a task cancelled at shutdown): the
// waiter leaves the queue and the await throws boost::system::system_error(operation_aborted).
// Destroying a lock, or closing a semaphore, fails its current and future waits with
// `ClosedError`.
//
// Thread safety: all members may be called from any thread, from coroutines on any executor
// and from plain threads (the `try_*` forms); waiters resume on their own executors.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kiv::base {

namespace detail {
struct SemaphoreState;
}

// The wait failed because the primitive was closed or destroyed.
class ClosedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `n` permits taken from an AsyncSemaphore; released on destruction.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  explicit operator bool() const noexcept { return count_ != 0; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back (they are consumed).
  void forget() noexcept;

 private:
  friend class AsyncSemaphore;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();  // closes
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for `n` permits (0 completes at once). Throws ClosedError once closed.
  boost::asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1);
  // Takes `n` permits when they are free and nobody is queued ahead; nullopt otherwise or when
  // closed.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  // Adds `n` permits, waking waiters that can now be served.
  void add_permits(std::size_t n);
  // Fails all current and future acquisitions; permits already held stay valid.
  void close();
  bool is_closed() const;

  std::size_t available_permits() const;
  // Number of queued acquisitions.
  std::size_t waiting() const;

 private:
  static boost::asio::awaitable<SemaphorePermit> acquire_impl(
      std::shared_ptr<detail::SemaphoreState> state, std::size_t n);

  std::shared_ptr<detail::SemaphoreState> state_;
};

// Mutual exclusion for coroutines (a semaphore of one permit).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    bool owns_lock() const noexcept { return static_cast<bool>(permit_); }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(SemaphorePermit permit) : permit_(std::move(permit)) {}
    SemaphorePermit permit_;
  };

  AsyncMutex();
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  bool is_locked() const;
  std::size_t waiting() const;

 private:
  AsyncSemaphore sem_;
};

// Readers-writer lock for coroutines: any number of readers or one writer.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    bool owns_lock() const noexcept { return static_cast<bool>(permit_); }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
    SemaphorePermit permit_;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    bool owns_lock() const noexcept { return static_cast<bool>(permit_); }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
    SemaphorePermit permit_;
  };

  // Most readers that can hold the lock at once.
  static constexpr std::size_t max_readers = std::size_t{1} << 30;

  AsyncRwLock();
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  std::size_t waiting() const;

 private:
  AsyncSemaphore sem_;
};

}  // namespace kiv::base
