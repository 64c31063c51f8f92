// run_here: an async operation run to its end on the calling thread, for a caller that would
// otherwise hand it to a runtime's workers and sleep until it ends.
//
// run_here(runtime, op, token, interval, idle) runs `op` on an event loop of its own that only
// this call runs: what `op` starts on its own executor (`this_coro::executor`) runs there too,
// one piece at a time, while `run_blocking` and `spawn` reach `runtime` (its blocking pool and
// its workers). While it runs, the calling thread counts as one of `runtime`'s worker threads
// (`AsyncRuntime::current()`, `is_worker_thread()`), so a nested `block_on` is refused as it is on
// a worker. `idle` is called on the calling thread between two pieces of work at most every
// `interval`, and at least that often while `op` waits; it must not throw. Once `token` is
// cancelled, `op` receives terminal cancellation and the call waits for it to unwind. Returns
// once `op` has ended, rethrowing its exception, and once the loop is out of work (a wake-up
// still on its way from another thread), waiting up to 20 ms for that; a loop that something
// `op` left behind still holds after that is kept alive, never freed under it.
//
// Refused with std::logic_error on a thread that is a worker of a runtime already.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/runtime.hpp"

namespace kiv::base {

void run_here(AsyncRuntime& runtime, boost::asio::awaitable<void> op, const CancellationToken& token,
              std::chrono::milliseconds interval, const std::function<void()>& idle);

}  // namespace kiv::base
