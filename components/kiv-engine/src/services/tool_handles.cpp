/*
 * Runs tool invocations in the background and tracks each one under a handle id.
 * start_detached_invocation files a running record and spawns drain_tool_stream, which moves
 * chunks from the stream into the record and out to subscribers until a terminal chunk, the end of
 * the stream or a cancellation. Meanwhile callers read the record with tool_handle_snapshot or
 * stop it with cancel_tool_handle. All of them go through the registry's handles lock, and a
 * record leaves the running state once, so whoever gets the lock first decides the outcome.
 */
#include "kiv/engine/services/tool_handles.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kiv/base/diag.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kToolHandlesTarget = "kiv_engine::tool_handles";

// Marks `record` as finished now on both clocks.
void mark_finished(HandleRecord& record, const base::Clock& clock) {
  record.finished_at = std::chrono::time_point_cast<json::Timestamp::duration>(clock.system_now());
  // purge_finished_handles measures retention from this reading, so a change of the system time
  // does not affect it.
  record.completed_at = clock.now();
}

// Runs `invocation` while holding a share of the registry.
asio::awaitable<void> run_holding(std::shared_ptr<ToolHandleRegistry> /*registry*/,
                                  asio::awaitable<void> invocation) {
  // The unnamed parameter lives in this coroutine's frame until the invocation ends, which is what
  // keeps the registry alive.
  co_await std::move(invocation);
}

void report_escape(std::string_view handle_id, std::exception_ptr error) {
  // A null pointer means the task ended without an exception.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    base::diag::error(kToolHandlesTarget, "detached invocation task failed",
                      {{"handle_id", handle_id}, {"error", e.what()}});
  } catch (...) {
    base::diag::error(kToolHandlesTarget, "detached invocation task failed",
                      {{"handle_id", handle_id}, {"error", "unknown exception"}});
  }
}

}  // namespace

std::string_view tool_handle_status_name(ToolHandleStatus status) noexcept {
  switch (status) {
    case ToolHandleStatus::running:
      return "running";
    case ToolHandleStatus::completed:
      return "completed";
    case ToolHandleStatus::failed:
      return "failed";
    case ToolHandleStatus::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new status is not handled.
  return "running";
}

// Only the clock's address is kept, so the clock must outlive the registry, including the share
// held by a detached task.
ToolHandleRegistry::ToolHandleRegistry(const base::Clock& c)
    : event_sender(base::make_broadcast<ToolHandleEvent>(handle_event_capacity)), clock(&c) {}

std::shared_ptr<ToolHandleRegistry> new_tool_handle_registry(const base::Clock& clock) {
  return std::make_shared<ToolHandleRegistry>(clock);
}

// The caller must hold the handles lock, since this erases from the map in place.
void purge_finished_handles(ToolHandleRegistry::HandleMap& handles, const base::Clock& clock) {
  const auto now = clock.now();
  std::erase_if(handles, [&](const auto& entry) {
    const auto& completed = entry.second.completed_at;
    // A record without a completion time is still running and is kept however old it is.
    if (!completed) return false;
    const auto elapsed = now > *completed ? now - *completed : base::Clock::Duration::zero();
    return elapsed >= finished_handle_retention;
  });
}

void spawn_detached_invocation(const asio::any_io_executor& fallback,
                               std::shared_ptr<ToolHandleRegistry> registry,
                               std::string handle_id, asio::awaitable<void> invocation) {
  // The registry moves into the wrapper, so it lasts as long as the task whichever way it is
  // spawned below.
  auto task = run_holding(std::move(registry), std::move(invocation));
  if (base::AsyncRuntime* runtime = base::AsyncRuntime::current()) {
    runtime->spawn(std::move(task));
    return;
  }
  // The strand runs the task's steps one at a time even on an executor with several threads, so
  // the two waits that drain_tool_stream joins do not run at once. The id is used only to report
  // an exception.
  asio::co_spawn(asio::make_strand(fallback), std::move(task),
                 [id = std::move(handle_id)](std::exception_ptr error) {
                   report_escape(id, error);
                 });
}

// The registry, id, stream and token are taken by value because this coroutine outlives the call
// that starts it.
asio::awaitable<void> drain_tool_stream(std::shared_ptr<ToolHandleRegistry> registry,
                                        std::string handle_id, ToolChunkStream stream,
                                        base::CancellationToken cancel_token) {
  using namespace asio::experimental::awaitable_operators;
  const base::Clock& clock = *registry->clock;
  for (;;) {
    // Tested before waiting, so a cancellation made while the last chunk was handled wins over
    // chunks that are already queued.
    if (cancel_token.is_cancelled()) co_return;
    // Whichever comes first; the other wait is cancelled (a cancelled receive takes nothing).
    auto next = co_await (cancel_token.cancelled() || stream.recv());
    if (next.index() == 0) co_return;  // cancelled: the record belongs to the canceller
    std::optional<ToolChunk>& chunk = std::get<1>(next);

    // Locked only after a chunk has arrived, so a slow tool does not block users of other handles.
    auto handles = co_await registry->handles.lock();
    auto it = handles->find(handle_id);
    // The handle may have been cancelled, and even purged, between the receive and this lock. Its
    // chunk is then neither stored nor sent, which keeps the canceller's status intact.
    const bool live = it != handles->end() && it->second.status == ToolHandleStatus::running;

    if (!chunk) {
      // The producer went away without a terminal chunk.
      if (live) {
        HandleRecord& record = it->second;
        record.status = ToolHandleStatus::failed;
        record.error = "tool stream closed without a terminal chunk";
        mark_finished(record, clock);
      }
      co_return;
    }

    // Read now because the chunk is moved into the event below.
    const bool terminal = chunk->is_terminal();
    if (live) {
      HandleRecord& record = it->second;
      if (auto* done = std::get_if<ToolChunk::Final>(&chunk->item)) {
        record.status = ToolHandleStatus::completed;
        // Copied, not moved, because the whole chunk also goes into the history and the event.
        record.result = done->value;
        mark_finished(record, clock);
      } else if (auto* error = std::get_if<ToolChunk::Error>(&chunk->item)) {
        record.status = ToolHandleStatus::failed;
        record.error = error->message;
        mark_finished(record, clock);
      }
      // The history keeps the newest chunks and counts the others. If the limit were 3, five
      // chunks would leave the last three and add 2 to dropped.
      if (record.chunks.size() >= max_handle_history) {
        record.chunks.pop_front();
        ++record.dropped;
      }
      // The copy for the history must come before the move into the event. Both happen under the
      // lock, so events for a handle go out in the order of its history.
      record.chunks.push_back(*chunk);
      // Nobody subscribed is not an error.
      registry->event_sender.send(ToolHandleEvent{handle_id, std::move(*chunk)});
    }
    handles.unlock();
    if (terminal) co_return;
  }
}

asio::awaitable<std::string> start_detached_invocation(std::shared_ptr<ToolHandleRegistry> registry,
                                                       std::string tool, std::string action_id,
                                                       ToolChunkStream stream) {
  std::string handle_id = json::uuid_v4();
  base::CancellationToken token;
  {
    auto handles = co_await registry->handles.lock();
    // Finished records are cleared out as a new one is filed, so this needs no timer.
    purge_finished_handles(*handles, *registry->clock);
    HandleRecord record;
    record.tool = std::move(tool);
    record.action_id = std::move(action_id);
    // cancel_tool_handle cancels through this copy while the drain waits on the other, so copies
    // of a token must share one state.
    record.cancel_token = token;
    handles->insert_or_assign(handle_id, std::move(record));
  }
  auto executor = co_await asio::this_coro::executor;
  // Spawned after the record is filed and the lock released; a drain that found no record would
  // discard its chunks.
  spawn_detached_invocation(executor, registry, handle_id,
                            drain_tool_stream(registry, handle_id, std::move(stream), token));
  co_return handle_id;
}

asio::awaitable<std::optional<HandleRecord>> tool_handle_snapshot(ToolHandleRegistry& registry,
                                                                  std::string_view handle_id) {
  auto handles = co_await registry.handles.lock();
  auto it = handles->find(std::string(handle_id));
  if (it == handles->end()) co_return std::nullopt;
  // Copied under the lock, so the status, result and chunks in the snapshot belong together.
  co_return it->second;
}

// The answer tells whether the handle exists, not whether it was stopped: a finished one also
// gives true and keeps its status and result.
asio::awaitable<bool> cancel_tool_handle(ToolHandleRegistry& registry, std::string_view handle_id) {
  auto handles = co_await registry.handles.lock();
  auto it = handles->find(std::string(handle_id));
  if (it == handles->end()) co_return false;
  HandleRecord& record = it->second;
  // The lock is held until the status changes, so the drain cannot store another chunk or a result
  // in between.
  record.cancel_token.cancel();
  if (record.status == ToolHandleStatus::running) {
    record.status = ToolHandleStatus::cancelled;
    // A cancelled invocation has finished: its record becomes subject to the purge.
    mark_finished(record, *registry.clock);
  }
  co_return true;
}

}  // namespace kiv::engine
