// Internal machinery shared by the async primitives: a coroutine suspended on a primitive
// (`Waiter`), the FIFO list that holds such waiters (`WaitList`) and `suspend`, the one async
// operation every primitive is built on.
//
// Protocol. A primitive ("owner") keeps its state behind `std::mutex mu` and has two members
// used by `suspend`, both called with `mu` held:
//   bool prepare_wait(const std::shared_ptr<W>& w)  // true: no need to wait; false: `w` is
//                                                   // now queued where wakers will find it
//   void withdraw_wait(W& w)                        // the wait was cancelled: unqueue `w`
// Wakers call `Waiter::wake` with `mu` held; the coroutine resumes on its own executor (never
// inline in the waker). A wait that is cancelled through Asio's per-operation cancellation
// (a time-out, the losing branch of a parallel group, a task cancelled at shutdown) is
// withdrawn and fails with `operation_aborted`; a waiter woken before the cancellation arrived
// completes normally.
//
// Per-operation cancellation is delivered on the waiting coroutine's executor, and the wait's
// completion runs there too and removes the wait's cancellation handler first. That executor
// must run one handler at a time (the async runtime runs every task on a strand of its own;
// `with_timeout` and `until_cancelled` give their branches a strand when the caller has none),
// which makes the delivery of cancellation and the completion of a wait mutually exclusive, as
// Asio requires: a cancellation arriving after a wake finds the waiter disarmed and does nothing.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace kiv::base::detail {

namespace asio = boost::asio;

class WaitList;

class Waiter {
 public:
  Waiter() = default;
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Whether a suspended coroutine is attached and not yet woken. Owner's lock held.
  bool armed() const noexcept { return static_cast<bool>(handler_); }
  bool queued() const noexcept { return list_ != nullptr; }

  // Resumes the suspended coroutine with `ec` on its own executor. Owner's lock held; does
  // nothing when not armed.
  void wake(boost::system::error_code ec = {}) {
    if (!handler_) return;
    asio::any_completion_handler<void(boost::system::error_code)> handler(std::move(handler_));
    auto executor = std::move(executor_);
    auto slot = std::exchange(slot_, asio::cancellation_slot());
    asio::post(executor, [h = std::move(handler), slot, ec]() mutable {
      // On the waiting coroutine's executor, where its cancellation is delivered: the wait is
      // over, so its cancellation handler goes before the coroutine moves on.
      slot.clear();
      std::move(h)(ec);
    });
  }

  // Attaches the suspended coroutine's completion handler, whose cancellation slot (if any) the
  // caller then gives its cancellation handler.
  template <typename Handler>
  void arm(Handler&& handler) {
    auto executor = asio::get_associated_executor(handler);
    executor_ =
        asio::prefer(asio::any_io_executor(executor), asio::execution::outstanding_work.tracked);
    slot_ = asio::get_associated_cancellation_slot(handler);
    // Erased without its slot: any_completion_handler would install a cancellation handler of
    // its own there, which the wait's replaces, leaving the erased handler pointing at it.
    // Swapped in: this version of any_completion_handler's move assignment re-wraps its
    // argument instead of moving it.
    asio::any_completion_handler<void(boost::system::error_code)> erased(
        asio::bind_cancellation_slot(asio::cancellation_slot(), std::forward<Handler>(handler)));
    handler_.swap(erased);
  }

 private:
  friend class WaitList;
  asio::any_completion_handler<void(boost::system::error_code)> handler_;
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  WaitList* list_ = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
};

// FIFO of waiters; guarded by the owner's lock.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void push(std::shared_ptr<Waiter> w) {
    Waiter* raw = w.get();
    items_.push_back(std::move(w));
    raw->list_ = this;
    raw->pos_ = std::prev(items_.end());
  }

  // Removes `w` when it is in this list; returns whether it was.
  bool remove(Waiter& w) {
    if (w.list_ != this) return false;
    w.list_ = nullptr;
    items_.erase(w.pos_);
    return true;
  }

  std::shared_ptr<Waiter> front() const { return items_.empty() ? nullptr : items_.front(); }

  std::shared_ptr<Waiter> pop_front() {
    if (items_.empty()) return nullptr;
    auto w = std::move(items_.front());
    items_.pop_front();
    w->list_ = nullptr;
    return w;
  }

  // Unqueues and wakes every waiter.
  void wake_all(boost::system::error_code ec = {}) {
    while (auto w = pop_front()) w->wake(ec);
  }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  std::list<std::shared_ptr<Waiter>> items_;
};

// Suspends the calling coroutine on `owner` until `w` is woken (see the protocol above).
// Throws boost::system::system_error(operation_aborted) when the wait is cancelled.
template <typename Owner, typename W>
asio::awaitable<void> suspend(std::shared_ptr<Owner> owner, std::shared_ptr<W> w) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [owner = std::move(owner), w = std::move(w)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(owner->mu);
        if (owner->prepare_wait(w)) {
          lock.unlock();
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [h = std::move(handler)]() mutable {
            std::move(h)(boost::system::error_code{});
          });
          return;
        }
        w->arm(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([wo = std::weak_ptr<Owner>(owner),
                       ww = std::weak_ptr<W>(w)](asio::cancellation_type_t) {
            auto o = wo.lock();
            auto waiter = ww.lock();
            if (!o || !waiter) return;
            std::lock_guard guard(o->mu);
            if (!waiter->armed()) return;
            o->withdraw_wait(*waiter);
            waiter->wake(asio::error::operation_aborted);
          });
        }
      },
      asio::use_awaitable);
}

// Throws operation_aborted when cancellation has been requested for the calling coroutine.
// Primitives whose waiters are only notified (the value is taken after resuming) call this
// after a wake-up, so that a cancelled receive never takes a value it cannot deliver.
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace kiv::base::detail
