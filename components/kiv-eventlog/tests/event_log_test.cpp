/*
 * Runs an EventLog through its public calls and reads back events, spans, counters and chain head
 * to check what each append left behind. Most tests share a fixture whose manual clock moves only
 * when a test advances it, so timestamps and hashes are repeatable. Chained events are verified
 * from their stored fields by rehash and expect_valid_chain, which the chaining, retention and
 * concurrency tests use. The remaining tests cover cost totals, tracked spans and journal line
 * counts.
 */
#include "kiv/eventlog/event_log.hpp"

#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/eventlog/chain.hpp"
#include "kiv/testing/temp_dir.hpp"
#include "test_support.hpp"

namespace kiv::eventlog {
namespace event_log_test {

using kiv::json::Value;
using testing::ts;
using namespace std::chrono_literals;

// Recomputes an event's hash from its stored fields.
std::string rehash(const Event& e) {
  // An absent prev_hash is hashed as the empty string, the same value the first chained event
  // stores. The ids become views into e, which outlives the call. Taking data and timestamp from
  // the stored event means a log that hashed something other than what it kept would fail here.
  return chain_hash(e.prev_hash.value_or(""), e.kind,
                    e.action_id ? std::optional<std::string_view>(*e.action_id) : std::nullopt,
                    e.proposal_id ? std::optional<std::string_view>(*e.proposal_id) : std::nullopt, e.data,
                    e.timestamp);
}

// Checks that each chained event links to the one before and that its hash matches its fields.
void expect_valid_chain(const std::vector<Event>& events) {
  // The link of the first event is not compared, because a list trimmed by retention starts with
  // an event whose predecessor is gone. An empty list passes without any check, so callers assert
  // the size beforehand.
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Both optionals are dereferenced below, so this has to stop the loop. A fatal assertion
    // returns from this helper only; the calling test carries on.
    ASSERT_TRUE(events[i].hash && events[i].prev_hash) << i;
    EXPECT_EQ(*events[i].hash, rehash(events[i])) << i;
    if (i > 0) {
      EXPECT_EQ(*events[i].prev_hash, *events[i - 1].hash) << i;
    }
  }
}

class EventLogTest : public ::testing::Test {
 protected:
  // Declared before log because members are initialised in declaration order and log is
  // constructed from this clock. Later advances show up in the log's timestamps, so the clock must
  // also outlive it, which reverse destruction order gives.
  kiv::base::ManualClock clock{ts("2026-03-01T12:00:00.5Z")};
  EventLog log{clock};
};

TEST_F(EventLogTest, NewLogIsEmptyAndUnchained) {
  EXPECT_FALSE(log.hash_chaining());
  EXPECT_EQ(log.retention(), std::nullopt);
  EXPECT_EQ(log.journal_path(), std::nullopt);
  log.append_event(EventKind::proposal_received, std::nullopt, "p1", {});
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].timestamp, ts("2026-03-01T12:00:00.5Z"));
  EXPECT_EQ(events[0].proposal_id, "p1");
  // With chaining off both hash fields are absent, not empty. An empty prev_hash has its own
  // meaning: the start of a chain.
  EXPECT_FALSE(events[0].prev_hash || events[0].hash);
  EXPECT_EQ(log.chain_head(), std::nullopt);
  EXPECT_EQ(log.evicted_count(), 0u);
  EXPECT_EQ(log.metered_cost_usd(), 0.0);
  EXPECT_EQ(log.journal_lines(), 0u);
}

TEST_F(EventLogTest, ChainedAppendsMatchTheWorkedExample) {
  log.set_hash_chaining(true);
  log.append_event(EventKind::action_failed, std::nullopt, std::nullopt, {{"error", Value("boom")}});
  // Moves the second event to 12:00:01 exactly. The timestamp is part of the hash, so changing
  // this step or the fixture's start time changes the expected digests below.
  clock.advance(500ms);
  log.append_event(EventKind::action_succeeded, "a1", "p1", {{"duration_ms", 12.5}, {"tokens_in", 7}});

  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  // Comparing the optional with a string also proves it is present, since an absent value equals
  // no string.
  EXPECT_EQ(events[0].prev_hash, "");
  // The digests are written out because rehash calls chain_hash itself: a change to how the hash
  // input is built would still satisfy rehash, but not these literals.
  EXPECT_EQ(events[0].hash, "a6991040db73efb9e75159b9a5b84c4eaa91e7135ac5b90502748adc6898d1b7");
  EXPECT_EQ(events[1].prev_hash, events[0].hash);
  EXPECT_EQ(events[1].hash, "d5e8c5308a338bf62144a652b1044738b8c9e952309fd69b32c12d14ad959711");
  EXPECT_EQ(log.chain_head(), events[1].hash);

  // A verifier working from the JSON lines gets the same hashes back.
  std::vector<Event> reread;
  // The hash is recomputed from values that went through text, so the timestamps, the float 12.5
  // and the integer 7 must all come back exactly as they were.
  for (const Event& e : events) reread.push_back(kiv::json::read<Event>(kiv::json::write(e)));
  expect_valid_chain(reread);
}

TEST_F(EventLogTest, ChainingTurnedOnLaterStartsFromEmpty) {
  log.append_event(EventKind::proposal_received, std::nullopt, "p", {});
  log.append_event(EventKind::action_validated, "a", "p", {});
  log.set_hash_chaining(true);
  log.append_event(EventKind::action_executing, "a", "p", {});
  const auto events = log.events();
  // Switching chaining on does not go back and hash events already in the log.
  EXPECT_FALSE(events[0].hash || events[1].hash || events[0].prev_hash || events[1].prev_hash);
  EXPECT_EQ(events[2].prev_hash, "");
  ASSERT_TRUE(events[2].hash);
  // Checked directly because expect_valid_chain would stop at the first event, which has no hash.
  EXPECT_EQ(*events[2].hash, rehash(events[2]));
}

TEST_F(EventLogTest, RetentionKeepsTheNewestAndLeavesTheChainHead) {
  log.set_hash_chaining(true);
  log.set_retention(RetentionPolicy{3, 60});
  // Five appends against a limit of three events: ids 0 and 1 are dropped, and 2, 3 and 4 stay in
  // append order.
  for (int i = 0; i < 5; ++i) {
    log.append_event(EventKind::state_changed, std::to_string(i), std::nullopt, {});
    clock.advance(1ms);
  }
  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].action_id, "2");
  EXPECT_EQ(events[2].action_id, "4");
  EXPECT_EQ(log.evicted_count(), 2u);
  EXPECT_EQ(log.chain_head(), events[2].hash);
  // The first event kept still names its evicted predecessor.
  EXPECT_NE(events[0].prev_hash, "");
  // An absent prev_hash would also differ from the empty string, so it is this call that proves
  // the first kept event has one.
  expect_valid_chain(events);
}

TEST_F(EventLogTest, RetentionOfZeroEvictsEveryAppend) {
  // Zero is a real limit that keeps nothing, not a way of saying unlimited.
  log.set_retention(RetentionPolicy{0, std::nullopt});
  log.append_event(EventKind::state_changed, std::nullopt, std::nullopt, {{"cost_usd", 0.5}});
  log.append_event(EventKind::state_changed, std::nullopt, std::nullopt, {});
  EXPECT_EQ(log.event_count(), 0u);
  EXPECT_EQ(log.evicted_count(), 2u);
  // The cost arrived as plain data through append_event, and its event was dropped at once; it
  // still counts towards the total.
  EXPECT_EQ(log.metered_cost_usd(), 0.5);
}

// Retention reuses the storage of the events it drops for later appends; what a bounded log holds
// must still be exactly the newest events of a log that drops nothing, whatever the dropped ones held.
TEST_F(EventLogTest, RetainedEventsMatchTheNewestOfAnUnboundedLog) {
  // Shares the fixture's clock, so both logs stamp the same time on the same step and whole events
  // can be compared.
  EventLog unbounded{clock};
  // Forty characters exceed the short-string buffer of the common standard libraries, so these
  // strings own heap memory, which is the case where reused storage could show stale content.
  const std::string long_text(40, 'x');
  // The shapes differ on purpose: no data, a key that metering also sets, nine keys, nested
  // values, an empty Metering. A key or value left over from a dropped event would make the next
  // user of its storage differ from the unbounded log. The NaN cost is stored as null, so events
  // holding it still compare equal.
  std::vector<std::pair<EventData, std::optional<Metering>>> steps = {
      {{{"tool", "search"}, {"query", Value("event log " + long_text)}}, Metering{12.5, 812, 64, 0.00042}},
      {{}, std::nullopt},
      {{{"duration_ms", "given"}, {"z" + long_text, Value::array({1, "two"})}}, Metering{1.0, std::nullopt, 3, std::nan("")}},
      {{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}, {"g", 7}, {"h", 8}, {"i", 9}},
       Metering{std::nullopt, 1, std::nullopt, 0.5}},
      {{{"cost_usd", 0.25}, {"nested", Value::object({{"k", long_text}})}}, std::nullopt},
      {{{"tokens_out", "x"}}, Metering{}},
  };
  log.set_retention(RetentionPolicy{3, std::nullopt});
  // Chaining goes on, off and on again. The hashes are not pinned here; both logs just have to
  // agree after each switch.
  for (bool chained : {true, false, true}) {
    log.set_hash_chaining(chained);
    unbounded.set_hash_chaining(chained);
    for (int round = 0; round < 4; ++round) {
      // The limit shrinks and then grows while events are held. Growing it cannot bring dropped
      // events back, so the bounded log goes from two events up to five as round 3 appends.
      if (round == 2) log.set_retention(RetentionPolicy{2, std::nullopt});
      if (round == 3) log.set_retention(RetentionPolicy{5, std::nullopt});
      for (std::size_t i = 0; i < steps.size(); ++i) {
        // Each round starts one step later, so the same data meets different ids and neighbours:
        // in round 2, i = 0 uses steps[2] and i = 5 wraps to steps[1].
        const auto& [data, metering] = steps[(i + static_cast<std::size_t>(round)) % steps.size()];
        // The two tests on i give each mix of ids within six steps: action alone at 0, proposal
        // alone at 1 and 5, both at 2 and 4, neither at 3.
        std::optional<std::string> action = i % 2 == 0 ? std::optional<std::string>("action-" + long_text) : std::nullopt;
        std::optional<std::string> proposal = i % 3 == 0 ? std::nullopt : std::optional<std::string>("p");
        // Both logs append before the clock moves; advancing it between them would make the
        // timestamps differ.
        for (EventLog* l : {&log, &unbounded}) {
          if (metering) l->append_metered_event(EventKind::action_succeeded, action, proposal, data, *metering);
          else l->append_event(EventKind::state_changed, action, proposal, data);
        }
        clock.advance(1ms);
        const auto all = unbounded.events();
        const auto kept = log.events();
        // Guards the iterator arithmetic below, which would step before the start of all if the
        // bounded log held more events than the unbounded one.
        ASSERT_LE(kept.size(), all.size());
        // Compares with a tail as long as kept itself, so it holds while the log is still filling
        // up. It would also hold for too short a log; the counts after the loops rule that out at
        // the end.
        ASSERT_EQ(kept, std::vector<Event>(all.end() - static_cast<std::ptrdiff_t>(kept.size()), all.end()))
            << "chained " << chained << " round " << round << " step " << i;
        ASSERT_EQ(log.chain_head(), unbounded.chain_head());
        ASSERT_EQ(log.metered_cost_usd(), unbounded.metered_cost_usd());
      }
    }
  }
  // Three passes of four rounds of six steps make 72 appends. The last limit is 5, so 67 events
  // were dropped.
  EXPECT_EQ(log.event_count(), 5u);
  EXPECT_EQ(log.evicted_count(), unbounded.event_count() - 5);
}

TEST_F(EventLogTest, MeteredAppendsAddOnlyThePresentFigures) {
  // The figures in Metering stand in the order duration_ms, tokens_in, tokens_out, cost_usd. The
  // two absent here add no keys to the data.
  log.append_metered_event(EventKind::action_succeeded, "a", "p", {{"tool", "search"}},
                           Metering{12.5, 7, std::nullopt, std::nullopt});
  // The cost figure is present though NaN, so it replaces the 9 given in the data, and that 9
  // never reaches the total. The absent tokens_in leaves the string in place.
  log.append_metered_event(EventKind::inference_metered, std::nullopt, std::nullopt,
                           {{"tokens_in", "7"}, {"cost_usd", 9}},
                           Metering{std::nullopt, std::nullopt, 3, std::nan("")});
  const auto events = log.events();
  EXPECT_EQ(events[0].data,
            (EventData{{"tool", Value("search")}, {"duration_ms", Value(12.5)}, {"tokens_in", Value(7)}}));
  EXPECT_TRUE(events[0].data.at("duration_ms").is_float());
  // A NaN cost is stored as null and adds nothing; a value already there under a key the
  // metering leaves out stays, and its reading is absent.
  EXPECT_EQ(events[1].data,
            (EventData{{"tokens_in", Value("7")}, {"cost_usd", Value()}, {"tokens_out", Value(3)}}));
  EXPECT_EQ(tokens_in(events[1]), std::nullopt);
  EXPECT_EQ(log.metered_cost_usd(), 0.0);
}

TEST_F(EventLogTest, MeteredCostCountsEvictedEvents) {
  log.set_retention(RetentionPolicy{1, std::nullopt});
  log.append_metered_event(EventKind::inference_metered, std::nullopt, std::nullopt, {},
                           Metering{std::nullopt, std::nullopt, std::nullopt, 0.25});
  log.append_metered_event(EventKind::inference_metered, std::nullopt, std::nullopt, {},
                           Metering{std::nullopt, std::nullopt, std::nullopt, 0.5});
  // A cost given as a string is not parsed and adds nothing. This append also drops the second
  // metered event, so the total comes from events that are both gone.
  log.append_event(EventKind::state_changed, std::nullopt, std::nullopt, {{"cost_usd", "1.0"}});
  EXPECT_EQ(log.event_count(), 1u);
  // 0.25, 0.5 and their sum are exact in binary, so comparing doubles for equality is sound.
  EXPECT_EQ(log.metered_cost_usd(), 0.75);
}

TEST_F(EventLogTest, TrackedEntries) {
  const std::string root = log.start_tracked_entry("proposal.execute", "trace-1", std::nullopt,
                                                   {{"proposal_id", "p1"}});
  clock.advance(1s);
  const std::string child = log.start_tracked_entry("action", "trace-1", root, {{"action_id", "a1"}});
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(root, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << root;
  EXPECT_NE(root, child);

  // An unknown id is ignored: no exception, and the loop below finds both spans still open.
  log.finish_tracked_entry("no-such-span", SpanStatus::ok);
  auto spans = log.spans();
  ASSERT_EQ(spans.size(), 2u);
  for (const TrackedEntry& s : spans) {
    EXPECT_EQ(s.finished_at, std::nullopt);
    EXPECT_EQ(s.status, SpanStatus::unset);
  }

  clock.advance(1s);
  log.finish_tracked_entry(child, SpanStatus::error);
  // The earlier list is a copy and does not follow the log, so it has to be fetched again after
  // each finish.
  spans = log.spans();
  EXPECT_EQ(spans[0].span_id, root);
  EXPECT_EQ(spans[0].name, "proposal.execute");
  EXPECT_EQ(spans[0].trace_id, "trace-1");
  EXPECT_EQ(spans[0].parent_span_id, std::nullopt);
  EXPECT_EQ(spans[0].attributes.at("proposal_id"), Value("p1"));
  EXPECT_EQ(spans[0].started_at, ts("2026-03-01T12:00:00.5Z"));
  // Finishing the child leaves its parent open; each span is closed by its own call.
  EXPECT_EQ(spans[0].finished_at, std::nullopt);
  EXPECT_EQ(spans[0].status, SpanStatus::unset);
  EXPECT_EQ(spans[1].parent_span_id, root);
  EXPECT_EQ(spans[1].started_at, ts("2026-03-01T12:00:01.5Z"));
  EXPECT_EQ(spans[1].finished_at, ts("2026-03-01T12:00:02.5Z"));
  EXPECT_EQ(spans[1].status, SpanStatus::error);

  // Finishing again overwrites the end and the status.
  clock.advance(1s);
  log.finish_tracked_entry(child, SpanStatus::ok);
  spans = log.spans();
  EXPECT_EQ(spans[1].finished_at, ts("2026-03-01T12:00:03.5Z"));
  EXPECT_EQ(spans[1].status, SpanStatus::ok);
}

// An owner's span kept by position: the same entry as by id, found without its id.
TEST_F(EventLogTest, TrackedEntriesByPosition) {
  const std::string root = log.start_tracked_entry("proposal.execute", "trace-1", std::nullopt, {});
  const std::size_t child = log.start_tracked_entry_at("action.tool_call", "trace-1", root, {{"action_id", "a1"}});
  // Positions count from zero in start order, whichever of the two start calls made the span: root
  // took 0, so this one is 1.
  EXPECT_EQ(child, 1u);
  log.finish_tracked_entry_at(2, SpanStatus::ok);  // past the last span: nothing changes

  clock.advance(1s);
  log.finish_tracked_entry_at(child, SpanStatus::error);
  auto spans = log.spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].finished_at, std::nullopt);
  EXPECT_EQ(spans[0].status, SpanStatus::unset);
  // The span gets an id even though the caller was handed just a position.
  EXPECT_TRUE(std::regex_match(spans[1].span_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << spans[1].span_id;
  EXPECT_NE(spans[1].span_id, root);
  EXPECT_EQ(spans[1].name, "action.tool_call");
  EXPECT_EQ(spans[1].trace_id, "trace-1");
  EXPECT_EQ(spans[1].parent_span_id, root);
  EXPECT_EQ(spans[1].attributes.at("action_id"), Value("a1"));
  EXPECT_EQ(spans[1].started_at, ts("2026-03-01T12:00:00.5Z"));
  EXPECT_EQ(spans[1].finished_at, ts("2026-03-01T12:00:01.5Z"));
  EXPECT_EQ(spans[1].status, SpanStatus::error);

  // Its id finds it as well.
  log.finish_tracked_entry(spans[1].span_id, SpanStatus::ok);
  EXPECT_EQ(log.spans()[1].status, SpanStatus::ok);
}

// Many spans, past several growths of the index: each id still finds its own entry, whichever
// spans were started after it.
TEST_F(EventLogTest, TrackedEntriesFoundByIdAmongMany) {
  // Large enough to make the index grow several times. Both ways of starting a span alternate, so
  // each must enter its id in the index.
  constexpr std::size_t kSpans = 300;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kSpans; ++i) {
    if (i % 2 == 0) {
      ids.push_back(log.start_tracked_entry("action", "trace-1", std::nullopt, {}));
    } else {
      const std::size_t at = log.start_tracked_entry_at("action", "trace-1", std::nullopt, {});
      ids.push_back(log.spans()[at].span_id);
    }
  }
  // The condition tests i before lowering it, so the body sees 299 down to 0 and the unsigned
  // counter never wraps inside it. Finishing in reverse start order makes the lookups independent
  // of the order of insertion.
  for (std::size_t i = kSpans; i-- > 0;) {
    log.finish_tracked_entry(ids[i], i % 3 == 0 ? SpanStatus::error : SpanStatus::ok);
  }
  log.finish_tracked_entry("no-such-span", SpanStatus::error);
  const auto spans = log.spans();
  ASSERT_EQ(spans.size(), kSpans);
  for (std::size_t i = 0; i < kSpans; ++i) {
    // The list stays in start order although the spans were finished backwards.
    EXPECT_EQ(spans[i].span_id, ids[i]);
    EXPECT_EQ(spans[i].status, i % 3 == 0 ? SpanStatus::error : SpanStatus::ok) << i;
    EXPECT_TRUE(spans[i].finished_at.has_value()) << i;
  }
}

TEST_F(EventLogTest, JournalWithoutSendingEndStillCountsLines) {
  kiv::testing::TempDir dir;
  // The last argument is the number of lines already counted, so two appends bring 5 to 7. With a
  // default-built writer the log counts lines without creating the file.
  log.attach_journal(dir / "j.jsonl", JournalWriter{}, 5);
  log.append_event(EventKind::state_changed, std::nullopt, std::nullopt, {});
  log.append_event(EventKind::state_changed, std::nullopt, std::nullopt, {});
  EXPECT_EQ(log.journal_lines(), 7u);
  EXPECT_FALSE(std::filesystem::exists(dir / "j.jsonl"));
}

// Appends from many threads: every event is kept, and the chain follows append order.
TEST(EventLogConcurrencyTest, ParallelAppendsFormOneChain) {
  // Built without the manual clock, so no timestamp is asserted here.
  EventLog log;
  log.set_hash_chaining(true);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes t while threads run. The log is
    // captured by reference and declared before the threads, so it outlives them.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log.append_metered_event(EventKind::inference_metered, std::to_string(t), std::nullopt,
                                 {{"i", i}}, Metering{std::nullopt, 1, 1, 0.5});
        // Reads the log while other threads append, so copying events out is exercised against
        // concurrent writes.
        if (i % 50 == 0) (void)log.events();
      }
    });
  }
  // Joined here rather than by the destructors, which would run only after the checks below had
  // read the log.
  for (auto& th : threads) th.join();
  const auto events = log.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(events[0].prev_hash, "");
  // Two appends that took the same predecessor, or were stored in another order than they were
  // hashed, would break a link here.
  expect_valid_chain(events);
  // 8 times 250 appends at 0.5 give 1000. Each partial sum is exact in binary, so the total does
  // not depend on how the threads interleave.
  EXPECT_EQ(log.metered_cost_usd(), 0.5 * kThreads * kPerThread);
}

}  // namespace
}  // namespace kiv::eventlog
