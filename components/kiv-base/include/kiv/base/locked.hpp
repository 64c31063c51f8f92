// Values behind async locks: `Locked<T>` (an async mutex) and `RwLocked<T>` (an async
// readers-writer lock).
//
// The value is reachable only through a guard, so it cannot be touched without its lock:
//
//   auto tools = co_await runtime.tools->read();        // shared access
//   if (tools->contains(name)) ...
//   tools.unlock();                                      // or let the guard go out of scope
//
// Waiting suspends the coroutine (the locks of kiv/base/sync.hpp: fair, cancellable through
// Asio's per-operation cancellation, which makes the wait throw operation_aborted). A guard may
// be held across suspension points. `try_*` never waits and works from plain threads too.
//
// The wrapper object must outlive its guards. It is neither copyable nor movable; share it
// through std::shared_ptr where several owners need it.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/sync.hpp"

namespace kiv::base {

template <typename T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    // Releases the lock now; the guard gives no access afterwards.
    void unlock() {
      value_ = nullptr;
      guard_.unlock();
    }

   private:
    friend class Locked;
    Guard(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  // Builds the value in place from `args`.
  template <typename... Args>
  explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  boost::asio::awaitable<Guard> lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), &value_);
  }

  std::optional<Guard> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Guard(std::move(*guard), &value_);
  }

  bool is_locked() const { return mutex_.is_locked(); }

 private:
  AsyncMutex mutex_;
  T value_{};
};

template <typename T>
class RwLocked {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&&) noexcept = default;

    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    void unlock() {
      value_ = nullptr;
      guard_.unlock();
    }

   private:
    friend class RwLocked;
    ReadGuard(AsyncRwLock::ReadGuard guard, const T* value)
        : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&&) noexcept = default;

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() {
      value_ = nullptr;
      guard_.unlock();
    }

   private:
    friend class RwLocked;
    WriteGuard(AsyncRwLock::WriteGuard guard, T* value)
        : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit RwLocked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  boost::asio::awaitable<ReadGuard> read() const {
    auto guard = co_await lock_.read();
    co_return ReadGuard(std::move(guard), &value_);
  }

  boost::asio::awaitable<WriteGuard> write() {
    auto guard = co_await lock_.write();
    co_return WriteGuard(std::move(guard), &value_);
  }

  std::optional<ReadGuard> try_read() const {
    auto guard = lock_.try_read();
    if (!guard) return std::nullopt;
    return ReadGuard(std::move(*guard), &value_);
  }

  std::optional<WriteGuard> try_write() {
    auto guard = lock_.try_write();
    if (!guard) return std::nullopt;
    return WriteGuard(std::move(*guard), &value_);
  }

  // A copy of the value, taken under the read lock.
  boost::asio::awaitable<T> get() const {
    auto guard = co_await read();
    co_return *guard;
  }

  // Replaces the value under the write lock.
  boost::asio::awaitable<void> set(T value) {
    auto guard = co_await write();
    *guard = std::move(value);
  }

 private:
  mutable AsyncRwLock lock_;
  T value_{};
};

}  // namespace kiv::base
