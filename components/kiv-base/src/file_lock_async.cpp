/*
 * Takes a file lock from a coroutine by repeated non-blocking tries, awaiting a timer between them
 * instead of waiting in flock().
 */
#include "kiv/base/file_lock_async.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::base {

boost::asio::awaitable<FileLock> acquire_file_lock(const Clock& clock, std::filesystem::path path,
                                                   Clock::Duration limit, Clock::Duration poll) {
  const Clock::Instant start = clock.now();
  for (;;) {
    if (auto lock = FileLock::try_acquire(path)) co_return std::move(*lock);
    const Clock::Duration waited = clock.now() - start;
    // Checked only after a failed try, so a zero limit still tries once.
    if (waited >= limit) {
      throw FileError("timed out waiting for lock on file " + utf8::quoted_excerpt(path.native()), path, ETIMEDOUT);
    }
    // Never sleeps past the limit: with limit 50 ms, poll 20 ms and 45 ms waited, the pause is 5
    // ms.
    const Clock::Duration pause = std::min(poll, limit - waited);
    co_await sleep_for(clock, pause);
  }
}

}  // namespace kiv::base
