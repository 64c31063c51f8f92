// Sleeping on a Clock, and time-outs that cancel the operation they bound.
//
// `sleep_for(clock, d)` / `sleep_until(clock, t)`: on the real clock they use an Asio timer of
// the calling coroutine's executor; on a simulated clock (ManualClock) they wake when the test
// moves the clock past the deadline. Both honour per-operation cancellation (they then throw
// operation_aborted).
//
// `with_timeout(op, limit)` runs `op` and a sleep of `limit` side by side, on the calling
// coroutine's executor when that is a strand (a runtime task's), else on a strand of their own
// over it, so that the cancellation of the losing branch never runs alongside that branch's own
// completion. Whichever finishes first decides:
//   - `op` first: its value is returned, or its exception rethrown, and the sleep is cancelled;
//   - the sleep first: `op` receives terminal cancellation, `with_timeout` waits until `op` has
//     unwound (so its cleanup has run and it holds nothing) and throws `TimeoutError`.
// An operation that ignores cancellation therefore delays the time-out until it finishes; all
// primitives of this library and Asio's own operations respond to it. Cancellation of the
// caller itself reaches both branches and is rethrown as operation_aborted.
//
// Values lost by the losing branch: a value that `op` produced after the time-out fired is
// destroyed (RAII values such as lock guards release what they hold).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/run_on.hpp"

namespace kiv::base {

// The bounded operation did not finish in time (it has been cancelled).
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(Clock::Duration limit);
  Clock::Duration limit() const noexcept { return limit_; }

 private:
  Clock::Duration limit_;
};

boost::asio::awaitable<void> sleep_until(const Clock& clock, Clock::Instant deadline);
boost::asio::awaitable<void> sleep_for(const Clock& clock, Clock::Duration d);

namespace detail {

template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// `op` against a sleep of `limit`, both spawned on the calling coroutine's executor, which must
// run one handler at a time (see on_a_strand). The value comes wrapped in an optional, which a
// spawned coroutine's result needs.
template <typename T>
boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, void, std::optional<T>>> race_against_sleep(
    const Clock& clock, boost::asio::awaitable<T> op, Clock::Duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(op), asio::deferred),
        asio::co_spawn(ex, sleep_for(clock, limit), asio::deferred));
    auto result =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(result);
    if (order[0] == 0) {
      if (auto error = std::get<1>(result)) std::rethrow_exception(error);
      co_return;
    }
    if (auto error = std::get<2>(result)) std::rethrow_exception(error);
    throw TimeoutError(limit);
  } else {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, as_optional(std::move(op)), asio::deferred),
        asio::co_spawn(ex, sleep_for(clock, limit), asio::deferred));
    auto result =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const auto& order = std::get<0>(result);
    if (order[0] == 0) {
      if (auto error = std::get<1>(result)) std::rethrow_exception(error);
      co_return std::move(std::get<2>(result));
    }
    if (auto error = std::get<3>(result)) std::rethrow_exception(error);
    throw TimeoutError(limit);
  }
}

}  // namespace detail

// Runs `op`, cancelling it when `limit` of `clock`'s time passes first (see above).
template <typename T>
boost::asio::awaitable<T> with_timeout(const Clock& clock, boost::asio::awaitable<T> op,
                                       Clock::Duration limit) {
  if constexpr (std::is_void_v<T>) {
    co_await on_a_strand(detail::race_against_sleep(clock, std::move(op), limit));
  } else {
    auto value = co_await on_a_strand(detail::race_against_sleep(clock, std::move(op), limit));
    co_return std::move(*value);
  }
}

// `with_timeout` on the real clock.
template <typename T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, Clock::Duration limit) {
  return with_timeout(real_clock(), std::move(op), limit);
}

}  // namespace kiv::base
