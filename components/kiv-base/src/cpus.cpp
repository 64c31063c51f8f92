/*
 * Works out how many CPUs this process may use: the smaller of its affinity mask's count and the
 * lowest cgroup v2 quota on its path. The mask gives the starting figure and the quota can only
 * lower it. Either source may be unreadable without an error reaching the caller, and the answer
 * is at least 1.
 */
#include "kiv/base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace kiv::base {
namespace {

// The whole text must be digits: a sign, a space, trailing characters as in "12x", or a value
// beyond 64 bits gives nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The CPUs of the affinity mask; the machine's count when the mask cannot be read.
std::size_t affinity_cpu_count() noexcept {
  // A mask of 1024 CPUs first (glibc's cpu_set_t), larger ones while the kernel refuses it.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    // EINVAL means the mask is smaller than the kernel's, so a larger one is tried; no other error
    // is cured by size.
    if (errno != EINVAL) break;
  }
  // hardware_concurrency() may answer 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, yet gcount() still holds the bytes
  // that arrived.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The lowest quota on the cgroup v2 path of this process and its parents.
std::optional<std::size_t> cgroup_quota_cpus() {
  const std::optional<std::string> membership = read_small_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  // The unified hierarchy's line: "0::/path".
  std::string path;
  std::string_view rest(*membership);
  bool found = false;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.starts_with("0::")) {
      path = std::string(line.substr(3));
      found = true;
      break;
    }
  }
  if (!found || !path.starts_with('/')) return std::nullopt;
  std::optional<std::size_t> lowest;
  // A parent's quota also binds its children, so each level counts: "/a/b" reads the cpu.max of
  // /a/b, then /a, then the root. Levels without a readable quota are skipped.
  for (;;) {
    if (const auto text = read_small_file("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max")) {
      if (const auto cpus = cpus_of_cpu_max(*text)) lowest = lowest ? std::min(*lowest, *cpus) : *cpus;
    }
    if (path == "/") break;
    const std::size_t slash = path.find_last_of('/');
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
  return lowest;
}

}  // namespace

std::optional<std::size_t> cpus_of_cpu_max(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view max = text.substr(0, space);
  if (max == "max") return std::nullopt;
  const auto quota = whole_number(max);
  const auto period = whole_number(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounded up: "150000 100000" gives 1 + 1 = 2 CPUs, "50000 100000" gives 0 + 1 = 1. Testing the
  // remainder avoids the overflow that adding the period first could cause.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max<std::uint64_t>(cpus, 1));
}

std::size_t usable_cpu_count() noexcept {
  std::size_t cpus = affinity_cpu_count();
  // The quota walk builds strings, which can throw; an exception leaving this noexcept function
  // would end the process.
  try {
    if (const auto quota = cgroup_quota_cpus()) cpus = std::min(cpus, *quota);
  } catch (...) {
    // An unreadable quota leaves the mask's count.
  }
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace kiv::base
