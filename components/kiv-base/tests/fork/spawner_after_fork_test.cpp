#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/process.hpp"
#include "kiv/testing/process.hpp"

namespace kiv::base {
namespace spawner_after_fork_test {

using namespace std::chrono_literals;

// A child of fork() starts children with a parent-death signal from a spawner thread of its own,
// also when it was forked while a thread of its parent was starting one (and so held the spawner's
// lock, or was making the spawner). Each round forks a fresh parent, so that the race is at its
// first start there, with the making of the spawner.
TEST(SpawnerAfterFork, AChildForkedBesideStartingThreadsStartsItsOwnChildren) {
  if (!kiv::testing::kForkBesideBusyThreadsWorks) {
    GTEST_SKIP() << "a child forked beside allocating threads may wait for ever under this sanitizer";
  }
  ProcessSpec spec;
  spec.program = "/bin/true";
  spec.stdout_mode = Stdio::null;
  spec.stderr_mode = Stdio::null;
  spec.parent_death_signal = SIGKILL;
  constexpr int kRounds = 24;
  int hung = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t parent = ::fork();
    ASSERT_NE(parent, -1);
    if (parent == 0) {
      // Threads start children while the main thread forks.
      std::atomic<bool> go{false};
      std::vector<std::jthread> starters;
      for (int i = 0; i < 3; ++i) {
        starters.emplace_back([&] {
          while (!go) {
          }
          for (int n = 0; n < 3; ++n) run_process(spec);
        });
      }
      go = true;
      std::this_thread::sleep_for(std::chrono::microseconds(20 * (round % 8)));
      const pid_t child = ::fork();
      if (child == 0) ::_exit(run_process(spec).success() ? 0 : 1);
      int status = 0;
      const bool ended = child > 0 && kiv::testing::ended_within(child, 10s, status);
      for (std::jthread& t : starters) t.join();
      ::_exit(!ended ? 2 : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(kiv::testing::ended_within(parent, 60s, status));
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
    if (WEXITSTATUS(status) == 2) ++hung;
    EXPECT_NE(WEXITSTATUS(status), 1) << "round " << round << ": the child's start failed";
  }
  EXPECT_EQ(hung, 0) << "children that waited for ever for their first start, of " << kRounds;
}

}  // namespace spawner_after_fork_test
}  // namespace kiv::base
