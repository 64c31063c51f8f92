// Detached tool invocations: the registry of their handles and the task that drains each
// invocation's chunk stream.
//
// A "streaming" or "long_running" tool call does not wait for its tool: it starts the
// invocation, registers a `HandleRecord` under a fresh handle id and answers at once with
// {"tool_handle": id, "status": "running"}. A drain task, spawned on the async runtime and awaited
// by nobody, then moves every chunk of the stream into the record's bounded history (the last
// 1024 chunks; `dropped` counts the ones removed from the front) and offers it to live
// subscribers on the registry's broadcast channel (room for 256 undelivered events; a subscriber
// sees only events sent after it subscribed). A `Final` chunk completes the record, an `Error`
// chunk or a stream that closes without a terminal chunk fails it, and `cancel_tool_handle`
// cancels it; once a record has left running nothing changes it any more and further chunks are
// dropped.
//
// Finished records are kept until a detached start at least 900 seconds after they finished
// purges them; running records are never purged.
//
// Ownership: the registry is shared (std::shared_ptr) by the runtime and every drain task, so it
// lives as long as any of them. Thread safety: the record map is only touched under the
// `handles` async mutex, held by a drain task from the look-up through the broadcast send (a
// reader that locks the map sees each chunk together with the status change it caused) and never
// while waiting for the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kiv/base/cancellation.hpp"
#include "kiv/base/channel.hpp"
#include "kiv/base/clock.hpp"
#include "kiv/base/locked.hpp"
#include "kiv/engine/tool_executor.hpp"
#include "kiv/json/timestamp.hpp"

namespace kiv::engine {

enum class ToolHandleStatus { running, completed, failed, cancelled };

// "running", "completed", "failed", "cancelled".
std::string_view tool_handle_status_name(ToolHandleStatus status) noexcept;

// The most chunks a record's history keeps.
inline constexpr std::size_t max_handle_history = 1024;
// Room of the broadcast channel, in undelivered events.
inline constexpr std::size_t handle_event_capacity = 256;
// How long a finished record is kept at least.
inline constexpr base::Clock::Duration finished_handle_retention = std::chrono::seconds(900);

// The record of one detached invocation.
struct HandleRecord {
  std::string tool;
  std::string action_id;
  // Cancels the invocation's drain task (the task holds a copy).
  base::CancellationToken cancel_token;
  ToolHandleStatus status = ToolHandleStatus::running;
  // The last chunks, oldest first, at most `max_handle_history`.
  std::deque<ToolChunk> chunks;
  // Chunks removed from the front of `chunks`.
  std::uint64_t dropped = 0;
  // The result of a `Final` chunk that carried one.
  std::optional<json::Value> result;
  // The error of a failed invocation.
  std::optional<std::string> error;
  // When the invocation left running: wall-clock time for readers ...
  std::optional<json::Timestamp> finished_at;
  // ... and monotonic time for the purge.
  std::optional<base::Clock::Instant> completed_at;
};

// One broadcast event: a chunk of the invocation `handle_id`.
struct ToolHandleEvent {
  std::string handle_id;
  ToolChunk chunk;
  bool operator==(const ToolHandleEvent&) const = default;
};

struct ToolHandleRegistry {
  using HandleMap = std::unordered_map<std::string, HandleRecord>;

  explicit ToolHandleRegistry(const base::Clock& clock);

  // Subscribe through `event_sender.subscribe()`.
  base::BroadcastSender<ToolHandleEvent> event_sender;
  base::Locked<HandleMap> handles;
  const base::Clock* clock;
};

// A new registry with an empty map; `clock` must outlive it.
std::shared_ptr<ToolHandleRegistry> new_tool_handle_registry(const base::Clock& clock);

// Removes every record that finished `finished_handle_retention` or more ago on `clock`.
// Call with the `handles` lock held.
void purge_finished_handles(ToolHandleRegistry::HandleMap& handles, const base::Clock& clock);

// Submits `invocation` as a new task and forgets it: nobody awaits or cancels it. The task runs on
// the async runtime of the calling worker thread (base::AsyncRuntime::current()), or, when the
// caller is not on one, on a new strand of `fallback`. The task holds `registry`, so the registry
// lives as long as it.
void spawn_detached_invocation(const boost::asio::any_io_executor& fallback,
                               std::shared_ptr<ToolHandleRegistry> registry,
                               std::string handle_id, boost::asio::awaitable<void> invocation);

// The drain task of one invocation (see the header comment). Ends on a terminal chunk, when the
// stream closes, or at once when `cancel_token` is cancelled (leaving the record to the
// canceller).
boost::asio::awaitable<void> drain_tool_stream(std::shared_ptr<ToolHandleRegistry> registry,
                                               std::string handle_id, ToolChunkStream stream,
                                               base::CancellationToken cancel_token);

// Registers a started invocation and spawns its drain task (on the caller's async runtime, see
// `spawn_detached_invocation`): locks the map, purges finished records, inserts a running record
// for `tool` / `action_id` under a new handle id (a random UUID version 4 text) with a new
// cancellation token, unlocks and spawns `drain_tool_stream`. Returns the handle id without
// waiting for the tool.
boost::asio::awaitable<std::string> start_detached_invocation(
    std::shared_ptr<ToolHandleRegistry> registry, std::string tool, std::string action_id,
    ToolChunkStream stream);

// A copy of the record under `handle_id` (its history replays the chunks kept so far), or
// nullopt.
boost::asio::awaitable<std::optional<HandleRecord>> tool_handle_snapshot(
    ToolHandleRegistry& registry, std::string_view handle_id);

// Cancels the invocation under `handle_id`: cancels its token and, unless it already completed
// or failed, marks it cancelled and finished now. Returns false when there is no such record.
boost::asio::awaitable<bool> cancel_tool_handle(ToolHandleRegistry& registry,
                                                std::string_view handle_id);

}  // namespace kiv::engine
