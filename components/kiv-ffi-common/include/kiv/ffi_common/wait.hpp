#pragma once
// Waiter: how a bridge function with asynchronous work waits for it.
//
// The bridge builds the work as an awaitable and hands it to the caller's waiter, which runs
// it to completion on some async runtime and returns (or rethrows its exception). The Python
// layer's waiter releases the interpreter lock and blocks on the process-wide runtime; tests
// block on a runtime of their own. A waiter may be shared by threads; block_on is called on
// the thread that called the bridge function.
//
// A waiter that may be asked to stop (the Python layer's, on a signal such as Ctrl-C) offers a
// cancellation token: the bridge runs its work under that token, and the waiter cancels it
// and abandons the work (which unwinds at its next wait) before it reports the stop in its own
// way (block_on throws).
//
// Long work of the bridge's own on the calling thread (reading a large argument, writing a
// large answer) goes through `unlocked`: the Python layer's waiter releases the interpreter
// lock meanwhile, so that other Python threads run. The work must not touch the caller's
// objects; by default it simply runs.
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"

namespace kiv::ffi_common {

class Waiter {
 public:
  virtual void block_on(boost::asio::awaitable<void> op) = 0;

  // The token the work should honour, when this waiter can be asked to stop.
  virtual std::optional<base::CancellationToken> cancellation() const { return std::nullopt; }

  // Runs `work` on the calling thread, with the caller's lock released when it has one.
  virtual void unlocked(const std::function<void()>& work) { work(); }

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
