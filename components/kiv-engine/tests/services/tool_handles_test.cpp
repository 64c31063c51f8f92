// Detached tool invocations: the drain of a chunk stream into its bounded history and onto the
// broadcast channel, cancellation, replay from the history, and the purge of finished records.

#include "kiv/engine/services/tool_handles.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kiv/base/manual_clock.hpp"
#include "kiv/testing/async.hpp"

namespace kiv::engine {
namespace tool_handles_test {

using namespace std::chrono_literals;
using kiv::testing::run;

// Chunks sent into a channel are drained into a HandleRecord, which the registry keeps under an
// id, and are broadcast to subscribers as well. Some tests insert a record by hand and call
// drain_tool_stream, while others use start_detached_invocation, which sets up both record and
// drain task. A terminal chunk, a closed stream or a cancel takes a record out of the running
// state, and later chunks no longer change it. Drain tasks share ownership of the registry, so
// TearDown cancels them and waits for their references to go.
class ToolHandlesTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  std::shared_ptr<ToolHandleRegistry> registry = new_tool_handle_registry(clock);

  // Drain tasks use the clock: end them all before the fixture (and its clock) goes.
  void TearDown() override {
    // One test gives up the registry itself and waits for it to expire, which leaves nothing to
    // cancel here.
    if (!registry) return;
    {
      // The guard is confined to this scope so that the wait below does not hold the lock while
      // drain tasks are finishing.
      auto handles = run(registry->handles.lock());
      for (auto& entry : *handles) entry.second.cancel_token.cancel();
    }
    // A use count of 1 means that the fixture is the only owner left, so no drain task still holds
    // the registry.
    EXPECT_TRUE(kiv::testing::eventually([&] { return registry.use_count() == 1; }));
  }

  // Inserts a running record under `id` and returns its token.
  base::CancellationToken insert(const std::string& id,
                                 ToolHandleStatus status = ToolHandleStatus::running) {
    auto handles = run(registry->handles.lock());
    HandleRecord record;
    record.tool = "search";
    record.action_id = "a1";
    record.status = status;
    // Taken before the record is moved into the map. Copies of a token share one state, so
    // cancelling the returned one also reaches the record and the drain.
    base::CancellationToken token = record.cancel_token;
    // Overwrites a record that already has this id, where a plain insert would keep the old one.
    handles->insert_or_assign(id, std::move(record));
    return token;
  }

  HandleRecord snapshot(const std::string& id) {
    auto record = run(tool_handle_snapshot(*registry, id));
    EXPECT_TRUE(record) << id;
    // A missing id has been reported as a failure by now. The empty record lets the calling test
    // go on without dereferencing an empty optional.
    return record.value_or(HandleRecord{});
  }

  // Drains `chunks` (then the stream's end, unless `keep_open`) into the record `id`.
  void drain(const std::string& id, std::vector<ToolChunk> chunks, base::CancellationToken token) {
    // Unbounded, so that all chunks can be queued before anything reads them.
    auto [sink, stream] = base::make_unbounded_channel<ToolChunk>();
    for (auto& chunk : chunks) ASSERT_EQ(sink.try_send(std::move(chunk)), base::TrySend::sent);
    { auto closing = std::move(sink); }
    // Moving the sink into the short scope above destroyed it and so closed the channel. Otherwise
    // a list without a terminal chunk would leave this call waiting for more.
    run(drain_tool_stream(registry, id, std::move(stream), std::move(token)));
  }

  static std::vector<ToolHandleEvent> received(base::BroadcastReceiver<ToolHandleEvent>& events) {
    std::vector<ToolHandleEvent> out;
    while (auto event = events.try_recv()) out.push_back(std::move(*event));
    // Holds only what was already queued, since the loop stops at the first empty try_recv instead
    // of waiting.
    return out;
  }
};

TEST_F(ToolHandlesTest, FinalChunkCompletesTheRecordAndEveryChunkIsBroadcast) {
  auto token = insert("h1");
  auto events = registry->event_sender.subscribe();
  const json::Value result = json::Value::object({{"x", 1}});
  drain("h1", {text_chunk("a"), text_chunk("b"), final_chunk(result)}, token);

  const HandleRecord record = snapshot("h1");
  EXPECT_EQ(record.status, ToolHandleStatus::completed);
  EXPECT_EQ(record.result, result);
  EXPECT_FALSE(record.error);
  EXPECT_TRUE(record.finished_at);
  // An exact comparison works because the manual clock has not moved since the drain ended.
  EXPECT_EQ(record.completed_at, clock.now());
  const std::vector<ToolChunk> expected{text_chunk("a"), text_chunk("b"), final_chunk(result)};
  EXPECT_EQ(std::vector<ToolChunk>(record.chunks.begin(), record.chunks.end()), expected);
  EXPECT_EQ(record.dropped, 0u);

  const auto broadcast = received(events);
  ASSERT_EQ(broadcast.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(broadcast[i], (ToolHandleEvent{"h1", expected[i]}));
  }
}

TEST_F(ToolHandlesTest, HistoryKeepsTheLast1024Chunks) {
  auto token = insert("h1");
  std::vector<ToolChunk> chunks;
  for (int i = 0; i < 1030; ++i) chunks.push_back(text_chunk(std::to_string(i)));
  chunks.push_back(final_chunk());
  drain("h1", std::move(chunks), token);

  const HandleRecord record = snapshot("h1");
  ASSERT_EQ(record.chunks.size(), 1024u);
  // 1030 texts and the final chunk make 1031. Keeping 1024 drops the 7 oldest, "0" to "6", which
  // leaves "7" at the front.
  EXPECT_EQ(record.dropped, 7u);
  EXPECT_EQ(record.chunks.front(), text_chunk("7"));
  EXPECT_EQ(record.chunks.back(), final_chunk());
  EXPECT_EQ(record.status, ToolHandleStatus::completed);
  EXPECT_FALSE(record.result);  // a Final without a value leaves the result absent
}

TEST_F(ToolHandlesTest, TerminalOutcomes) {
  struct Case {
    const char* label;
    std::vector<ToolChunk> chunks;
    ToolHandleStatus status;
    std::optional<std::string> error;
    // Number of chunks expected in the record. A stream that closes early sets an error text but
    // adds no chunk of its own, hence 2 and 0 for those cases.
    std::size_t history;
  };
  const std::vector<Case> cases{
      {"closed without terminal", {text_chunk("a"), text_chunk("b")}, ToolHandleStatus::failed,
       "tool stream closed without a terminal chunk", 2},
      {"error chunk", {text_chunk("a"), error_chunk("boom")}, ToolHandleStatus::failed, "boom", 2},
      {"closed at once", {}, ToolHandleStatus::failed,
       "tool stream closed without a terminal chunk", 0},
      {"final without value", {final_chunk()}, ToolHandleStatus::completed, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = c.label;
    // The label serves as the record's id, so the cases do not share a record. drain takes the
    // list by value, which leaves the case's own chunks intact for the comparisons below.
    drain(id, c.chunks, insert(id));
    const HandleRecord record = snapshot(id);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error, c.error);
    EXPECT_EQ(record.chunks.size(), c.history);
    EXPECT_TRUE(record.finished_at);
    EXPECT_TRUE(record.completed_at);
    // The emptiness test comes first because back() on an empty vector is undefined.
    if (!c.chunks.empty() && c.chunks.back().is_terminal()) {
      EXPECT_EQ(record.chunks.back(), c.chunks.back());
    }
  }
}

TEST_F(ToolHandlesTest, NonTerminalChunksLeaveTheRecordRunning) {
  auto token = insert("h1");
  auto [sink, stream] = base::make_unbounded_channel<ToolChunk>();
  // Started in the background, because the stream stays open and the drain will not return before
  // the final chunk.
  auto draining = kiv::testing::start(drain_tool_stream(registry, "h1", std::move(stream), token));
  sink.try_send(progress_chunk(0.5, "half"));
  sink.try_send(data_chunk(json::Value::array({1})));
  // The sends return before the drain has recorded anything, so the test has to poll for the
  // result.
  ASSERT_TRUE(kiv::testing::eventually([&] { return snapshot("h1").chunks.size() == 2; }));
  const HandleRecord record = snapshot("h1");
  EXPECT_EQ(record.status, ToolHandleStatus::running);
  EXPECT_FALSE(record.finished_at);
  EXPECT_FALSE(kiv::testing::is_ready(draining));
  sink.try_send(final_chunk(json::Value(7)));
  ASSERT_EQ(draining.wait_for(kiv::testing::kSoon), std::future_status::ready);
  EXPECT_EQ(snapshot("h1").result, json::Value(7));
}

TEST_F(ToolHandlesTest, ChunksForARecordThatLeftRunningAreDropped) {
  auto token = insert("h1", ToolHandleStatus::cancelled);
  auto events = registry->event_sender.subscribe();
  // The task still drains to the terminal chunk, which ends it without touching the record.
  drain("h1", {text_chunk("late"), final_chunk(json::Value(1)), text_chunk("after")}, token);
  const HandleRecord record = snapshot("h1");
  EXPECT_EQ(record.status, ToolHandleStatus::cancelled);
  EXPECT_TRUE(record.chunks.empty());
  EXPECT_FALSE(record.result);
  // The broadcast follows the record: a chunk that is not taken into the history is not announced
  // either.
  EXPECT_TRUE(received(events).empty());

  // A record that is gone altogether: chunks are dropped the same way.
  drain("missing", {text_chunk("x"), final_chunk()}, base::CancellationToken{});
  EXPECT_FALSE(run(tool_handle_snapshot(*registry, "missing")));
  EXPECT_TRUE(received(events).empty());
}

TEST_F(ToolHandlesTest, CancellationWhileIdleEndsTheTaskWithoutWriting) {
  auto token = insert("h1");
  // The sink stays in scope, so the stream remains open and empty and only the token can end the
  // drain.
  auto [sink, stream] = base::make_channel<ToolChunk>(4);
  auto draining = kiv::testing::start(drain_tool_stream(registry, "h1", std::move(stream), token));
  // Gives the drain time to reach its wait, so that the cancel below finds it idle and not still
  // starting.
  kiv::testing::settle();
  EXPECT_FALSE(kiv::testing::is_ready(draining));

  token.cancel();
  ASSERT_EQ(draining.wait_for(kiv::testing::kSoon), std::future_status::ready);
  const HandleRecord record = snapshot("h1");
  EXPECT_EQ(record.status, ToolHandleStatus::running);  // left to the canceller
  EXPECT_TRUE(record.chunks.empty());
  // The task released the stream: the producer's sends now fail.
  EXPECT_EQ(sink.try_send(text_chunk("x")), base::TrySend::closed);
}

TEST_F(ToolHandlesTest, DetachedStartDrainsReplaysAndCancels) {
  auto [sink, stream] = base::make_channel<ToolChunk>(8);
  const std::string id =
      run(start_detached_invocation(registry, "search", "a1", std::move(stream)));
  EXPECT_EQ(id.size(), 36u);  // a UUID text

  // Started without waiting for the tool: the record is running, nothing received yet.
  HandleRecord record = snapshot(id);
  EXPECT_EQ(record.tool, "search");
  EXPECT_EQ(record.action_id, "a1");
  EXPECT_EQ(record.status, ToolHandleStatus::running);
  EXPECT_TRUE(record.chunks.empty());

  // A true result says only that the channel took the chunk. The drain records it later, so each
  // send is followed by polling the history.
  ASSERT_TRUE(run(sink.send(text_chunk("first"))));
  ASSERT_TRUE(kiv::testing::eventually([&] { return snapshot(id).chunks.size() == 1; }));

  // A subscriber sees only what is sent after it subscribed; the history replays everything.
  auto events = registry->event_sender.subscribe();
  ASSERT_TRUE(run(sink.send(progress_chunk(50, std::nullopt))));
  ASSERT_TRUE(run(sink.send(text_chunk("second"))));
  ASSERT_TRUE(kiv::testing::eventually([&] { return snapshot(id).chunks.size() == 3; }));
  record = snapshot(id);
  const std::vector<ToolChunk> history{text_chunk("first"), progress_chunk(50, std::nullopt),
                                       text_chunk("second")};
  EXPECT_EQ(std::vector<ToolChunk>(record.chunks.begin(), record.chunks.end()), history);
  auto live = run(events.recv());
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (ToolHandleEvent{id, progress_chunk(50, std::nullopt)}));
  live = run(events.recv());
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (ToolHandleEvent{id, text_chunk("second")}));

  // Cancelling marks the record and stops the drain; the producer's later sends fail.
  EXPECT_TRUE(run(cancel_tool_handle(*registry, id)));
  record = snapshot(id);
  EXPECT_EQ(record.status, ToolHandleStatus::cancelled);
  EXPECT_TRUE(record.cancel_token.is_cancelled());
  EXPECT_TRUE(record.finished_at);
  EXPECT_EQ(record.completed_at, clock.now());
  // Cancelling may return before the drain has let go of the stream, so the test waits for the
  // close before it tries another send.
  ASSERT_TRUE(kiv::testing::eventually([&] { return sink.is_closed(); }));
  EXPECT_FALSE(run(sink.send(final_chunk(json::Value(1)))));
  record = snapshot(id);
  EXPECT_EQ(record.status, ToolHandleStatus::cancelled);
  EXPECT_EQ(record.chunks.size(), 3u);
  // Neither the cancel nor the refused final chunk produces an event after the two already
  // received.
  EXPECT_FALSE(events.try_recv());

  // Cancelling again, or an unknown handle.
  EXPECT_TRUE(run(cancel_tool_handle(*registry, id)));
  // The result says whether the handle is known and not whether the call changed anything: true
  // for a repeated cancel, false for an unknown id.
  EXPECT_FALSE(run(cancel_tool_handle(*registry, "no-such-handle")));
}

TEST_F(ToolHandlesTest, CancellingAFinishedInvocationKeepsItsOutcome) {
  auto token = insert("h1");
  drain("h1", {final_chunk(json::Value("done"))}, token);
  const auto finished = snapshot("h1").completed_at;
  // Moves time on, so that a cancel which rewrote the completion time would leave a different
  // value.
  clock.advance(5s);
  EXPECT_TRUE(run(cancel_tool_handle(*registry, "h1")));
  const HandleRecord record = snapshot("h1");
  EXPECT_EQ(record.status, ToolHandleStatus::completed);
  EXPECT_EQ(record.completed_at, finished);
}

TEST_F(ToolHandlesTest, PurgeRemovesOnlyRecordsFinishedAtLeast900SecondsAgo) {
  // The purge works on a bare map, so records of any age can be made up without a registry or its
  // lock.
  ToolHandleRegistry::HandleMap handles;
  auto finished = [&](std::chrono::seconds ago) {
    HandleRecord record;
    record.status = ToolHandleStatus::completed;
    // finished_at stays unset, because the purge takes a record's age from completed_at.
    record.completed_at = clock.now() - ago;
    return record;
  };
  // The lambda reads the clock when it is called, so the ages below are counted from the time
  // after this advance.
  clock.advance(std::chrono::hours(1));
  handles["recent"] = finished(899s);
  handles["old"] = finished(900s);
  handles["older"] = finished(5000s);
  handles["running"] = HandleRecord{};  // never finished, however old
  handles["future"] = finished(-10s);   // a clock reading before the finish counts as no time
  purge_finished_handles(handles, clock);
  EXPECT_TRUE(handles.contains("recent"));
  EXPECT_FALSE(handles.contains("old"));
  EXPECT_FALSE(handles.contains("older"));
  EXPECT_TRUE(handles.contains("running"));
  EXPECT_TRUE(handles.contains("future"));

  // "recent" was 899 s old, and one more second brings it to 900, which the limit includes.
  clock.advance(1s);
  purge_finished_handles(handles, clock);
  EXPECT_FALSE(handles.contains("recent"));
  EXPECT_TRUE(handles.contains("running"));
}

TEST_F(ToolHandlesTest, DetachedStartPurgesOldFinishedRecords) {
  drain("done", {final_chunk()}, insert("done"));
  insert("busy");
  // Brings "done" to exactly the purge age. "busy" has waited as long but has no completion time
  // to count from, so it stays.
  clock.advance(900s);
  auto [sink, stream] = base::make_channel<ToolChunk>(1);
  // Starting a new invocation is what triggers the purge; moving the clock alone removes nothing.
  const std::string id = run(start_detached_invocation(registry, "t", "a2", std::move(stream)));
  auto handles = run(registry->handles.lock());
  EXPECT_FALSE(handles->contains("done"));
  EXPECT_TRUE(handles->contains("busy"));
  EXPECT_TRUE(handles->contains(id));
}

TEST_F(ToolHandlesTest, DetachedStartOutsideTheAsyncRuntimeDrainsOnTheCallersExecutor) {
  boost::asio::io_context io;
  auto [sink, stream] = base::make_channel<ToolChunk>(4);
  // Both chunks are queued before the start, so the drain can finish without a producer running
  // alongside.
  ASSERT_EQ(sink.try_send(text_chunk("x")), base::TrySend::sent);
  ASSERT_EQ(sink.try_send(final_chunk(json::Value(2))), base::TrySend::sent);
  std::string id;
  boost::asio::co_spawn(io, start_detached_invocation(registry, "t", "a1", std::move(stream)),
                        [&](std::exception_ptr error, std::string handle) {
                          // The handler gets an exception thrown by the coroutine as a pointer,
                          // which is null on success.
                          EXPECT_FALSE(error);
                          id = std::move(handle);
                        });
  // run() returns once the context has no work left, so the drain has ended by then and the record
  // can be read without polling.
  io.run();  // the start, then the drain task, both on `io`
  ASSERT_FALSE(id.empty());
  const HandleRecord record = snapshot(id);
  EXPECT_EQ(record.status, ToolHandleStatus::completed);
  EXPECT_EQ(record.result, json::Value(2));
  EXPECT_EQ(record.chunks.size(), 2u);
}

TEST_F(ToolHandlesTest, RegistryLivesAsLongAsItsDrainTasks) {
  auto [sink, stream] = base::make_channel<ToolChunk>(1);
  const std::string id = run(start_detached_invocation(registry, "t", "a1", std::move(stream)));
  std::weak_ptr<ToolHandleRegistry> weak = registry;
  // Leaves the drain task as the only owner. Destroying the sink below closes the stream, which
  // ends the task and releases the registry with it.
  registry.reset();
  kiv::testing::settle();
  EXPECT_FALSE(weak.expired());  // the drain task still holds it
  { auto closing = std::move(sink); }
  EXPECT_TRUE(kiv::testing::eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace kiv::engine
