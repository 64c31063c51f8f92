// Awaiting work that must run on another executor (a connection's strand, an I/O thread's own
// context) from a coroutine elsewhere, with the awaiting coroutine's cancellation passed on.
//
// `co_await run_on(ex, work())` means `co_await co_spawn(ex, work(), use_awaitable)`, without two
// faults of that form in the Asio we build with:
// - it hands a cancellation across executors by posting a call that names the spawned work's
//   cancellation signal by address, and that signal is freed when the work completes: a
//   cancellation arriving while the work finishes reads freed memory;
// - a cancellation that lands after the work has ended (or before it has started) makes the
//   spawn's last step throw outside any handler, which ends the process.
// Here the signal belongs to state shared with every call that may still emit it; a cancellation
// is held back until the work runs and dropped once it has ended.
//
// The cancellation is emitted on `ex`, where the work's own operations run; `ex` must run one
// handler at a time (a strand, or an `io_context` run by one thread). The awaiting coroutine's
// cancellation must be emitted on its own executor, as for any Asio operation.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kiv::base {

namespace run_on_detail {

template <typename T>
struct Done {
  using type = void(std::exception_ptr, T);
};
template <>
struct Done<void> {
  using type = void(std::exception_ptr);
};

// Touched only on the work's executor.
struct Relay {
  boost::asio::cancellation_signal signal;
  bool running = false;
  bool ended = false;
  std::optional<boost::asio::cancellation_type> held;

  void deliver(boost::asio::cancellation_type type) {
    if (ended) return;
    if (running) {
      signal.emit(type);
    } else {
      held = type;
    }
  }
};

template <typename T>
boost::asio::awaitable<T> relayed(std::shared_ptr<Relay> relay, boost::asio::awaitable<T> work) {
  relay->running = true;
  if (relay->held) {
    // Cancelled before it started: end here, without marking the spawn cancelled.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    relay->ended = true;
    co_await boost::asio::this_coro::throw_if_cancelled(false);
  } else {
    T value = co_await std::move(work);
    relay->ended = true;
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_return value;
  }
}

// The spawn's completion handler. It names a cancellation slot and no executor of its own, so the
// spawn emits a cancellation in place (on the work's executor) instead of posting it by address;
// the awaiting coroutine is resumed on its own executor.
template <typename Handler, typename T>
struct Completion {
  Handler handler;
  std::shared_ptr<Relay> relay;

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return relay->signal.slot(); }

  template <typename... Args>
  void operator()(std::exception_ptr e, Args&&... value) {
    relay->ended = true;
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(ex, [h = std::move(handler), e, ... v = std::forward<Args>(value)]() mutable {
      std::move(h)(e, std::move(v)...);
    });
  }
};

}  // namespace run_on_detail

namespace run_on_detail {

// Starts `work` on `ex`; `handler` gets its outcome on the handler's own executor. A cancellation
// reaches the work through `relay->deliver`, to be called on `ex`.
template <typename Executor, typename T, typename Handler>
void spawn_relayed(Executor ex, boost::asio::awaitable<T> work, std::shared_ptr<Relay> relay, Handler handler) {
  boost::asio::co_spawn(ex, relayed<T>(relay, std::move(work)), Completion<Handler, T>{std::move(handler), relay});
}

}  // namespace run_on_detail

template <typename Executor, typename T>
boost::asio::awaitable<T> run_on(Executor ex, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  using Signature = typename run_on_detail::Done<T>::type;
  auto relay = std::make_shared<run_on_detail::Relay>();
  auto initiate = [ex, relay, w = std::move(work)](auto handler) mutable {
    auto awaiting = asio::get_associated_cancellation_slot(handler);
    if (awaiting.is_connected()) {
      awaiting.assign([ex, relay](asio::cancellation_type type) {
        asio::dispatch(ex, [relay, type] { relay->deliver(type); });
      });
    }
    run_on_detail::spawn_relayed(ex, std::move(w), relay, std::move(handler));
  };
  auto token = asio::use_awaitable;
  co_return co_await asio::async_initiate<decltype(token), Signature>(std::move(initiate), token);
}

namespace detail {

// Whether `ex` is one of the strands coroutines here run on (a runtime task's, a connection's).
inline bool is_strand(const boost::asio::any_io_executor& ex) noexcept {
  return ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr ||
         ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

// A new strand over `ex`; over the io_context's own executor, a strand of the kind runtime tasks
// run on.
inline boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace detail

// Runs `work` where no two of its handlers run at once: on the calling coroutine's executor when
// that is a strand, else on a new strand over it, with the caller's cancellation relayed there.
//
// For work that runs operations side by side (a parallel group of spawned branches): the group
// cancels a losing branch in place, from the winning branch's completion (and passes the caller's
// cancellation on to every branch), and a cancellation slot may only be used by one thread at a
// time. On an executor run by several
// threads the cancellation would reach the losing branch while that branch completes on another
// thread, and run its handler while the branch frees it.
// `T` is void or default-constructible (a spawned coroutine's result must be).
template <typename T>
boost::asio::awaitable<T> on_a_strand(boost::asio::awaitable<T> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (detail::is_strand(ex)) co_return co_await std::move(work);
  auto strand = detail::new_strand(ex);
  co_return co_await run_on(std::move(strand), std::move(work));
}

}  // namespace kiv::base
