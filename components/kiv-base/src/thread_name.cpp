#include "kiv/base/thread_name.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace kiv::base {

void name_this_thread(std::string_view what) noexcept {
#if defined(__linux__)
  char name[16] = {};
  const std::size_t prefix = std::min(kThreadNamePrefix.size(), sizeof name - 1);
  std::memcpy(name, kThreadNamePrefix.data(), prefix);
  std::memcpy(name + prefix, what.data(), std::min(what.size(), sizeof name - 1 - prefix));
  pthread_setname_np(pthread_self(), name);
#else
  (void)what;
#endif
}

#if defined(__linux__)
namespace {

// Whether the thread whose /proc stat line is `stat` ("tid (name) state ...") is alive and not
// one of the library's. The name may hold blanks and parentheses: it ends at the last ')'.
bool alive_and_the_programs(std::string_view stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return true;
  const std::string_view name = stat.substr(open + 1, close - open - 1);
  const std::string_view rest = stat.substr(close + 1);
  const std::size_t state_at = rest.find_first_not_of(' ');
  const char state = state_at == std::string_view::npos ? '?' : rest[state_at];
  if (state == 'Z' || state == 'X') return false;  // ended, listed until the process ends
  return !name.starts_with(kThreadNamePrefix);
}

}  // namespace
#endif

bool program_threads_alive() noexcept {
#if defined(__linux__)
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return true;
  bool alive = false;
  while (!alive) {
    const dirent* entry = readdir(tasks);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended since the listing
    char stat[512];
    const ssize_t n = read(fd, stat, sizeof stat);
    close(fd);
    if (n <= 0) continue;
    alive = alive_and_the_programs(std::string_view(stat, static_cast<std::size_t>(n)));
  }
  closedir(tasks);
  return alive;
#else
  return true;
#endif
}

}  // namespace kiv::base
