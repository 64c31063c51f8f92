#include "file_growth.hpp"

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#endif

namespace kiv::registry::detail {

#if defined(__linux__)

namespace {

namespace asio = boost::asio;

class InotifyWatch final : public FileGrowthWatch {
 public:
  InotifyWatch(const asio::any_io_executor& executor, int fd, std::vector<std::filesystem::path> files)
      : descriptor_(executor, fd), files_(std::move(files)) {}

  bool arm() override {
    drain();
    for (const std::filesystem::path& file : files_) {
      if (::inotify_add_watch(descriptor_.native_handle(), file.c_str(), IN_MODIFY | IN_ONESHOT) < 0) return false;
    }
    return true;
  }

  // A read, not a wait for readiness: the reactor watches the descriptor edge-triggered, and an
  // event that came between the last read and a wait would wake nobody (the kernel folds the
  // next writes of the file into that unread event). The read takes what is there at once.
  // Any event counts: a write, and also the end of a watch (the file removed), after which the
  // caller's look finds out for itself.
  asio::awaitable<void> written() override {
    co_await descriptor_.async_read_some(asio::buffer(events_), asio::use_awaitable);
    drain();  // the rest of what is pending, so that the next call waits for writes still to come
  }

 private:
  // Reads what is pending; returns at EAGAIN (nothing more for now).
  void drain() {
    for (;;) {
      const ssize_t n = ::read(descriptor_.native_handle(), events_, sizeof events_);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;
    }
  }

  asio::posix::stream_descriptor descriptor_;  // owns the inotify descriptor
  std::vector<std::filesystem::path> files_;
  alignas(struct inotify_event) char events_[4096];
};

}  // namespace

std::unique_ptr<FileGrowthWatch> FileGrowthWatch::open(const boost::asio::any_io_executor& executor,
                                                       const std::vector<std::filesystem::path>& files) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  std::unique_ptr<InotifyWatch> watch;
  try {
    watch = std::make_unique<InotifyWatch>(executor, fd, files);
  } catch (...) {  // the reactor refused the descriptor
    ::close(fd);
    return nullptr;
  }
  if (!watch->arm()) return nullptr;
  return watch;
}

#else

std::unique_ptr<FileGrowthWatch> FileGrowthWatch::open(const boost::asio::any_io_executor&,
                                                       const std::vector<std::filesystem::path>&) {
  return nullptr;
}

#endif

}  // namespace kiv::registry::detail
