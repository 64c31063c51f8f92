// kiv::eventlog events — the record of one step of the system's work.
//
// `EventKind` is the closed list of the 46 event kinds, each with one snake_case name; JSON
// writes a kind by its name and reads it back only from that exact name (or from an object
// with that one member and a null value).
//
// `Event` is a plain value that owns its texts and its data map; copies are deep. Its JSON text
// (kiv::json::write / read, codec declared below) is the journal line format and the input of
// the tail analyses: compact, members in the order kind, action_id, proposal_id, data,
// timestamp, prev_hash, hash, with absent optional members left out and the timestamp in UTC
// ending in "Z". The data map's own members come out in byte order of their keys here; readers
// must not rely on any order of the top level of data.
//
// `read_event` reads one event from a whole text; `read_events_jsonl`, the one reader of
// JSON-lines tails (every tail analysis goes through it), turns JSON-lines text into events,
// counting the lines it cannot read.
// The metering readers (`duration_ms`, `tokens_in`, `tokens_out`, `cost_usd`) give the figures
// an event's data holds under those keys, absent when the value has the wrong type.
//
// Everything here is pure; distinct values may be used from different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"

namespace kiv::eventlog {

using Timestamp = kiv::json::Timestamp;

// The details of an event: a map from text to any JSON value.
using EventData = kiv::json::Object;

// The one list of event kinds, in ordinal order; the name of a kind is its identifier.
#define KIV_EVENTLOG_KINDS(X)                                                                            \
  X(proposal_received)                                                                                   \
  X(action_validated)                                                                                    \
  X(action_rejected)                                                                                     \
  X(action_executing)                                                                                    \
  X(action_succeeded)                                                                                    \
  X(action_failed)                                                                                       \
  X(action_skipped)                                                                                      \
  X(action_retrying)                                                                                     \
  X(action_deduplicated)                                                                                 \
  X(policy_violation)                                                                                    \
  X(state_changed)                                                                                       \
  X(state_snapshot)                                                                                      \
  X(state_rollback)                                                                                      \
  X(skill_distilled)                                                                                     \
  X(skill_evolved)                                                                                       \
  X(skill_deprecated)                                                                                    \
  X(evolution_triggered)                                                                                 \
  X(candidate_promoted)                                                                                  \
  X(candidate_rejected)                                                                                  \
  X(consolidated)                                                                                        \
  X(proactive_memory_maintained)                                                                         \
  X(proactive_memory_intervention)                                                                       \
  X(replan_attempted)                                                                                    \
  X(replan_proposal_received)                                                                            \
  X(replan_rejected)                                                                                     \
  X(replan_exhausted)                                                                                    \
  X(voice_fast_turn_started)                                                                             \
  X(voice_fast_turn_ended)                                                                               \
  X(voice_sidecar_resolved)                                                                              \
  X(voice_sidecar_failed)                                                                                \
  X(voice_sidecar_timed_out)                                                                             \
  X(voice_turn_cancelled)                                                                                \
  X(voice_bridge_played)                                                                                 \
  X(gate_accepted)                                                                                       \
  X(gate_rejected)                                                                                       \
  X(session_scope)                                                                                       \
  X(permission_decision)                                                                                 \
  X(approval_recorded)                                                                                   \
  X(branch_decision)                                                                                     \
  X(alternative_rejected)                                                                                \
  X(inference_metered)                                                                                   \
  X(transaction_conflict)                                                                                \
  X(admission_gate_decision)                                                                             \
  X(tool_receipt_hallucination)                                                                          \
  X(goal_evaluated)                                                                                      \
  X(turn_completed)

#define KIV_EVENTLOG_ENUMERATOR(k) k,
enum class EventKind : std::uint8_t { KIV_EVENTLOG_KINDS(KIV_EVENTLOG_ENUMERATOR) };
#undef KIV_EVENTLOG_ENUMERATOR

#define KIV_EVENTLOG_COUNT(k) +1
inline constexpr std::size_t kEventKindCount = 0 KIV_EVENTLOG_KINDS(KIV_EVENTLOG_COUNT);
#undef KIV_EVENTLOG_COUNT
static_assert(kEventKindCount == 46);

// The kind's name, e.g. "action_succeeded".
std::string_view event_kind_name(EventKind kind) noexcept;
// The kind whose name equals `name` exactly, or none.
std::optional<EventKind> event_kind_from_name(std::string_view name) noexcept;

struct Event {
  EventKind kind = EventKind::proposal_received;
  std::optional<std::string> action_id;
  std::optional<std::string> proposal_id;
  EventData data;
  Timestamp timestamp{};
  // The chain hash of the previous chained event; empty for the first chained event of a log.
  std::optional<std::string> prev_hash;
  // This event's chain hash: 64 lowercase hexadecimal digits.
  std::optional<std::string> hash;

  friend bool operator==(const Event&, const Event&) = default;
};

KIV_JSON_DECLARE(EventKind);
KIV_JSON_DECLARE(Event);

// ---- Metering readings -------------------------------------------------------
//
// duration_ms / cost_usd: the value under the key when it is a JSON number of any class,
// as a float. tokens_in / tokens_out: the value when it is a non-negative JSON integer
// (never a float, not even 12.0). Absent otherwise.
std::optional<double> duration_ms(const Event& event) noexcept;
std::optional<double> cost_usd(const Event& event) noexcept;
std::optional<std::uint64_t> tokens_in(const Event& event) noexcept;
std::optional<std::uint64_t> tokens_out(const Event& event) noexcept;

// ---- Event-log tails -----------------------------------------------------------

// One event from `text`, which holds exactly one JSON value (JSON white space around it is
// allowed). Object form: only "kind" is required; absent members take none, an empty data map or
// the current time (read separately for each event); "data" must be an object. Array form: the
// seven fields in order, all but the first omittable at the end ("struct Event with 7
// elements"). Throws kiv::json::Error with the reader's message and its position.
Event read_event(std::string_view text);

struct EventsRead {
  std::vector<Event> events;       // the lines that read, in line order
  std::uint64_t parse_errors = 0;  // non-blank lines that did not read as an event
};

// Splits `text` at line feeds (a carriage return before a line feed is dropped), skips lines
// that are blank after trimming Unicode white space, and reads every other line unchanged as
// one event in JSON text. Never fails.
EventsRead read_events_jsonl(std::string_view text);

}  // namespace kiv::eventlog
