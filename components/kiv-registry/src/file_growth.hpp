// A wake-up for a coroutine when files are written to, so that the supervisor looks at an agent's
// logs as they grow instead of only on its timer. On Linux it is one inotify instance, read
// through the coroutine's executor, with a one-shot IN_MODIFY watch on each file: the kernel drops
// a file's watch at its first event, and the caller sets the watches again only when it is about
// to wait. A watched file costs every write to it the kernel's event work (some hundredths of
// what an agent writing without pause could write), so while the logs grow the caller looks on a
// timer of its own and nothing is watched. Elsewhere, and where the watch cannot be set up (no
// inotify instance or watch left for the user, a file missing), `open` or `arm` fails and the
// caller keeps to its timer.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kiv::registry::detail {

class FileGrowthWatch {
 public:
  // A watch for `files`, armed, or nothing (see above).
  static std::unique_ptr<FileGrowthWatch> open(const boost::asio::any_io_executor& executor,
                                               const std::vector<std::filesystem::path>& files);

  virtual ~FileGrowthWatch() = default;

  // Sets every file's watch again, for its next write, and drops the events left from before;
  // false when a file could not be watched (the watch is then of no further use). A write made
  // before the call raises nothing: the caller looks at the files after arming, before it waits.
  virtual bool arm() = 0;

  // Completes once any of the files has been written to since the watch was armed (at once when
  // that has happened already), also when a file is removed or renamed. Honours per-operation
  // cancellation (operation_aborted). One waiter at a time.
  virtual boost::asio::awaitable<void> written() = 0;
};

}  // namespace kiv::registry::detail
