#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/no_destroy.hpp"

namespace kiv::base {
namespace no_destroy_test {

// exit() registers nothing for a NoDestroy, whatever it holds.
static_assert(std::is_trivially_destructible_v<NoDestroy<std::string>>);

constexpr const char* kChildVariable = "KIV_NO_DESTROY_CHILD";

// Set by the exit handler of the child below when the objects it read were whole.
void read_after_destruction() {
  // Registered before the first use of the objects, so that it runs after their destructors
  // would have run: a destroyed clock fails its virtual call ("pure virtual method called").
  const Clock& clock = real_clock();
  const bool whole = clock.now().time_since_epoch().count() > 0 && clock.system_now().time_since_epoch().count() > 0;
  diag::set_collector(nullptr);
  std::_Exit(whole ? 0 : 3);
}

// The body of the child process: only run when the test below starts this binary again.
TEST(ExitOrderChild, ReadsProcessWideObjectsFromAnExitHandler) {
  if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by ProcessWideObjects.OutliveExit";
  std::atexit(read_after_destruction);
  (void)real_clock().now();
  (void)diag::current_collector();
  std::exit(0);
}

// A thread still running when the process exits (a run, a pool's task) reads the clock and the
// installed collector after exit() has begun: they are never destroyed. The child reads them
// from an exit handler that runs after their destructors would have.
TEST(ProcessWideObjects, OutliveExit) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::setenv(kChildVariable, "1", 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=ExitOrderChild.ReadsProcessWideObjectsFromAnExitHandler",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace no_destroy_test
}  // namespace kiv::base
