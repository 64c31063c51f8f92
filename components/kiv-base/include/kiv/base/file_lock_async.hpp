// Waiting for a `FileLock` without blocking a thread: `acquire_file_lock` tries the lock, and
// while another holder keeps it sleeps on the given clock and tries again every `poll`, until
// `limit` of that clock's time has passed since the first try. Past the limit it throws FileError
// (error number ETIMEDOUT, "timed out waiting for lock on file '{path}'"); a file that cannot be
// opened throws FileError at once. The sleeps honour Asio cancellation (a time-out around the
// caller, Ctrl-C ending a run): the wait then ends with operation_aborted and holds nothing.
#pragma once

#include <chrono>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/clock.hpp"
#include "kiv/base/file.hpp"

namespace kiv::base {

boost::asio::awaitable<FileLock> acquire_file_lock(const Clock& clock, std::filesystem::path path,
                                                   Clock::Duration limit,
                                                   Clock::Duration poll = std::chrono::milliseconds(20));

}  // namespace kiv::base
