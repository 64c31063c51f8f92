// The log bridge in a child of fork() made while the parent's threads emit as fast as they can.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/ffi_common/log_bridge.hpp"
#include "kiv/testing/process.hpp"

namespace kiv::ffi_common {
namespace log_bridge_after_fork_test {

namespace diag = base::diag;
using diag::Level;
using namespace std::chrono_literals;

// fork() while other threads emit as fast as they can: the child never finds a lock of the
// emitting path taken (diag's slot, the bridge's levels and queue), holds none of the parent's
// records, and delivers its own. Children that hang are killed and fail the test.
TEST(LogBridgeAfterFork, AChildEmitsAndDeliversWhileTheParentsThreadsWereEmittingAtTheFork) {
  if (!kiv::testing::kForkBesideBusyThreadsWorks) {
    GTEST_SKIP() << "a child forked beside allocating threads may wait for ever under this sanitizer";
  }
  LogBridge::Limits limits;
  limits.records = 64;
  limits.quiet = 0ms;
  auto bridge = std::make_shared<LogBridge>(limits);
  diag::ScopedCollector scope(bridge);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&](std::stop_token stop) {
      for (unsigned i = 0; !stop.stop_requested(); ++i) {
        diag::warn("kiv_registry::supervisor", "parent", {{"field", "value"}});
        if (i % 16 == 0) bridge->set_levels(Level::info, {{"kiv_registry::supervisor", Level::info}});
      }
    });
  }
  std::jthread delivery([&](std::stop_token stop) {
    const std::stop_callback end(stop, [&] { bridge->close(); });  // a test that fails early
    while (auto taken = bridge->wait_batch()) {
      while (bridge->finish_batch()) {
      }
    }
  });
  int hung = 0;
  int failed = 0;
  for (int round = 0; round < 60; ++round) {
    std::this_thread::sleep_for(1ms);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child: only this thread. Its own event is the only record it holds.
      bridge->set_levels(Level::info, {});
      diag::warn("kiv_runtime", "child");
      auto taken = bridge->wait_batch();
      const bool own = taken && taken->size() == 1 && (*taken)[0].message == "child";
      bridge->finish_batch();
      _exit(own ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    if (!kiv::testing::ended_within(pid, 20s, status)) {
      ++hung;
      break;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  threads.clear();  // each is told to stop, then joined
  bridge->close();
  delivery.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace log_bridge_after_fork_test
}  // namespace kiv::ffi_common
