// A record's description in a child of fork() made while another thread was making it.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/json/codec.hpp"
#include "kiv/json/record.hpp"
#include "kiv/testing/process.hpp"

namespace kiv::json::description_after_fork_test {

// A record whose description counts its makings (its name is asked for once per making) and, while
// `hold_making` is set, holds its making until `let_go` is set.
std::atomic<int> makings{0};
std::atomic<bool> hold_making{false};
std::atomic<bool> in_making{false};
std::atomic<bool> let_go{false};
std::string_view counted_name() {
  ++makings;
  if (hold_making) {
    in_making = true;
    while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "Counted";
}

struct Counted {
  int x = 0;
};
KIV_JSON_DECLARE(Counted);
KIV_JSON_DEFINE(Counted, counted_name(), field("x", &Counted::x));

TEST(DescriptionAfterFork, IsMadeOnceAndAChildForkedWhileAThreadMakesItMakesItsOwn) {
  if (!kiv::testing::kForkBesideBusyThreadsWorks) {
    GTEST_SKIP() << "a child forked beside other threads may wait for ever under this sanitizer";
  }
  // No test of this binary writes or reads Counted before this one. A thread is in the middle of
  // its making when the process forks: the child makes its own, where it waited for ever on the
  // other thread's making before; the parent's is then made once, whatever asks next.
  hold_making = true;
  std::string parent_written;
  std::jthread making([&] { parent_written = write(Counted{7}); });
  while (!in_making) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  hold_making = false;
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) _exit(write(Counted{8}) == R"({"x":8})" ? 0 : 3);
  int status = 0;
  const bool ended = kiv::testing::ended_within(pid, std::chrono::seconds(30), status);
  let_go = true;
  making.join();
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(parent_written, R"({"x":7})");
  EXPECT_EQ(write(Counted{9}), R"({"x":9})");
  EXPECT_EQ(makings, 1);
}

}  // namespace kiv::json::description_after_fork_test
