// Process helpers of the tests: a shell-script process spec, the pid a program wrote to a file,
// and checks that a process (or a whole process group) is really gone. The checks read /proc and
// are safe from any thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kiv/base/process.hpp"

namespace kiv::testing {

// `sh -c script`.
inline base::ProcessSpec sh(std::string script) {
  base::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

// State letter and process group of /proc/<pid>/stat; false when the entry is gone.
inline bool read_proc_stat(pid_t pid, char& state, pid_t& pgrp) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  pid_t ppid = 0;
  rest >> state >> ppid >> pgrp;
  return static_cast<bool>(rest);
}

// The pid that a program wrote to `path` as one line (decimal digits and a line feed); nothing
// while the file is missing or holds anything else, such as the part of the line written so far.
// The stand-ins write theirs under another name and rename it into place, so a pid file of
// theirs that exists is whole.
inline std::optional<pid_t> pid_in(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (!std::getline(in, text) || in.eof() || text.empty()) return std::nullopt;  // no line feed yet
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Dead: no such process, or a zombie left for a parent that is not this test (a container's
// init may never reap reparented orphans). A pid of 0 or less names no one process, so it is
// never gone (kill() would take it for a whole group).
inline bool process_gone(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  char state = '?';
  pid_t pgrp = 0;
  if (!read_proc_stat(pid, state, pgrp)) return true;
  return state == 'Z' || state == 'X';
}

// A child of this process that has exited and can be reaped now, left unreaped for its owner.
// Stricter than `process_gone`: a killed process whose leader already shows as a zombie is
// not reported to waitpid until its other threads have been torn down, which can take a while
// on a loaded machine.
inline bool child_reapable(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// No live (non-zombie) process has `pgid` as its process group.
inline bool group_gone(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = '?';
    pid_t pgrp = 0;
    if (read_proc_stat(static_cast<pid_t>(std::stol(name)), state, pgrp) && pgrp == pgid &&
        state != 'Z' && state != 'X') {
      return false;
    }
  }
  return true;
}

// The value of `name` in the environment process `pid` started with; nothing when it has none or
// the process is gone.
inline std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string wanted = std::string(name) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(wanted)) return entry.substr(wanted.size());
  }
  return std::nullopt;
}

// Waits for the child `pid` up to `limit`; false (and the child killed and reaped) when it has not
// ended by then.
inline bool ended_within(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ThreadSanitizer stops a forked copy of a process with threads as soon as the copy starts one
// (and starting a child does), so the checks built on fork_parent_of cannot run under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkedParentsWork = false;
#else
inline constexpr bool kForkedParentsWork = true;
#endif

// A child forked while other threads of its parent allocate may wait for ever for a lock of the
// address sanitizer's allocator, which takes none of its locks around fork() (glibc's malloc
// does), and the thread sanitizer stops such a child as above. The checks that fork beside busy
// threads (each component's tests/fork/, the binary kiv_<component>_fork_tests) are skipped under
// either, and run in the optimised tree (scripts/test.sh).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkBesideBusyThreadsWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kForkBesideBusyThreadsWorks = false;
#else
inline constexpr bool kForkBesideBusyThreadsWorks = true;
#endif
#else
inline constexpr bool kForkBesideBusyThreadsWorks = true;
#endif

// A forked copy of this test that ran `start` and now waits, and the pid `start` returned there
// (0 when none came back). For checks of what becomes of a child when its parent dies: kill
// `parent` with SIGKILL and waitpid it.
struct ForkedParent {
  pid_t parent = -1;
  pid_t child = 0;
};
inline ForkedParent fork_parent_of(const std::function<pid_t()>& start) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t parent = ::fork();
  if (parent < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {};
  }
  if (parent == 0) {
    ::close(pipe_fds[0]);
    const std::string line = std::to_string(start()) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], line.data(), line.size());
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  std::string text;
  char c = 0;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') text.push_back(c);
  ::close(pipe_fds[0]);
  return {parent, text.empty() ? 0 : static_cast<pid_t>(std::stol(text))};
}

}  // namespace kiv::testing
