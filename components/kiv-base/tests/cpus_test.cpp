#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/cpus.hpp"
#include "kiv/base/runtime.hpp"

namespace kiv::base {
namespace cpus_test {

TEST(UsableCpus, CpuMaxTexts) {
  const struct {
    const char* text;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},       // no quota
      {"200000 100000\n", 2},               // two CPUs' worth of time
      {"250000 100000\n", 3},               // a part of a CPU counts as one
      {"50000 100000\n", 1},                // less than one CPU still runs one thread
      {"1000 1000", 1},
      {"", std::nullopt},
      {"max", std::nullopt},
      {"100000", std::nullopt},             // no period
      {"-100000 100000", std::nullopt},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"1e5 100000", std::nullopt},
      {"100000 100000 7", std::nullopt},
      {"99999999999999999999999 1", std::nullopt},  // out of range
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

constexpr const char* kChildVariable = "KIV_CPUS_CHILD_EXPECTS";

// Run by the test below in a child whose affinity it restricted: the count and the async
// runtime's default follow the mask.
TEST(UsableCpusChild, FollowsTheAffinityMask) {
  const char* expected = std::getenv(kChildVariable);
  if (expected == nullptr) GTEST_SKIP() << "run by UsableCpus.FollowTheAffinityMask";
  const std::size_t cpus = static_cast<std::size_t>(std::atoi(expected));
  EXPECT_EQ(usable_cpu_count(), cpus);
  AsyncRuntime runtime;
  EXPECT_EQ(runtime.worker_count(), cpus);
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

TEST(UsableCpus, FollowTheAffinityMask) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  EXPECT_LE(usable_cpu_count(), allowed.size());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    if (n > allowed.size()) continue;
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
      if (sched_setaffinity(0, sizeof(set), &set) != 0) std::_Exit(126);
      ::setenv(kChildVariable, std::to_string(n).c_str(), 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=UsableCpusChild.FollowsTheAffinityMask",
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << n << " CPUs allowed";
  }
}

}  // namespace cpus_test
}  // namespace kiv::base
