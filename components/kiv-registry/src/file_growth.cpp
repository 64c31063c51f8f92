#include "file_growth.hpp"

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif

namespace kiv::registry::detail {

#if defined(__linux__)

namespace {

namespace asio = boost::asio;

class InotifyWatch final : public FileGrowthWatch {
 public:
  InotifyWatch(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}

  asio::awaitable<void> written() override {
    for (;;) {
      if (drain()) co_return;
      co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  }

 private:
  // Reads every pending event; whether there was one. Any event counts: a write, and also the
  // end of a watch (the file removed), after which the caller's look finds out for itself.
  bool drain() {
    alignas(struct inotify_event) char events[4096];
    bool any = false;
    for (;;) {
      const ssize_t n = ::read(descriptor_.native_handle(), events, sizeof events);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return any;  // EAGAIN: nothing more for now
    }
  }

  asio::posix::stream_descriptor descriptor_;  // owns the inotify descriptor
};

}  // namespace

std::unique_ptr<FileGrowthWatch> FileGrowthWatch::open(const boost::asio::any_io_executor& executor,
                                                       const std::vector<std::filesystem::path>& files) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  for (const std::filesystem::path& file : files) {
    if (::inotify_add_watch(fd, file.c_str(), IN_MODIFY) < 0) {
      ::close(fd);
      return nullptr;
    }
  }
  try {
    return std::make_unique<InotifyWatch>(executor, fd);
  } catch (...) {  // the reactor refused the descriptor
    ::close(fd);
    return nullptr;
  }
}

#else

std::unique_ptr<FileGrowthWatch> FileGrowthWatch::open(const boost::asio::any_io_executor&,
                                                       const std::vector<std::filesystem::path>&) {
  return nullptr;
}

#endif

}  // namespace kiv::registry::detail
