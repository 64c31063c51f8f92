// kiv::eventlog::EventLog — the in-memory record of what one engine (or one multi-agent run)
// did: its events in append order, optionally hash-chained, optionally journaled to a file by
// a writer thread, optionally bounded by a retention policy, with a running total of metered
// cost and a list of trace spans (`TrackedEntry`).
//
// A new log has chaining off, no retention and no journal; its owner turns those on with
// `set_hash_chaining`, `set_retention` and `attach_journal`.
//
// Appends stamp the event with the clock's wall time, chain it when chaining is on (prev_hash
// is the previous chained event's hash, the empty text for the first), hand its JSON line to
// the journal writer without waiting for the file, add its cost_usd to the metered total, and
// apply retention (the oldest events go; the chain head stays). When retention has left at
// least 1024 stale journal lines making up at least a quarter of the journal, the journal is
// rewritten from the events in memory (compaction).
//
// Thread safety: every operation takes the log's own mutex for its whole duration, so a log may
// be shared by many threads and tasks; chain order is append order. The read operations return
// copies. Nothing here reports errors: journal failures are logged as warnings under the target
// "kiv_eventlog". Destroying the log stops its journal writer after the queued lines are written.
// The clock must outlive the log.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/base/clock.hpp"
#include "kiv/base/hash.hpp"
#include "kiv/eventlog/event.hpp"
#include "kiv/eventlog/journal.hpp"

namespace kiv::eventlog {

struct RetentionPolicy {
  // When present, the log keeps at most this many events.
  std::optional<std::uint64_t> max_events;
  // Held with the policy; appends do not apply it.
  std::optional<std::uint64_t> max_age_secs;

  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

// The figures of one metered step; each present one is put into the event's data under its name.
struct Metering {
  std::optional<double> duration_ms;
  std::optional<std::uint64_t> tokens_in;
  std::optional<std::uint64_t> tokens_out;
  std::optional<double> cost_usd;
};

enum class SpanStatus : std::uint8_t { ok = 0, error = 1, unset = 2 };

// One timed span of a trace.
struct TrackedEntry {
  std::string trace_id;
  std::string span_id;  // random UUID version 4, lowercase hyphenated
  std::string name;
  std::optional<std::string> parent_span_id;
  EventData attributes;
  Timestamp started_at{};
  std::optional<Timestamp> finished_at;
  SpanStatus status = SpanStatus::unset;
};

namespace detail {
// Addresses inside one event's storage (see EventLog::storage_hints_), null after the last; they
// are only handed to the cache prefetch, never read through.
struct StorageHints {
  std::array<const void*, 8> at{};
};
}  // namespace detail

class EventLog {
 public:
  explicit EventLog(const kiv::base::Clock& clock = kiv::base::real_clock());
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // ---- Owner configuration ----
  void set_hash_chaining(bool on);
  bool hash_chaining() const;
  void set_retention(std::optional<RetentionPolicy> policy);
  std::optional<RetentionPolicy> retention() const;
  // Gives the log a journal file and starts its writer (stopping a previous one first).
  // `journal_lines` is the number of lines the file already holds that count towards
  // compaction; lines already in the file stay until the next compaction.
  void attach_journal(std::filesystem::path path, std::uint64_t journal_lines = 0);
  // The same with a writer made by the caller (for instance an empty one).
  void attach_journal(std::filesystem::path path, JournalWriter writer, std::uint64_t journal_lines);

  // ---- Appends ----
  // The ids are copied into the event (into the storage of an event retention dropped, when
  // there is one); the caller's texts need only last for the call.
  void append_event(EventKind kind, std::optional<std::string_view> action_id,
                    std::optional<std::string_view> proposal_id, EventData data);
  // Puts the present figures into data (replacing values already there; a non-finite float
  // becomes null), then appends.
  void append_metered_event(EventKind kind, std::optional<std::string_view> action_id,
                            std::optional<std::string_view> proposal_id, EventData data, const Metering& metering);

  // ---- Trace spans ----
  // Records a new span started now, with status unset; returns its span id.
  std::string start_tracked_entry(std::string_view name, std::string_view trace_id,
                                  std::optional<std::string_view> parent_span_id, EventData attributes);
  // Sets the end time and status of the first span with this id; an unknown id changes nothing.
  void finish_tracked_entry(std::string_view span_id, SpanStatus status);
  // The same two for an owner that finishes the span it started: the start returns the span's
  // position in `spans()` (spans are never removed), and the finish takes that position (a position
  // past the last changes nothing). Spares the owner the id's copy and its lookup.
  std::size_t start_tracked_entry_at(std::string_view name, std::string_view trace_id,
                                     std::optional<std::string_view> parent_span_id, EventData attributes);
  void finish_tracked_entry_at(std::size_t position, SpanStatus status);

  // Rewrites the journal from the events in memory through its temporary sibling and restarts
  // the writer. Returns whether the file was rewritten; false without a journal.
  bool compact_journal();

  // ---- Reads ----
  std::vector<Event> events() const;
  std::size_t event_count() const;
  std::vector<TrackedEntry> spans() const;
  std::optional<std::string> chain_head() const;
  std::uint64_t evicted_count() const;
  double metered_cost_usd() const;
  std::uint64_t journal_lines() const;
  std::optional<std::filesystem::path> journal_path() const;

 private:
  // Keeps a started span (its start time set now) and returns its position.
  std::size_t store_span_locked(TrackedEntry entry);
  // `metering`, when given, is put into data first.
  void append_locked(EventKind kind, std::optional<std::string_view> action_id,
                     std::optional<std::string_view> proposal_id, EventData data, const Metering* metering);
  bool compact_journal_locked();
  Timestamp now() const;

  const kiv::base::Clock* clock_;
  mutable std::mutex mu_;
  std::deque<Event> events_;
  // The event retention dropped last, whose storage the next append reuses.
  Event spare_;
  // While retention bounds the log: for its newest events (all of them, once it has been on since
  // they were appended), where their storage lies, so that the ones dropped next are fetched into
  // the caches ahead of their turn.
  std::deque<detail::StorageHints> storage_hints_;
  std::deque<TrackedEntry> spans_;  // a deque: growing it never moves the entries
  // Span id -> first entry with it: an open-addressed table of the ids' hashes and the entries'
  // positions (plus one; 0 marks a free slot), at most half full, so that starting a span costs
  // no allocation of its own.
  struct SpanSlot {
    std::size_t hash = 0;
    std::size_t position_plus_one = 0;
  };
  std::vector<SpanSlot> span_slots_;
  void index_span_locked(std::size_t position);
  std::optional<std::size_t> find_span_locked(std::string_view span_id) const;
  // The chain's head: the hash text of the last chained event, written once per append.
  bool has_chain_head_ = false;
  std::array<char, 64> chain_head_hex_{};
  // Reused by every chained append: the hasher (made on first use) and the hashed text.
  std::optional<kiv::base::Sha256> chain_hasher_;
  std::string chain_text_;
  bool hash_chaining_ = false;
  std::optional<RetentionPolicy> retention_;
  std::optional<std::filesystem::path> journal_path_;
  std::optional<JournalWriter> journal_writer_;
  std::uint64_t journal_lines_ = 0;
  std::uint64_t evicted_count_ = 0;
  double metered_cost_usd_ = 0.0;
};

}  // namespace kiv::eventlog
