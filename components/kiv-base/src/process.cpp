#include "kiv/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "process_spawn.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::base {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the child's exit is checked when the system offers no pollable process descriptor.
constexpr auto kExitPollInterval = 10ms;
// After a child's group has been killed, how long its output pipes may still be drained (they stay
// open only when a process outside the group holds them).
constexpr auto kDrainAfterKill = 1s;
constexpr std::size_t kReadChunk = 64 * 1024;

int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// poll() timeout in milliseconds until `deadline`, rounded up; -1 without a deadline.
int poll_timeout(const WaitDeadline& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60));
}

bool passed(const WaitDeadline& deadline) { return deadline && SteadyClock::now() >= *deadline; }

// write() to a pipe whose reader may be gone, without raising SIGPIPE in this process: the signal
// is blocked for this thread during the call and a SIGPIPE it generated is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
#if defined(__APPLE__)
    int sig = 0;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_set, &sig);
#else
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
#endif
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

}  // namespace

struct Process::Impl {
  struct Stream {
    int fd = -1;
    std::string buf;      // buffered bytes; those before `pos` have been handed out
    std::size_t pos = 0;
    bool eof = true;
    bool truncated = false;

    std::size_t unread() const { return buf.size() - pos; }
    void compact() {
      if (pos > 0 && (pos == buf.size() || pos >= 64 * 1024)) {
        buf.erase(0, pos);
        pos = 0;
      }
    }
  };

  std::string program;
  pid_t pid = -1;
  ProcessGroup group = ProcessGroup::own_group;
  std::size_t cap = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool pumping = false;  // one thread at a time polls the descriptors, the others wait on `cv`

  Stream out, err;
  int stdin_fd = -1;
  std::string stdin_pending;
  bool stdin_close_requested = false;

  int pidfd = -1;
  int wake_read = -1;
  int wake_write = -1;

  bool exited = false;  // the exit status is known (the child may still be an unreaped zombie)
  bool reaped = false;
  ExitStatus status;

  ~Impl() {
    detail::close_fd(out.fd);
    detail::close_fd(err.fd);
    detail::close_fd(stdin_fd);
    detail::close_fd(pidfd);
    detail::close_fd(wake_read);
    detail::close_fd(wake_write);
  }

  Stream& stream(OutputStream s) { return s == OutputStream::out ? out : err; }

  // Wakes the thread blocked in poll() so that it picks up a change of what to poll.
  void wake() {
    if (wake_write >= 0) {
      const char byte = 1;
      (void)!::write(wake_write, &byte, 1);
    }
  }

  // Closes stdin when asked to and everything queued is written. Called with `mu` held by the
  // pumping thread, or by any thread while nobody pumps.
  void settle_stdin() {
    if (stdin_fd >= 0 && stdin_close_requested && stdin_pending.empty()) {
      detail::close_fd(stdin_fd);
    }
  }

  // Learns, without reaping, whether the child has exited. The zombie keeps the pid (and so the
  // process group id) reserved until `reap`, so group signals cannot reach a recycled id.
  void check_exit() {
    if (exited) return;
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // ECHILD: something else in this process reaped the child; its status is lost.
      exited = true;
      reaped = true;
      detail::close_fd(pidfd);
      return;
    }
    if (info.si_pid == 0) return;
    exited = true;
    if (info.si_code == CLD_EXITED) {
      status.exit_code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      status.signal = info.si_status;
    }
    detail::close_fd(pidfd);
  }

  void reap() {
    if (reaped) return;
    int wstatus = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid, &wstatus, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid && !exited) status = detail::exit_status_from_wait(wstatus);
    exited = true;
    reaped = true;
    detail::close_fd(pidfd);
  }

  void signal_locked(int sig) {
    if (reaped) return;
    if (group == ProcessGroup::inherit) {
      ::kill(pid, sig);
    } else {
      ::kill(-pid, sig);
    }
  }

  void read_stream(Stream& s) {
    char chunk[kReadChunk];
    const ssize_t n = ::read(s.fd, chunk, sizeof chunk);
    if (n > 0) {
      s.compact();
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t room = s.unread() < cap ? cap - s.unread() : 0;
      s.buf.append(chunk, std::min(got, room));
      if (got > room) s.truncated = true;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // End of file, or a read error that ends the stream the same way.
    s.eof = true;
    detail::close_fd(s.fd);
  }

  void write_stdin_pending() {
    while (!stdin_pending.empty()) {
      const ssize_t n = write_no_sigpipe(stdin_fd, stdin_pending.data(), stdin_pending.size());
      if (n > 0) {
        stdin_pending.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // EPIPE or another error: the child no longer reads its stdin.
      stdin_pending.clear();
      detail::close_fd(stdin_fd);
      return;
    }
  }

  // One round of poll() and the I/O it allows. Entered and left with `lock` held; the lock is
  // released during poll().
  void pump_once(std::unique_lock<std::mutex>& lock, const WaitDeadline& deadline) {
    settle_stdin();
    pollfd fds[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      fds[n] = pollfd{fd, events, 0};
      return static_cast<int>(n++);
    };
    const int wake_i = add(wake_read, POLLIN);
    const int stdin_i = (stdin_fd >= 0 && !stdin_pending.empty()) ? add(stdin_fd, POLLOUT) : -1;
    const int out_i = out.fd >= 0 ? add(out.fd, POLLIN) : -1;
    const int err_i = err.fd >= 0 ? add(err.fd, POLLIN) : -1;
    const int pid_i = (!exited && pidfd >= 0) ? add(pidfd, POLLIN) : -1;
    int timeout = poll_timeout(deadline);
    if (!exited && pidfd < 0) {
      const int slice = static_cast<int>(kExitPollInterval.count());
      timeout = timeout < 0 ? slice : std::min(timeout, slice);
    }

    pumping = true;
    lock.unlock();
    const int rc = ::poll(fds, n, timeout);
    const int poll_error = errno;
    lock.lock();
    pumping = false;

    if (rc < 0 && poll_error != EINTR) {
      cv.notify_all();
      throw ProcessError(fmt::format("waiting for {} (pid {}) failed: {}", program, pid,
                                     std::generic_category().message(poll_error)),
                         poll_error);
    }
    if (rc > 0) {
      if (fds[wake_i].revents != 0) {
        char drain[64];
        while (::read(wake_read, drain, sizeof drain) > 0) {
        }
      }
      if (stdin_i >= 0 && fds[stdin_i].revents != 0 && stdin_fd >= 0) write_stdin_pending();
      if (out_i >= 0 && fds[out_i].revents != 0 && out.fd >= 0) read_stream(out);
      if (err_i >= 0 && fds[err_i].revents != 0 && err.fd >= 0) read_stream(err);
      if (pid_i >= 0 && fds[pid_i].revents != 0) check_exit();
    }
    if (pidfd < 0) check_exit();
    settle_stdin();
    cv.notify_all();
  }

  // Pumps I/O until `done()` holds (true) or the deadline passes (false).
  template <typename Done>
  bool pump_until(std::unique_lock<std::mutex>& lock, Done done, const WaitDeadline& deadline) {
    bool looked = false;
    for (;;) {
      if (done()) return true;
      if (passed(deadline)) {
        // A deadline that has passed (a zero wait, say) still gets one look without waiting:
        // otherwise an exit or data that nobody else pumped would never be seen by such calls.
        if (looked || pumping) return false;
        looked = true;
        pump_once(lock, deadline);
        continue;
      }
      if (pumping) {
        if (deadline) {
          cv.wait_until(lock, *deadline);
        } else {
          cv.wait(lock);
        }
        continue;
      }
      pump_once(lock, deadline);
    }
  }

  bool outputs_done() const { return out.eof && err.eof; }

  // SIGTERM, then SIGKILL after `grace` (or as soon as the child and its pipes are done), then
  // waits for the exit. Does not reap.
  void terminate_locked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds grace) {
    signal_locked(SIGTERM);
    pump_until(lock, [&] { return exited && outputs_done(); },
               SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(grace));
    // The whole group gets SIGKILL even when the child itself has exited, to end descendants
    // that ignored SIGTERM. The unreaped child still holds the group id.
    if (group != ProcessGroup::inherit || !exited) signal_locked(SIGKILL);
    pump_until(lock, [&] { return exited; }, std::nullopt);
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process discarded(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Process::~Process() {
  if (!impl_) return;
  std::unique_lock lock(impl_->mu);
  if (!impl_->reaped) {
    if (!impl_->exited) impl_->check_exit();
    if (!impl_->exited) impl_->signal_locked(SIGKILL);
    impl_->reap();
  }
}

Process Process::spawn(const ProcessSpec& spec) {
  auto impl = std::make_unique<Impl>();
  impl->program = spec.program;
  impl->group = spec.group;
  impl->cap = spec.max_output_bytes;

  detail::PipeFds in, out, err;
  auto close_child_ends = [&] {
    detail::close_fd(in.read);
    detail::close_fd(out.write);
    detail::close_fd(err.write);
  };
  detail::ChildIo io;
  try {
    const detail::PipeFds wake = detail::make_pipe(spec.program);
    impl->wake_read = wake.read;
    impl->wake_write = wake.write;
    set_nonblocking(impl->wake_read);
    set_nonblocking(impl->wake_write);

    const bool stdin_pipe = spec.stdin_data.has_value() || spec.stdin_mode == Stdio::pipe;
    if (stdin_pipe) {
      in = detail::make_pipe(spec.program);
      io.stdin_fd = in.read;
    } else if (spec.stdin_mode == Stdio::null) {
      io.stdin_fd = detail::kNullFd;
    }
    if (spec.stdout_mode == Stdio::pipe) {
      out = detail::make_pipe(spec.program);
      io.stdout_fd = out.write;
    } else if (spec.stdout_mode == Stdio::null) {
      io.stdout_fd = detail::kNullFd;
    }
    if (spec.stderr_mode == Stdio::pipe) {
      err = detail::make_pipe(spec.program);
      io.stderr_fd = err.write;
    } else if (spec.stderr_mode == Stdio::null) {
      io.stderr_fd = detail::kNullFd;
    }
    impl->pid = detail::start_child(spec, io, spec.group);
  } catch (...) {
    close_child_ends();
    detail::close_fd(in.write);
    detail::close_fd(out.read);
    detail::close_fd(err.read);
    throw;
  }
  close_child_ends();

  impl->stdin_fd = in.write;
  impl->out.fd = out.read;
  impl->out.eof = out.read < 0;
  impl->err.fd = err.read;
  impl->err.eof = err.read < 0;
  for (int fd : {impl->stdin_fd, impl->out.fd, impl->err.fd}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  if (spec.stdin_data) {
    impl->stdin_pending = *spec.stdin_data;
    impl->stdin_close_requested = true;
    impl->settle_stdin();
  }
  impl->pidfd = open_pidfd(impl->pid);
  return Process(std::move(impl));
}

pid_t Process::pid() const noexcept { return impl_->pid; }

StreamRead Process::read_line(OutputStream which, WaitDeadline deadline) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  Impl::Stream& s = p.stream(which);
  std::size_t scanned = 0;  // bytes after `pos` already known to hold no line feed
  auto ready = [&] {
    if (s.eof || s.unread() >= p.cap) return true;
    if (scanned > s.unread()) scanned = 0;
    const auto nl = s.buf.find('\n', s.pos + scanned);
    if (nl != std::string::npos) return true;
    scanned = s.unread();
    return false;
  };
  if (!p.pump_until(lock, ready, deadline)) return {StreamRead::Status::timed_out, {}};
  const auto nl = s.buf.find('\n', s.pos);
  StreamRead result;
  if (nl != std::string::npos) {
    result = {StreamRead::Status::data, s.buf.substr(s.pos, nl - s.pos)};
    s.pos = nl + 1;
  } else if (s.unread() > 0) {
    result = {StreamRead::Status::data, s.buf.substr(s.pos)};
    s.pos = s.buf.size();
  } else {
    result = {StreamRead::Status::eof, {}};
  }
  s.compact();
  return result;
}

StreamRead Process::read_to_end(OutputStream which, WaitDeadline deadline) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  Impl::Stream& s = p.stream(which);
  const bool done = p.pump_until(lock, [&] { return s.eof; }, deadline);
  StreamRead result{done ? StreamRead::Status::data : StreamRead::Status::timed_out,
                    s.buf.substr(s.pos)};
  s.buf.clear();
  s.pos = 0;
  return result;
}

StreamRead Process::read_some(OutputStream which, WaitDeadline deadline) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  Impl::Stream& s = p.stream(which);
  if (!p.pump_until(lock, [&] { return s.eof || s.unread() > 0; }, deadline)) {
    return {StreamRead::Status::timed_out, {}};
  }
  if (s.unread() == 0) return {StreamRead::Status::eof, {}};
  StreamRead result{StreamRead::Status::data, s.buf.substr(s.pos)};
  s.buf.clear();
  s.pos = 0;
  return result;
}

bool Process::truncated(OutputStream which) const {
  std::lock_guard lock(impl_->mu);
  return impl_->stream(which).truncated;
}

WriteStatus Process::write_stdin(std::string_view bytes, WaitDeadline deadline) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  if (p.stdin_fd < 0 || p.stdin_close_requested) return WriteStatus::closed;
  if (bytes.empty()) return WriteStatus::written;
  p.stdin_pending.append(bytes);
  p.wake();
  const bool done = p.pump_until(
      lock, [&] { return p.stdin_pending.empty() || p.stdin_fd < 0; }, deadline);
  if (!done) return WriteStatus::timed_out;
  return p.stdin_fd < 0 && !p.stdin_close_requested ? WriteStatus::closed : WriteStatus::written;
}

void Process::close_stdin() {
  Impl& p = *impl_;
  std::lock_guard lock(p.mu);
  p.stdin_close_requested = true;
  if (!p.pumping) {
    p.settle_stdin();
  } else {
    p.wake();
  }
}

std::optional<ExitStatus> Process::wait(WaitDeadline deadline) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  if (!p.pump_until(lock, [&] { return p.exited; }, deadline)) return std::nullopt;
  p.reap();
  return p.status;
}

void Process::send_signal(int signal) {
  std::lock_guard lock(impl_->mu);
  impl_->signal_locked(signal);
}

ExitStatus Process::terminate_group(std::chrono::nanoseconds grace) {
  Impl& p = *impl_;
  std::unique_lock lock(p.mu);
  if (!p.reaped) {
    p.terminate_locked(lock, grace);
    p.reap();
  }
  return p.status;
}

ProcessResult run_process(const ProcessSpec& spec) {
  const auto start = SteadyClock::now();
  Process process = Process::spawn(spec);
  Process::Impl& p = *process.impl_;
  WaitDeadline deadline;
  if (spec.timeout) {
    deadline = start + std::chrono::duration_cast<SteadyClock::duration>(*spec.timeout);
  }

  ProcessResult result;
  {
    std::unique_lock lock(p.mu);
    // Nobody can write to a stdin pipe of a run besides `stdin_data`: end it after that.
    p.stdin_close_requested = true;
    p.settle_stdin();
    const bool finished =
        p.pump_until(lock, [&] { return p.exited && p.outputs_done(); }, deadline);
    if (!finished) {
      result.timed_out = true;
      p.terminate_locked(lock, spec.kill_grace);
      p.pump_until(lock, [&] { return p.outputs_done(); }, SteadyClock::now() + kDrainAfterKill);
    }
    p.reap();
    result.exit_code = p.status.exit_code;
    result.signal = p.status.signal;
    result.stdout_data = std::move(p.out.buf);
    result.stderr_data = std::move(p.err.buf);
    result.stdout_truncated = p.out.truncated;
    result.stderr_truncated = p.err.truncated;
  }
  result.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
  return result;
}

namespace {

// What a file that is no regular file is, as a refused log names it.
std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file of another kind";
}

}  // namespace

pid_t spawn_detached(const ProcessSpec& spec, const DetachedOutput& output, DetachedFiles* opened) {
  auto open_log = [&](const std::string& path, FileIdentity* identity) {
    auto refuse = [&](int error, std::string_view reason) {
      throw ProcessError(fmt::format("failed to open log file {}: {}", utf8::quoted_excerpt(path), reason), error);
    };
    // A private log is opened without waiting: a FIFO in its place would hold the open until a
    // reader came (one without a reader fails with ENXIO, as a socket does), and a terminal would
    // become the process's own. Whatever it is, it is refused below; a log's descriptor then
    // blocks again.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC |
                      (output.private_files ? O_NOFOLLOW | O_NONBLOCK | O_NOCTTY : 0);
    int fd = -1;
    do {
      fd = ::open(path.c_str(), flags, output.create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      struct stat st {};
      if (output.private_files && (error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &st) == 0) {
        if (error == ELOOP && S_ISLNK(st.st_mode)) refuse(error, "it is a symbolic link");
        if (error == ENXIO && !S_ISREG(st.st_mode)) {
          refuse(EINVAL, fmt::format("not a regular file ({})", file_kind(st.st_mode)));
        }
      }
      refuse(error, std::generic_category().message(error));
    }
    if (!output.private_files && identity == nullptr) return fd;
    struct stat st {};
    std::string refused;
    int error = 0;
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (!output.private_files) {
      // Written whatever it is.
    } else if (!S_ISREG(st.st_mode)) {
      refused = fmt::format("not a regular file ({})", file_kind(st.st_mode));
      error = EINVAL;
    } else if (st.st_uid != ::geteuid()) {
      refused = "it is not the user's";
      error = EPERM;
    } else if (st.st_nlink != 1) {
      refused = "it has another name (a hard link)";
      error = EMLINK;
    } else if (const int now = ::fcntl(fd, F_GETFL); now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
      error = errno;
    }
    if (error != 0) {
      ::close(fd);
      refuse(error, refused.empty() ? std::generic_category().message(error) : refused);
    }
    if (identity != nullptr) *identity = FileIdentity{.device = st.st_dev, .inode = st.st_ino};
    return fd;
  };
  int out_fd = open_log(output.stdout_path, opened != nullptr ? &opened->stdout_file : nullptr);
  int err_fd = -1;
  try {
    err_fd = open_log(output.stderr_path, opened != nullptr ? &opened->stderr_file : nullptr);
    detail::ChildIo io{detail::kNullFd, out_fd, err_fd};
    const pid_t pid = detail::start_child(spec, io, ProcessGroup::new_session);
    detail::close_fd(out_fd);
    detail::close_fd(err_fd);
    return pid;
  } catch (...) {
    detail::close_fd(out_fd);
    detail::close_fd(err_fd);
    throw;
  }
}

std::optional<ExitStatus> wait_child(pid_t pid, WaitDeadline deadline) {
  auto fail = [&](int error) -> std::optional<ExitStatus> {
    throw ProcessError(fmt::format("failed to wait for process {}: {}", pid,
                                   std::generic_category().message(error)),
                       error);
  };
  int wstatus = 0;
  if (!deadline) {
    pid_t rc;
    do {
      rc = ::waitpid(pid, &wstatus, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(errno);
    return detail::exit_status_from_wait(wstatus);
  }
  int pidfd = open_pidfd(pid);
  for (;;) {
    const pid_t rc = ::waitpid(pid, &wstatus, WNOHANG);
    if (rc == pid) {
      detail::close_fd(pidfd);
      return detail::exit_status_from_wait(wstatus);
    }
    if (rc < 0 && errno != EINTR) {
      const int error = errno;
      detail::close_fd(pidfd);
      return fail(error);
    }
    if (passed(deadline)) {
      detail::close_fd(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, 1, poll_timeout(deadline));
    } else {
      const auto left = *deadline - SteadyClock::now();
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, kExitPollInterval));
    }
  }
}

}  // namespace kiv::base
