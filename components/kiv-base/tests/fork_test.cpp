#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_capture.hpp"
#include "kiv/base/fork.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/process.hpp"
#include "kiv/testing/process.hpp"

namespace kiv::base {
namespace fork_test {

using namespace std::chrono_literals;

// What the handlers ran, in order (only the forking thread writes it, between its handlers).
std::vector<std::string>& handler_log() {
  static std::vector<std::string> log;
  return log;
}
std::mutex g_logged;  // taken by the recording member's `before`, let go after: a lock of its own

// A collector that notes its fork stages: diag's member tells it from inside its own handlers.
class ForkNoting final : public diag::Collector {
 public:
  diag::Level level_floor() const noexcept override { return diag::Level::error; }
  void on_event(const diag::EventView&) override {}
  void on_span_open(const diag::SpanView&) override {}
  void on_span_close(std::uint64_t) override {}
  void on_fork(Fork stage) noexcept override {
    handler_log().push_back(stage == Fork::before ? "diag before" : stage == Fork::parent ? "diag parent" : "diag child");
  }
};

// The last member of the list, joined here with handlers that note when they run.
void releases_before() noexcept {
  g_logged.lock();
  handler_log().push_back("releases before");
}
void releases_parent() noexcept {
  handler_log().push_back("releases parent");
  g_logged.unlock();
}
void releases_child() noexcept {
  handler_log().push_back("releases child");
  g_logged.unlock();
}

std::string joined_log() {
  std::string out;
  for (const std::string& line : handler_log()) out += line + ";";
  return out;
}

// The child's end: its status is 0 when `ok`, and it writes `text` to `fd` first.
[[noreturn]] void child_ends(int fd, const std::string& text, bool ok) {
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::_exit(ok ? 0 : 1);
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(ForkOwner, MembersRunInTheListedOrderAndTheChildCountsOneMoreGeneration) {
  static const bool joined = [] {
    join_fork(ForkMember::python_releases, {&releases_before, &releases_parent, &releases_child});
    return true;
  }();
  ASSERT_TRUE(joined);
  EXPECT_THROW(join_fork(ForkMember::python_releases, {}), std::logic_error);
  diag::ScopedCollector scoped(std::make_shared<ForkNoting>());
  handler_log().clear();
  const std::uint64_t generation = fork_generation();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(report[0]);
    child_ends(report[1], joined_log() + "generation " + std::to_string(fork_generation() - generation), true);
  }
  ::close(report[1]);
  const std::string told = read_all(report[0]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // before in the listed order, after in the reverse one.
  EXPECT_EQ(joined_log(), "diag before;releases before;releases parent;diag parent;");
  EXPECT_EQ(told, "diag before;releases before;releases child;diag child;generation 1");
  EXPECT_EQ(fork_generation(), generation);
}

struct Made {
  explicit Made(int v) : value(v) {}
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  int value;
};

// A slot of its own for each test run (kept reachable, as a static would be).
PerProcess<Made>& fresh_slot() {
  static NoDestroy<std::vector<std::unique_ptr<PerProcess<Made>>>> slots;
  return *slots->emplace_back(std::make_unique<PerProcess<Made>>());
}

TEST(PerProcess, AChildMakesItsOwnAndLeavesTheParentsAlone) {
  PerProcess<Made>& made = fresh_slot();
  EXPECT_EQ(made.find(), nullptr);
  EXPECT_THROW(made.get([]() -> Made { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(made.find(), nullptr) << "a failed making leaves nothing";
  Made& parents = made.get([] { return Made(1); });
  EXPECT_EQ(&made.get([] { return Made(2); }), &parents);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const bool none_yet = made.find() == nullptr;
    Made& own = made.get([] { return Made(3); });
    ::_exit(none_yet && own.value == 3 && &own != &parents && parents.value == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(made.find(), &parents);
}

TEST(PerProcess, AChildForkedWhileAParentThreadMakesItMakesItsOwnAtOnce) {
  if (!kiv::testing::kForkedParentsWork) GTEST_SKIP() << "a forked copy of a process with threads cannot start one here";
  PerProcess<Made>& made = fresh_slot();
  std::atomic<bool> making{false};
  std::atomic<bool> forked{false};
  std::jthread maker([&] {
    made.get([&] {
      making = true;
      while (!forked) std::this_thread::sleep_for(1ms);
      return Made(1);
    });
  });
  while (!making) std::this_thread::sleep_for(1ms);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) ::_exit(made.get([] { return Made(2); }).value == 2 ? 0 : 1);
  forked = true;
  maker.join();
  int status = 0;
  ASSERT_TRUE(kiv::testing::ended_within(child, 10s, status)) << "the child waited for the parent's making";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(made.get([] { return Made(3); }).value, 1);
}


}  // namespace fork_test
}  // namespace kiv::base
