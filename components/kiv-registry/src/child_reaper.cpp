#include "child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kiv/base/diag.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/process.hpp"
#include "kiv/base/thread_name.hpp"

namespace kiv::registry::detail {

namespace {

struct Watched {
  pid_t pid;
  int pidfd;  // -1 without pidfd support: the child is then probed every 100 ms
  std::function<void()> before_reap;
  std::function<void(int)> on_exit;
};

int open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);  // close-on-exec by default
#endif
  (void)pid;
  return -1;
}

// Whether the child has exited, leaving it unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == pid;  // an error: not ours to wait for any more
}

int reap(pid_t pid) {
  try {
    const auto status = kiv::base::wait_child(pid);
    if (status && status->exit_code) return *status->exit_code;
  } catch (const kiv::base::ProcessError&) {
  }
  return -1;
}

class Reaper {
 public:
  Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { loop(); }).detach();
  }

  void add(Watched child) {
    {
      std::lock_guard lock(mutex_);
      children_.push_back(std::move(child));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  void loop() {
    base::name_this_thread("reaper");
    std::vector<pollfd> fds;
    for (;;) {
      bool probing = false;
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const Watched& child : children_) {
          if (child.pidfd >= 0) {
            fds.push_back({child.pidfd, POLLIN, 0});
          } else {
            probing = true;
          }
        }
      }
      const int rc = ::poll(fds.data(), fds.size(), probing || wake_fd_ < 0 ? 100 : -1);
      if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_fd_, &count, sizeof count);
      }
      std::vector<Watched> exited;
      {
        std::lock_guard lock(mutex_);
        for (auto it = children_.begin(); it != children_.end();) {
          if (has_exited(it->pid)) {
            exited.push_back(std::move(*it));
            it = children_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (Watched& child : exited) {
        if (child.before_reap) child.before_reap();
        const int code = reap(child.pid);
        if (child.pidfd >= 0) ::close(child.pidfd);
        if (child.on_exit) child.on_exit(code);
      }
    }
  }

  int wake_fd_;
  std::mutex mutex_;
  std::vector<Watched> children_;
};

Reaper& reaper() {
  // Lives as long as the process: children may outlive any owner. One per process: a child of
  // fork() has not its parent's thread, nor its parent's children to reap.
  static constinit kiv::base::PerProcess<Reaper> instance;
  return instance.get([] { return Reaper(); });
}

}  // namespace

void reap_child(pid_t pid, std::function<void()> before_reap, std::function<void(int)> on_exit) {
  reaper().add(Watched{pid, open_pidfd(pid), std::move(before_reap), std::move(on_exit)});
}

}  // namespace kiv::registry::detail
