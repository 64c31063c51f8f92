#pragma once
// The system's diagnostic events on their way to Python's logging, as plain C++.
//
// `LogBridge` is the diagnostics collector the module installs. An event is copied into a
// `LogRecord` and put on a bounded queue; one delivery thread of the module takes the records off
// and hands each to the logger of its target (kiv-ffi-python). Nothing here waits for the
// interpreter lock: an emitting thread takes only the bridge's own short locks, and a full queue
// drops the event and counts it.
//
// Bounds: the message and each text field of a record are cut at kLogTextBytes (at a character
// boundary, followed by " (first N of M bytes)"), and the records queued or being delivered hold
// at most `Limits::bytes` between them as well as at most `Limits::records` queued; an event that
// would pass either bound is dropped and counted.
//
// The loggers' levels live in Python and change at any time; the bridge keeps what it was last
// told of them (`set_levels`, `set_target_level`): for each target met so far, the lowest level
// its logger wants, and a floor, the lowest level any logger of the module wants. An event below
// the floor costs its emitter one comparison (the diagnostics floor, diag.hpp); one at or above it
// whose target's level is known is dropped or queued by that level; one of a target not met yet,
// and every event while the levels are unknown (before the first `set_levels`, or after
// `forget_levels`), is queued, and the delivery side decides with the logger at hand.
//
// Drops are counted by level and said once per flood: `finish_batch` answers one warning
// "log events dropped" (target kiv_runtime, its count) once no event has been dropped for
// `Limits::quiet`, or at once when the program is ending (`catch_up`), counting only the drops
// at or above the floor then known (an event a logger would not have shown is not a loss). The
// bridge keeps no spans (`wants_spans` is false: a span stays inert, its events go out as plain
// events).
//
// Delivery: a delivery side is asked for (`set_starter`'s function, called once) when the first
// event is queued, unless one was started before (`delivery_started`); a process that makes no
// event need run none.
//
// End: `catch_up` is the program's end (drops said at once) and waits until what is queued is
// delivered; `close` ends the delivery at once, and from then on events are dropped
// without a word.
//
// fork(): the child's bridge holds none of the parent's records or counts, has a new
// `generation` (a delivery side of the parent's still running in the child, a handler that
// forked, sees it changed and stops), and asks for a delivery side of its own at its first event
// (kiv-base's fork owner calls `on_fork` through diag's member). A child forked from a thread other than the
// program's first one (whose end is the interpreter's exit, with its exit hooks) ends when its
// last thread does, with no exit hook: the end of the thread that forked it wakes the delivery
// side, and `forker_ended` answers true from then on.
//
// Thread safety: every member may be called from any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv/base/diag.hpp"
#include "kiv/base/fork.hpp"

namespace kiv::ffi_common {

// The logger of every event of the module, and the parent of all the others.
inline constexpr std::string_view kRootLoggerName = "kiv_runtime";
// The target of the module's own events, and of the drop warning.
inline constexpr std::string_view kModuleTarget = "kiv_runtime";
inline constexpr std::string_view kEventsDropped = "log events dropped: they came faster than logging took them";
// How many records the queue holds, and how many bytes the records queued or being delivered
// hold between them.
inline constexpr std::size_t kLogQueueCapacity = 1024;
inline constexpr std::size_t kLogQueueBytes = 8u << 20;
// How much of a record's message and of each of its text fields is kept.
inline constexpr std::size_t kLogTextBytes = 8192;
// How long no event must be dropped for a flood to be over.
inline constexpr std::chrono::milliseconds kLogDropQuiet{1000};

// The name of the logger of `target`: "kiv_runtime", then the target's parts, "." between. A
// target's parts are its "::"-separated names; a leading "kiv_<component>" part gives
// "<component>", a leading "kiv" part and the module's own "kiv_runtime" give nothing, and a part
// with dots keeps them (a dotted target is a logger path already). Empty parts are left out.
//   kiv_registry::supervisor -> kiv_runtime.registry.supervisor
//   kiv_engine::executor     -> kiv_runtime.engine.executor
//   kiv_inference            -> kiv_runtime.inference
//   kiv_runtime              -> kiv_runtime
//   kiv::zembrix_input       -> kiv_runtime.zembrix_input
//   memgine.compaction       -> kiv_runtime.memgine.compaction
std::string logger_name(std::string_view target);

// Python's number of a level: trace 5 (below DEBUG: Python has no trace level), debug 10,
// info 20, warn 30 (WARNING), error 40.
int python_level(base::diag::Level level) noexcept;

// One event as the delivery side hands it on.
struct LogRecord {
  base::diag::Level level = base::diag::Level::info;
  std::string target;
  std::string message;
  std::vector<base::diag::OwnedField> fields;
  std::chrono::system_clock::time_point at;  // when it was emitted
  std::size_t bytes = 0;                      // what it holds, counted against the queue's bytes
  base::diag::EventMarks marks;               // the event's (its message on standard error already)

  // The message with its fields after it, each " key=value". A value that is empty or holds a
  // blank, a quote, a backslash, "=", or a character that a reader takes as a control or a line
  // break (C0 controls, DEL, the C1 controls U+0080..U+009F among them NEL, U+2028, U+2029) is
  // written in double quotes with backslash escapes as utf8::debug_quoted writes them (\" \\ \n
  // \r \t, \u{..} for the others); a message holding such a character has them escaped the same
  // way, without quotes. So a record's text is one line for every reader. Numbers are written as
  // diag::value_text writes them, booleans as true and false.
  std::string text() const;
};

class LogBridge final : public base::diag::Collector, public std::enable_shared_from_this<LogBridge> {
 public:
  struct Limits {
    std::size_t records = kLogQueueCapacity;
    std::size_t bytes = kLogQueueBytes;
    std::chrono::milliseconds quiet = kLogDropQuiet;
  };
  LogBridge() : LogBridge(Limits{}) {}
  explicit LogBridge(Limits limits);

  // ---- the collector (emitting threads) ----
  bool enabled(base::diag::Level level, std::string_view target) const noexcept override;
  base::diag::Level level_floor() const noexcept override;
  bool wants_spans() const noexcept override { return false; }
  void on_event(const base::diag::EventView& event) override;
  void on_span_open(const base::diag::SpanView&) override {}
  void on_span_close(std::uint64_t) override {}
  void on_fork(Fork stage) noexcept override;

  // ---- the levels ----
  // The lowest level a logger wants; nullopt when it wants none.
  using Threshold = std::optional<base::diag::Level>;
  // Replaces what is known of the levels: `floor` covers every logger of the module, `targets`
  // the targets met so far. Then refreshes the diagnostics floor when the bridge is installed.
  void set_levels(Threshold floor, std::vector<std::pair<std::string, Threshold>> targets);
  // Adds or replaces the level of one target (one met for the first time).
  void set_target_level(std::string target, Threshold threshold);
  // The levels are unknown again: every event is queued until the next set_levels.
  void forget_levels();
  // Whether the level of `target` is known.
  bool knows(std::string_view target) const;
  // The targets whose levels are known.
  std::vector<std::string> known_targets() const;

  // ---- the delivery's life ----
  // Called on the thread that queues the first event of the process (and of each child made by
  // fork()), with no lock of the bridge held: it starts a delivery side without waiting for one.
  // Set before the bridge is installed.
  void set_starter(std::function<void()> start);
  // A delivery side was started before the process's first event: that event asks for none.
  void delivery_started();
  // Whether this process has asked for a delivery side (its first event is queued), or started one.
  bool delivery_asked() const;
  // This process among those fork() made of it (kiv-base's fork generation): changes in the child
  // at each fork.
  std::uint64_t generation() const noexcept { return base::fork_generation(); }
  // In a child forked from a thread other than the program's first one: whether that thread has
  // ended (see above).
  bool forker_ended() const;

  // ---- the delivery side (one thread) ----
  // Waits until records are queued, or a drop warning is due, or the thread that forked this
  // child ends, or `until` passes; answers the queued records, oldest first (empty when none
  // are). Answers nullopt once closed. Every batch answered is followed by finish_batch once its
  // records are delivered (or dropped).
  std::optional<std::vector<LogRecord>> wait_batch(
      std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
  // Ends the delivery of the batch taken. Answers the drop warning when it is due (see above);
  // the delivery side delivers it and calls finish_batch again, until it answers nothing.
  std::optional<LogRecord> finish_batch();
  // Waits, for at most `limit`, until the queue is empty, no batch is being delivered and no drop
  // waits to be said. Answers whether that came.
  bool wait_idle(std::chrono::nanoseconds limit);
  // The program is ending: from now on drops are said at once; then wait_idle(limit).
  bool catch_up(std::chrono::nanoseconds limit);
  // Ends the delivery for good: what is queued is dropped, wait_batch answers nullopt.
  void close();
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::uint8_t floor_code() const noexcept;
  bool drops_locked() const;
  bool report_due_locked(std::chrono::steady_clock::time_point now) const;
  bool idle_locked() const;

  const Limits limits_;

  mutable std::mutex levels_mutex_;
  bool known_ = false;
  Threshold floor_ = base::diag::Level::trace;
  std::unordered_map<std::string, Threshold, Hash, std::equal_to<>> targets_;

  // Taken after levels_mutex_ where both are (fork handlers).
  mutable std::mutex queue_mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<LogRecord> queue_;
  std::size_t bytes_ = 0;           // of the records queued and of the batch being delivered
  std::size_t batch_bytes_ = 0;     // of the batch being delivered
  bool delivering_ = false;
  bool ending_ = false;             // catch_up was called: the program is ending
  std::atomic<bool> closed_{false};  // written under the lock, read also without it
  std::array<std::uint64_t, 5> dropped_{};  // not said yet, by level
  std::chrono::steady_clock::time_point last_drop_{};
  std::function<void()> starter_;
  bool asked_ = false;              // the starter was called in this process
  // fork(): whether the program's first thread is this process's (false in a child forked from
  // another thread, and in its children), whether the thread forking now is it, and whether the
  // thread that forked this child has ended.
  bool first_thread_here_ = true;
  bool forking_from_first_ = false;
  bool forker_ended_ = false;
  bool forker_woke_ = false;        // its end not yet answered by wait_batch

  friend struct ForkerWatch;
  void forking_thread_ended(std::uint64_t generation) noexcept;
};

}  // namespace kiv::ffi_common
