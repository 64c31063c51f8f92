#include "process_spawn.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/thread_name.hpp"
#include "kiv/base/utf8.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kiv::base::detail {
namespace {

constexpr const char* kDefaultPath = "/bin:/usr/bin";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The child's environment as "NAME=value" entries.
std::vector<std::string> build_environment(const ProcessSpec& spec) {
  std::vector<std::string> entries;
  auto dropped = [&](std::string_view name) {
    if (spec.env.count(std::string(name)) != 0) return true;
    for (const auto& removed : spec.env_remove) {
      if (removed == name) return true;
    }
    return false;
  };
  if (!spec.clear_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || dropped(entry.substr(0, eq))) continue;
      entries.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : spec.env) {
    entries.push_back(name + "=" + value);
  }
  return entries;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp's search: each PATH entry in turn (an empty entry is the working directory); a name
// found but not executable gives EACCES unless a later entry has an executable one.
std::string resolve_program(const ProcessSpec& spec, const std::vector<std::string>& env) {
  if (spec.program.find('/') != std::string::npos) return spec.program;
  std::string path_value = kDefaultPath;
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) {
      path_value = entry.substr(5);
      break;
    }
  }
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_value.find(':', start);
    std::string dir = path_value.substr(
        start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + spec.program;
    // A relative candidate is found after the child has changed to its working directory.
    const std::string probe = (candidate[0] != '/' && spec.cwd && !spec.cwd->empty())
                                  ? *spec.cwd + "/" + candidate
                                  : candidate;
    if (is_executable_file(probe)) return candidate;
    struct stat st {};
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) error = EACCES;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw_start_error(spec.program, error);
}

#if defined(__linux__)

// The thread that starts children with a parent-death signal: it never ends, so the signal comes
// only with the end of the process. Made on first use in each process (a child of fork() has not
// the parent's thread, and makes its own without touching the parent's, whose lock a thread of the
// parent may have held at the fork), never destroyed.
class Spawner {
 public:
  static Spawner& instance() {
    static constinit PerProcess<Spawner> spawner;
    return spawner.get([] { return Spawner(); });
  }

  pid_t call(const std::function<pid_t()>& start) {
    // Owned by the job too, so that nothing it touches goes away while it finishes.
    auto task = std::make_shared<std::packaged_task<pid_t()>>(start);
    std::future<pid_t> result = task->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  // Made in place in its slot (never moved), so that the thread may keep `this`.
  Spawner() { std::thread([this] { run(); }).detach(); }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  [[noreturn]] void run() {
    name_this_thread("spawner");
    // Signals meant for the process go to its other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// Installs `fd` (kInheritFd, kNullFd or a descriptor) as `target` in the child; false on failure.
// Async-signal-safe.
bool install_child_fd(int fd, int target) {
  if (fd == kInheritFd) return true;
  if (fd == kNullFd) {
    const int opened = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened == target) return true;
    const bool ok = ::dup2(opened, target) == target;
    ::close(opened);
    return ok;
  }
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// A child that makes only async-signal-safe calls before its exec needs none of the process's
// fork handlers: _Fork runs none. Those handlers take and reset the locks of whatever registered
// them (the log delivery's, a language binding's) and may free or allocate, which a child of a
// process whose other threads allocate may not do under every allocator (the address sanitizer's
// takes none of its locks around a fork), and they would cost every start the work of resetting
// state the exec throws away. Under the thread sanitizer the child's calls are its interceptors',
// which are sound only after its own fork().
pid_t fork_for_exec() {
#if defined(__SANITIZE_THREAD__)
  return ::fork();
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  return ::fork();
#else
  return ::_Fork();
#endif
#else
  return ::_Fork();
#endif
}

// fork and exec, with the parent-death signal armed in the child before anything else. The
// child reports a failure before the exec through a close-on-exec pipe.
pid_t fork_child(const std::string& program, const std::string& exec_path, char* const* argv,
                 char* const* envp, const ChildIo& io, ProcessGroup group,
                 const std::optional<std::string>& cwd, int death_signal) {
  PipeFds report = make_pipe(program);
  const pid_t parent = ::getpid();
  const char* dir = cwd ? cwd->c_str() : nullptr;
  const pid_t pid = fork_for_exec();
  if (pid < 0) {
    const int error = errno;
    close_fd(report.read);
    close_fd(report.write);
    throw_start_error(program, error);
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls from here on.
    auto fail = [&](int error) {
      [[maybe_unused]] const ssize_t n = ::write(report.write, &error, sizeof error);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was armed
    if (group == ProcessGroup::own_group && ::setpgid(0, 0) != 0) fail(errno);
    if (group == ProcessGroup::new_session && ::setsid() < 0) fail(errno);
    if (!install_child_fd(io.stdin_fd, 0) || !install_child_fd(io.stdout_fd, 1) ||
        !install_child_fd(io.stderr_fd, 2)) {
      fail(errno);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    // Descriptors opened elsewhere without O_CLOEXEC stay behind (the report pipe closes itself
    // at the exec).
    if (report.write > 3) ::close_range(3, static_cast<unsigned>(report.write) - 1, 0);
    ::close_range(static_cast<unsigned>(report.write) + 1, ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(exec_path.c_str(), argv, envp);
    fail(errno);
  }
  close_fd(report.write);
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.read, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close_fd(report.read);
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw_start_error(program, error);
  }
  return pid;
}

#endif

class SpawnActions {
 public:
  SpawnActions() {
    if (const int rc = posix_spawn_file_actions_init(&actions_); rc != 0) throw std::bad_alloc();
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int rc = posix_spawnattr_init(&attr_); rc != 0) throw std::bad_alloc();
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

void add_stdio(const std::string& program, posix_spawn_file_actions_t* actions, int fd,
               int target) {
  int rc = 0;
  if (fd == kNullFd) {
    rc = posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                          target == 0 ? O_RDONLY : O_WRONLY, 0);
  } else if (fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(actions, fd, target);
  } else {
#if defined(__APPLE__)
    rc = posix_spawn_file_actions_addinherit_np(actions, target);
#endif
  }
  if (rc != 0) throw_start_error(program, rc);
}

}  // namespace

void throw_start_error(const std::string& program, int error_number) {
  throw_start_error(program, std::generic_category().message(error_number), error_number);
}

void throw_start_error(const std::string& program, const std::string& reason, int error_number) {
  throw ProcessError(fmt::format("failed to start {}: {}", utf8::excerpt(program), reason), error_number);
}

void close_fd(int& fd) noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

PipeFds make_pipe(const std::string& program) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) throw_start_error(program, errno);
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_start_error(program, errno);
#endif
  // Move ends that landed on 0..2 (this process runs with a standard descriptor closed) higher up.
  for (int& fd : fds) {
    if (fd > 2) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      for (int& other : fds) close_fd(other);
      throw_start_error(program, error);
    }
  }
  return PipeFds{fds[0], fds[1]};
}

pid_t start_child(const ProcessSpec& spec, const ChildIo& io, ProcessGroup group) {
  if (spec.program.empty()) throw_start_error(spec.program, "empty program name", EINVAL);
  bool bad = has_nul(spec.program) || (spec.cwd && has_nul(*spec.cwd));
  for (const auto& arg : spec.args) bad = bad || has_nul(arg);
  for (const auto& [name, value] : spec.env) {
    bad = bad || has_nul(name) || has_nul(value) || name.empty() ||
          name.find('=') != std::string::npos;
  }
  if (bad) {
    throw_start_error(spec.program,
                      "NUL byte or malformed name in program, arguments or environment", EINVAL);
  }

  if (spec.cwd) {
    struct stat st {};
    if (::stat(spec.cwd->c_str(), &st) != 0) {
      const int error = errno;
      throw_start_error(spec.program,
                        fmt::format("working directory {}: {}", utf8::quoted_excerpt(*spec.cwd),
                                    std::generic_category().message(error)),
                        error);
    }
    if (!S_ISDIR(st.st_mode)) {
      throw_start_error(spec.program,
                        fmt::format("working directory {}: {}", utf8::quoted_excerpt(*spec.cwd),
                                    std::generic_category().message(ENOTDIR)),
                        ENOTDIR);
    }
  }

  const std::vector<std::string> env = build_environment(spec);
  const std::string exec_path = resolve_program(spec, env);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

#if defined(__linux__)
  if (spec.parent_death_signal) {
    const int signal = *spec.parent_death_signal;
    return Spawner::instance().call([&] {
      return fork_child(spec.program, exec_path, argv.data(), envp.data(), io, group, spec.cwd, signal);
    });
  }
#endif

  SpawnActions actions;
  add_stdio(spec.program, actions.get(), io.stdin_fd, 0);
  add_stdio(spec.program, actions.get(), io.stdout_fd, 1);
  add_stdio(spec.program, actions.get(), io.stderr_fd, 2);
  if (spec.cwd) {
    if (const int rc = posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());
        rc != 0) {
      throw_start_error(spec.program, rc);
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere in this process without O_CLOEXEC must not leak into the child.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    throw_start_error(spec.program, rc);
  }
#endif

  SpawnAttributes attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ProcessGroup::own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  } else if (group == ProcessGroup::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(attr.get(), flags);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  // Dispositions this process ignores (the Python interpreter ignores SIGPIPE, for instance)
  // would otherwise carry over into the program.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (sigaddset(&defaults, sig) != 0) {
#if defined(__GLIBC__)
      // glibc refuses to name its two internal real-time signals in a set, and its posix_spawn
      // then leaves them ignored in the child, which the program would inherit through exec.
      constexpr int kBits = 8 * sizeof(defaults.__val[0]);
      defaults.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
#endif
    }
  }
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exec_path.c_str(), actions.get(), attr.get(), argv.data(),
                               envp.data());
  if (rc != 0) throw_start_error(spec.program, rc);
  return pid;
}

ExitStatus exit_status_from_wait(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kiv::base::detail
