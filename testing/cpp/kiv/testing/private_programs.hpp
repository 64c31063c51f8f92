// Programs that tests and benchmarks hand to the agent supervisor, which refuses to run a command
// that lives under a world-writable scratch directory (/tmp, /private/tmp, /var/tmp, /dev/shm):
// copied into a directory of the running process's own, outside them, so that they run wherever
// the checkout and the build tree sit (a clone under /tmp included).
//
// The directory is "kiv-test-programs/<pid>" under the user's cache directory (the home
// directory of the password database, not $HOME, which tests point at scratch homes), mode 0700,
// and is removed with everything in it when the process exits; those of processes that are gone
// are removed when the next one makes its own.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kiv::testing {

namespace detail {

inline std::filesystem::path user_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  throw std::runtime_error("no home directory for the private program directory");
}

inline void remove_private_dir();

struct PrivateDirState {
  std::mutex mutex;
  std::filesystem::path dir;
  pid_t owner = 0;  // the process that made `dir` (a forked child that exits leaves it)
  std::map<std::string, std::filesystem::path> copies;  // by source path
};

// Kept for the process (an exit handler removes the directory, and the state is never destroyed).
inline PrivateDirState& private_dir_state() {
  static PrivateDirState* state = new PrivateDirState();
  return *state;
}

inline void remove_private_dir() {
  if (private_dir_state().owner != ::getpid()) return;
  std::error_code ec;
  std::filesystem::remove_all(private_dir_state().dir, ec);
}

}  // namespace detail

// This process's private directory for programs, made on first use.
inline std::filesystem::path private_dir() {
  namespace fs = std::filesystem;
  detail::PrivateDirState& state = detail::private_dir_state();
  std::lock_guard lock(state.mutex);
  if (!state.dir.empty()) return state.dir;
  const fs::path parent = detail::user_home() / ".cache" / "kiv-test-programs";
  fs::create_directories(parent);
  std::error_code ec;
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  const fs::path dir = parent / std::to_string(::getpid());
  fs::remove_all(dir, ec);
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  state.dir = dir;
  state.owner = ::getpid();
  std::atexit(detail::remove_private_dir);
  return dir;
}

// A copy of `program` (its permissions kept) in private_dir(), made once per process.
inline std::filesystem::path private_program(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  const fs::path dir = private_dir();
  detail::PrivateDirState& state = detail::private_dir_state();
  std::lock_guard lock(state.mutex);
  if (const auto it = state.copies.find(program.string()); it != state.copies.end()) return it->second;
  fs::path copy = dir / program.filename();
  for (int n = 2; fs::exists(copy); ++n) copy = dir / (program.filename().string() + "-" + std::to_string(n));
  fs::copy_file(program, copy);
  fs::permissions(copy, fs::status(program).permissions(), fs::perm_options::replace);
  state.copies.emplace(program.string(), copy);
  return copy;
}

}  // namespace kiv::testing
