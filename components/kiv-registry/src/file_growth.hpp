// A wake-up for a coroutine when files are written to, so that the supervisor looks at an agent's
// logs as they grow instead of only on its timer. On Linux it is one inotify instance with an
// IN_MODIFY watch on each file, read through the coroutine's executor; the kernel folds repeated
// events of a file into one while they are unread, so an agent that writes without pause costs
// one wake-up per look, not one per write. Elsewhere, and where the watch cannot be set up (no
// inotify instance or watch left for the user, a file missing), `open` gives nothing and the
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
  // A watch on every file of `files`, or nothing (see above).
  static std::unique_ptr<FileGrowthWatch> open(const boost::asio::any_io_executor& executor,
                                               const std::vector<std::filesystem::path>& files);

  virtual ~FileGrowthWatch() = default;

  // Completes once any of the files has been written to since the previous call completed (at
  // once when that has happened already). A file that is removed or renamed stops being watched.
  // Honours per-operation cancellation (operation_aborted). One waiter at a time.
  virtual boost::asio::awaitable<void> written() = 0;
};

}  // namespace kiv::registry::detail
