/*
 * Follows diagnostics from the emitting call to the installed collector: filtering by level, typed
 * fields, spans and their parents, and the exchange of collectors. The installed collector is
 * shared by all threads, while the current span belongs to one thread, so a span that is used
 * across threads or coroutines is named explicitly or opened detached. ScopedCollector installs a
 * collector and puts the previous one back, which lets each test start with none.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/diag_capture.hpp"

namespace kiv::base::diag {
namespace diag_test {

constexpr std::string_view kTarget = "kiv_engine::executor";

// Counts every call, to prove that nothing reaches a collector that is not installed.
class CountingCollector final : public Collector {
 public:
  void on_event(const EventView&) override { ++calls; }
  void on_span_open(const SpanView&) override { ++calls; }
  void on_span_close(std::uint64_t) override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(Diagnostics, EmitsNothingWithoutACollector) {
  // A collector left installed by another test would make everything below meaningless, so the
  // test stops here.
  ASSERT_EQ(current_collector(), nullptr);
  auto bystander = std::make_shared<CountingCollector>();  // created, never installed
  EXPECT_FALSE(enabled(Level::error, kTarget));
  {
    Span span(kTarget, "action.process", {{"action_id", "a1"}});
    // Id 0 stands for no span: without a collector the span is inert and does not become the
    // thread's current one.
    EXPECT_EQ(span.id(), 0u);
    EXPECT_EQ(current_span_id(), 0u);
    info(kTarget, "action completed", {{"duration_ms", 3}});
    // Calls on an inert span are allowed and simply have no effect, so callers need not check for
    // a collector first.
    span.emit(Level::error, "inside");
    span.record({{"facts_included", 3u}});
  }
  // Installing afterwards shows nothing from before.
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  EXPECT_TRUE(capture->events().empty());
  EXPECT_TRUE(capture->spans().empty());
  EXPECT_EQ(bystander->calls.load(), 0);
}

TEST(Diagnostics, CapturesEventsWithTypedFields) {
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  std::string tool = "search";
  warn(kTarget, "action failed",
       {{"tool", tool}, {"attempt", 2}, {"cost", 0.5}, {"retry", true}, {"bytes", 10u}});
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::warn);
  EXPECT_EQ(e.target, kTarget);
  EXPECT_EQ(e.message, "action failed");
  // Emitted outside any span.
  EXPECT_EQ(e.span_id, 0u);
  // std::get throws when the variant holds another type, so these lines check the type along with
  // the value: 2 arrives as a signed integer, 10u as an unsigned one, and true as a bool, not a
  // number.
  EXPECT_EQ(std::get<std::string>(*e.field("tool")), "search");
  EXPECT_EQ(std::get<std::int64_t>(*e.field("attempt")), 2);
  EXPECT_EQ(std::get<double>(*e.field("cost")), 0.5);
  EXPECT_EQ(std::get<bool>(*e.field("retry")), true);
  EXPECT_EQ(std::get<std::uint64_t>(*e.field("bytes")), 10u);
  EXPECT_EQ(e.field_text("retry"), "true");
  EXPECT_EQ(e.field_text("attempt"), "2");
  // An absent key gives a null pointer, so test the result before dereferencing it when the key is
  // not certain.
  EXPECT_EQ(e.field("missing"), nullptr);
  EXPECT_EQ(capture->count(Level::warn), 1u);
  EXPECT_EQ(level_name(Level::warn), "warn");
}

TEST(Diagnostics, SpansNestPerThreadAndEventsReferToThem) {
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  std::uint64_t outer_id = 0;
  std::uint64_t inner_id = 0;
  {
    Span outer("kiv_engine::executor", "proposal.execute", {{"proposal_id", "p1"}});
    outer_id = outer.id();
    EXPECT_EQ(current_span_id(), outer_id);
    {
      Span inner("kiv_engine::executor", "action.process", {{"action_id", "a1"}});
      inner_id = inner.id();
      info(kTarget, "action completed");
    }
    // The end of the inner span makes its parent current again, not none.
    EXPECT_EQ(current_span_id(), outer_id);
    // Another thread has its own nesting.
    std::jthread([&] {
      EXPECT_EQ(current_span_id(), 0u);
      info(kTarget, "from elsewhere");
    }).join();
  }
  EXPECT_EQ(current_span_id(), 0u);

  EXPECT_NE(outer_id, 0u);
  // The path runs from the outermost span to the one asked for, and can still be read after both
  // have closed.
  EXPECT_EQ(capture->span_path(inner_id),
            (std::vector<std::string>{"proposal.execute", "action.process"}));
  auto inner = capture->span(inner_id);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->field_text("action_id"), "a1");
  EXPECT_TRUE(inner->closed);
  EXPECT_EQ(capture->find_event("action completed")->span_id, inner_id);
  EXPECT_EQ(capture->find_event("from elsewhere")->span_id, 0u);
}

TEST(Diagnostics, ExplicitParentSpansWorkAcrossThreads) {
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  // Opened in the ordinary way, so it is current on this thread only; the new thread sees it just
  // through the reference.
  Span root("kiv_multi", "multi.swarm");
  std::jthread([&] {
    // As a coroutine resumed on another thread would: name the parent explicitly.
    Span child(root, "agent.turn", {{"agent", "a"}});
    EXPECT_EQ(current_span_id(), 0u);  // the thread's nesting is untouched
    child.emit(Level::info, "turn done");
    auto e = capture->find_event("turn done");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->span_id, child.id());
    // The child was given no target of its own and took that of its parent.
    EXPECT_EQ(e->target, "kiv_multi");
    EXPECT_EQ(capture->span_path(child.id()),
              (std::vector<std::string>{"multi.swarm", "agent.turn"}));
  }).join();
}

TEST(Diagnostics, DetachedSpansNestUnderTheCurrentSpanWithoutBecomingIt) {
  auto capture = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  Span outer("kiv_engine::executor", "proposal.run");
  {
    // As a coroutine would open it: suspended on this thread, the thread's nesting stays put.
    Span detached(Span::Detached{}, "kiv_engine::executor", "action.process", {{"action_id", "a"}});
    // The detached span takes outer as its parent but leaves it current. If it became current,
    // other work on this thread would nest under it while its coroutine is suspended.
    EXPECT_EQ(current_span_id(), outer.id());
    EXPECT_EQ(capture->span_path(detached.id()),
              (std::vector<std::string>{"proposal.run", "action.process"}));
  }
  EXPECT_EQ(current_span_id(), outer.id());
}

TEST(Diagnostics, FieldsRecordedOnAnOpenSpanReplaceOrFollowItsFields) {
  auto capture = std::make_shared<CaptureCollector>();
  auto later = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(capture);
  const Span span(Span::Detached{}, kTarget, "memgine.build_context", {{"mode", "Full"}, {"model", ""}});
  // Recording works from a thread that did not open the span. The known key model gets its new
  // value in place, while facts_included is new and goes to the end.
  std::jthread([&] { span.record({{"model", "m"}, {"facts_included", 4u}}); }).join();
  // Recorded where the span opened, even after another collector took over.
  set_collector(later);
  // Replaces the 4 from above, so the field count stays at 3.
  span.record({{"facts_included", 5u}});
  set_collector(capture);

  const auto seen = capture->find_span("memgine.build_context");
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->closed);
  // Two fields from the opening plus facts_included; the order is that of first appearance.
  ASSERT_EQ(seen->fields.size(), 3u);
  EXPECT_EQ(seen->fields[0].key, "mode");
  EXPECT_EQ(seen->field_text("model"), "m");
  EXPECT_EQ(seen->fields[2].key, "facts_included");
  EXPECT_EQ(std::get<std::uint64_t>(*seen->field("facts_included")), 5u);
  EXPECT_TRUE(later->spans().empty());
}

TEST(Diagnostics, LevelFilterAndCollectorSwap) {
  auto first = std::make_shared<CaptureCollector>(Level::info);
  auto second = std::make_shared<CaptureCollector>();
  ScopedCollector scoped(first);
  EXPECT_FALSE(enabled(Level::debug, kTarget));
  EXPECT_TRUE(enabled(Level::info, kTarget));
  debug(kTarget, "dropped");
  info(kTarget, "kept");

  Span span(kTarget, "inference.generate");
  // Swapped while the span is open: events go to whichever collector is installed when they are
  // emitted, but the span stays with the one it was opened under.
  auto previous = set_collector(second);
  EXPECT_EQ(previous, first);
  error(kTarget, "after swap");
  set_collector(first);

  EXPECT_EQ(first->events().size(), 1u);
  EXPECT_EQ(first->events()[0].message, "kept");
  ASSERT_EQ(second->events().size(), 1u);
  EXPECT_EQ(second->events()[0].message, "after swap");
  // The span reports its end to the collector that saw it start (checked on destruction).
  EXPECT_TRUE(first->find_span("inference.generate"));
}

// A collector of events alone, whose floor moves: below the floor its `enabled` is never asked,
// and spans stay inert while the events they emit still arrive, as plain events of their target.
class EventsOnlyCollector final : public Collector {
 public:
  bool enabled(Level level, std::string_view) const noexcept override {
    // Counts the questions, which is how the test tells a refusal by the floor from a refusal by
    // this function.
    ++asked;
    return level >= floor.load();
  }
  // Not read for each event: a change to the floor goes unnoticed until refresh_level_floor() is
  // called.
  Level level_floor() const noexcept override { return floor.load(); }
  bool wants_spans() const noexcept override { return false; }
  // Stores the message as a string of its own next to the span id, under the lock because a
  // collector may be called from several threads.
  void on_event(const EventView& event) override {
    std::lock_guard lock(mu);
    seen.emplace_back(event.message, event.span_id);
  }
  void on_span_open(const SpanView&) override { ++span_calls; }
  void on_span_close(std::uint64_t) override { ++span_calls; }

  std::atomic<Level> floor{Level::warn};
  mutable std::atomic<int> asked{0};
  std::atomic<int> span_calls{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
};

TEST(Diagnostics, EventsBelowTheFloorNeverReachTheCollectorAndUnwantedSpansStayInert) {
  auto events = std::make_shared<EventsOnlyCollector>();
  ScopedCollector scoped(events);
  for (int i = 0; i < 1000; ++i) debug(kTarget, "below");
  EXPECT_FALSE(enabled(Level::info, kTarget));
  // Neither the 1000 debug events nor the question about info got past the floor of warn.
  EXPECT_EQ(events->asked.load(), 0);
  warn(kTarget, "at the floor");
  EXPECT_EQ(events->asked.load(), 1);
  {
    Span span(kTarget, "action.process", {{"action_id", "a1"}});
    EXPECT_EQ(span.id(), 0u);
    EXPECT_EQ(current_span_id(), 0u);
    // The child of an inert span is inert too, yet its events still arrive, with span id 0.
    Span child(span, "agent.turn");
    const Span detached(Span::Detached{}, kTarget, "memgine.build_context");
    span.emit(Level::error, "from the span");
    child.emit(Level::warn, "from the child");
    // The floor applies to events emitted through a span as well; this one is missing from the
    // list at the end.
    span.emit(Level::debug, "below, from the span");
    detached.record({{"facts_included", 3u}});
  }
  EXPECT_EQ(events->span_calls.load(), 0);
  // A lower floor takes effect once the collector says so.
  events->floor = Level::debug;
  // The collector would accept debug by now, but the floor in force is still warn, so this event
  // is dropped.
  debug(kTarget, "not yet");
  refresh_level_floor();
  debug(kTarget, "now");
  std::lock_guard lock(events->mu);
  EXPECT_EQ(events->seen, (std::vector<std::pair<std::string, std::uint64_t>>{
                              {"at the floor", 0}, {"from the span", 0}, {"from the child", 0}, {"now", 0}}));
}

TEST(Diagnostics, ScopedCollectorRestoresThePreviousOne) {
  auto outer = std::make_shared<CaptureCollector>();
  {
    ScopedCollector a(outer);
    {
      ScopedCollector b(std::make_shared<CaptureCollector>());
      EXPECT_NE(current_collector(), outer);
    }
    // Scopes unwind in reverse order: the end of b brings back outer, and the end of a brings back
    // the state without a collector.
    EXPECT_EQ(current_collector(), outer);
  }
  EXPECT_EQ(current_collector(), nullptr);
}

}  // namespace
}  // namespace kiv::base::diag
