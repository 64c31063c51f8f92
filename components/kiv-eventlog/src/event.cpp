#include "kiv/eventlog/event.hpp"

#include <array>
#include <exception>

#include "kiv/base/utf8.hpp"
#include "kiv/json/record.hpp"

namespace kiv::eventlog {

// Every kind, in ordinal order; the name of a kind is its identifier.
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

namespace {

#define KIV_EVENTLOG_NAME(k) std::string_view(#k),
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {KIV_EVENTLOG_KINDS(KIV_EVENTLOG_NAME)};
#undef KIV_EVENTLOG_NAME

#define KIV_EVENTLOG_CHECK(k) static_assert(kKindNames[static_cast<std::size_t>(EventKind::k)] == #k);
KIV_EVENTLOG_KINDS(KIV_EVENTLOG_CHECK)
#undef KIV_EVENTLOG_CHECK

}  // namespace

std::string_view event_kind_name(EventKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view();
}

std::optional<EventKind> event_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == name) return static_cast<EventKind>(i);
  return std::nullopt;
}

#define KIV_EVENTLOG_ENTRY(k) {EventKind::k, #k},
KIV_JSON_DEFINE_ENUM(EventKind, "EventKind", KIV_EVENTLOG_KINDS(KIV_EVENTLOG_ENTRY));
#undef KIV_EVENTLOG_ENTRY

KIV_JSON_DEFINE(Event, "Event",
                field("kind", &Event::kind),
                field("action_id", &Event::action_id).or_default().skip_if_none(),
                field("proposal_id", &Event::proposal_id).or_default().skip_if_none(),
                field("data", &Event::data).or_default(),
                field("timestamp", &Event::timestamp).default_fn(&kiv::json::now),
                field("prev_hash", &Event::prev_hash).or_default().skip_if_none(),
                field("hash", &Event::hash).or_default().skip_if_none());

// ---- Metering readings ---------------------------------------------------------

namespace {

const kiv::json::Value* data_value(const Event& event, std::string_view key) noexcept {
  const auto it = event.data.find(key);
  return it == event.data.end() ? nullptr : &it->second;
}

std::optional<double> number_reading(const Event& event, std::string_view key) noexcept {
  const kiv::json::Value* v = data_value(event, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get_f64();
}

std::optional<std::uint64_t> count_reading(const Event& event, std::string_view key) noexcept {
  const kiv::json::Value* v = data_value(event, key);
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->raw_u64();
}

}  // namespace

std::optional<double> duration_ms(const Event& event) noexcept { return number_reading(event, "duration_ms"); }
std::optional<double> cost_usd(const Event& event) noexcept { return number_reading(event, "cost_usd"); }
std::optional<std::uint64_t> tokens_in(const Event& event) noexcept { return count_reading(event, "tokens_in"); }
std::optional<std::uint64_t> tokens_out(const Event& event) noexcept { return count_reading(event, "tokens_out"); }

// ---- Event-log tails -------------------------------------------------------------

EventsRead read_events_jsonl(std::string_view text) {
  EventsRead out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR of a CRLF
    start = next;

    if (kiv::base::utf8::trim_white_space(line).empty()) continue;  // blank; ill-formed bytes are content
    try {
      out.events.push_back(kiv::json::read<Event>(line));
    } catch (const std::exception&) {
      ++out.parse_errors;
    }
  }
  return out;
}

}  // namespace kiv::eventlog
