/*
 * Checks that a cause is reported once at the level asked for and at debug when it repeats, and
 * what makes it count as new again: another collector, a forked child, forget() or being pushed
 * out by later causes. Each test has its own static OncePerCause, so no cause carries over from
 * one test to the next. The events go to a collector installed for the scope of the test, and the
 * order of their levels is the evidence.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/diag_capture.hpp"
#include "kiv/base/diag_once.hpp"

namespace kiv::base::diag {
namespace {

constexpr std::string_view kTarget = "kiv_state";

// Keeps the order of capture, so comparing the whole vector catches a missing, an extra and a
// misplaced event alike.
std::vector<Level> levels_of(const CaptureCollector& capture, std::string_view message) {
  std::vector<Level> out;
  for (const CapturedEvent& e : capture.events_with_message(message)) out.push_back(e.level);
  return out;
}

TEST(OncePerCause, EachCauseIsSaidOnceAtItsLevelAndItsRepeatsAtDebug) {
  // constinit makes the build fail if the object ever needs initialisation at run time.
  static constinit OncePerCause said;
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  // By position: /a is new (warn), /a repeats (debug), /b is new (warn), then both repeat (debug,
  // debug). A repeat need not follow its first directly.
  for (const char* path : {"/a", "/a", "/b", "/a", "/b"}) {
    said.emit(Level::warn, kTarget, path, "journal append failed", {{"journal", path}});
  }
  EXPECT_EQ(levels_of(*capture, "journal append failed"),
            (std::vector<Level>{Level::warn, Level::debug, Level::warn, Level::debug, Level::debug}));
  // The repeats carry their fields as the first did.
  EXPECT_EQ(capture->events()[3].field_text("journal"), "/a");

  static constinit OncePerCause whole;  // no cause: once for the site
  for (int i = 0; i < 3; ++i) whole.emit(Level::warn, kTarget, {}, "running as root");
  EXPECT_EQ(levels_of(*capture, "running as root"), (std::vector<Level>{Level::warn, Level::debug, Level::debug}));
}

TEST(OncePerCause, ACollectorInstalledAnewHearsEachCauseAgain) {
  static constinit OncePerCause said;
  auto first = std::make_shared<CaptureCollector>();
  {
    ScopedCollector scoped(first);
    said.emit(Level::warn, kTarget, "/a", "unreadable");
    said.emit(Level::warn, kTarget, "/a", "unreadable");
  }
  auto second = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(second);
  // The same cause was last said at debug; under the second collector it starts at warn again, as
  // that one has never heard it.
  said.emit(Level::warn, kTarget, "/a", "unreadable");
  EXPECT_EQ(levels_of(*first, "unreadable"), (std::vector<Level>{Level::warn, Level::debug}));
  EXPECT_EQ(levels_of(*second, "unreadable"), (std::vector<Level>{Level::warn}));
}

// A collector whose wanted levels change while it stays installed, as logging's levels do.
class Adjustable final : public Collector {
 public:
  // Levels compare by severity: with the floor at error a warn is refused, with the floor at trace
  // it passes.
  bool enabled(Level level, std::string_view) const noexcept override { return level >= floor.load(); }
  void on_event(const EventView& event) override { seen.push_back(event.level); }
  void on_span_open(const SpanView&) override {}
  void on_span_close(std::uint64_t) override {}
  std::atomic<Level> floor{Level::error};
  // Appended to without a lock, so events may come from one thread at a time only.
  std::vector<Level> seen;
};

TEST(OncePerCause, AnEventNotWantedAtItsLevelTellsNothing) {
  static constinit OncePerCause said;
  auto collector = std::make_shared<Adjustable>();
  ScopedCollector scoped(collector);
  said.emit(Level::warn, kTarget, "/a", "unreadable");  // the collector shows errors only
  // The collector stays installed and only its floor moves, so the warn that follows cannot come
  // from the reset a new collector brings. It shows that the refused emit did not use up the
  // cause.
  collector->floor = Level::trace;
  said.emit(Level::warn, kTarget, "/a", "unreadable");
  said.emit(Level::warn, kTarget, "/a", "unreadable");
  EXPECT_EQ(collector->seen, (std::vector<Level>{Level::warn, Level::debug}));
}

TEST(OncePerCause, ThreadsMeetingOneCauseAtOnceSayItOnce) {
  static constinit OncePerCause said;
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // Both causes are met by all threads: 8 * 50 = 400 emits, of which 2 are firsts and 398 are
      // repeats.
      for (int i = 0; i < 50; ++i) said.emit(Level::warn, kTarget, i % 2 == 0 ? "/even" : "/odd", "unreadable");
    });
  }
  for (std::jthread& t : threads) t.join();
  EXPECT_EQ(capture->count(Level::warn), 2u);
  EXPECT_EQ(capture->count(Level::debug), 8u * 50u - 2u);
}

TEST(OncePerCause, ACauseEndedOrPushedOutOfTheBoundIsSaidAgain) {
  static constinit OncePerCause said;
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  said.emit(Level::warn, kTarget, "pid 7", "still alive");
  said.forget("pid 7");
  // Forgetting a cause that was never said has no effect on the others.
  said.forget("never said");
  said.emit(Level::warn, kTarget, "pid 7", "still alive");
  said.emit(Level::warn, kTarget, "pid 7", "still alive");
  EXPECT_EQ(levels_of(*capture, "still alive"), (std::vector<Level>{Level::warn, Level::warn, Level::debug}));

  // A site keeps at most kKeptCauses: the one after them pushes the first out, which is then said
  // once more, and the site keeps going from there.
  for (std::size_t i = 0; i <= OncePerCause::kKeptCauses; ++i) {
    // The loop runs to kKeptCauses inclusive, one more cause than is kept, so the last one
    // displaces /c0.
    said.emit(Level::warn, kTarget, "/c" + std::to_string(i), "unreadable");
  }
  said.emit(Level::warn, kTarget, "/c0", "unreadable");
  said.emit(Level::warn, kTarget, "/c0", "unreadable");
  const std::vector<Level> seen = levels_of(*capture, "unreadable");
  ASSERT_EQ(seen.size(), OncePerCause::kKeptCauses + 3);
  // kKeptCauses + 1 firsts in the loop and the second first of /c0 make kKeptCauses + 2 warns; the
  // closing repeat of /c0 is the one debug.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Level::warn), static_cast<long>(OncePerCause::kKeptCauses + 2));
  EXPECT_EQ(seen.back(), Level::debug);
}

TEST(OncePerCause, AChildOfForkSaysItsOwnCausesAtTheirLevel) {
  static constinit OncePerCause said;
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  said.emit(Level::warn, kTarget, "/a", "unreadable");
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child's copy of the capture already holds the parent's warn, so it expects warn, warn,
  // debug. It reports by exit status, because a failed expectation in the child would not reach
  // the parent's test result.
  if (child == 0) {
    // The child has the parent's collector: only its generation differs.
    said.emit(Level::warn, kTarget, "/a", "unreadable");
    said.emit(Level::warn, kTarget, "/a", "unreadable");
    ::_exit(levels_of(*capture, "unreadable") == std::vector<Level>{Level::warn, Level::warn, Level::debug} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child wrote to its own copy of the memory: here the cause is still known, so this is a
  // debug, and the child's two events are absent.
  said.emit(Level::warn, kTarget, "/a", "unreadable");
  EXPECT_EQ(levels_of(*capture, "unreadable"), (std::vector<Level>{Level::warn, Level::debug}));
}

}  // namespace
}  // namespace kiv::base::diag
