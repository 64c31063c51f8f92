#pragma once
// Waiter: how a bridge function with asynchronous work waits for it.
//
// The bridge builds the work as an awaitable and hands it to the caller's waiter, which runs
// it to completion on some async runtime and returns (or rethrows its exception). The Python
// layer's waiter releases the interpreter lock and blocks on the process-wide runtime; tests
// block on a runtime of their own. A waiter may be shared by threads; block_on is called on
// the thread that called the bridge function.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kiv::ffi_common {

class Waiter {
 public:
  virtual void block_on(boost::asio::awaitable<void> op) = 0;

 protected:
  ~Waiter() = default;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

// Runs `op` through `waiter` and returns its value.
template <class T>
T block_on(Waiter& waiter, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  waiter.block_on(detail::store_into(std::move(op), &out));
  return std::move(*out);
}

}  // namespace kiv::ffi_common
