/*
 * Maps event kinds to their names and back, ties Event to its JSON form, reads metering values out
 * of an event's data, and parses logs that hold one JSON event per line. The name table and the
 * JSON enum entries both expand from KIV_EVENTLOG_KINDS, so their spellings cannot drift apart. A
 * line that fails to parse is counted and the reading goes on with the next one.
 */
#include "kiv/eventlog/event.hpp"

#include <array>
#include <exception>

#include "kiv/base/utf8.hpp"
#include "kiv/json/record.hpp"

namespace kiv::eventlog {


namespace {

#define KIV_EVENTLOG_NAME(k) std::string_view(#k),
// Both lookups below cast between index and EventKind, so a name's position must equal its
// enumerator's value.
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {KIV_EVENTLOG_KINDS(KIV_EVENTLOG_NAME)};
#undef KIV_EVENTLOG_NAME


}  // namespace

std::string_view event_kind_name(EventKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A kind cast from a number beyond the table gives an empty view instead of a read past the end.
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
  // A missing key and a value of another type give the same empty result.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get_f64();
}

std::optional<std::uint64_t> count_reading(const Event& event, std::string_view key) noexcept {
  const kiv::json::Value* v = data_value(event, key);
  // Stricter than number_reading: a count stored as -1 or 1.5 is no reading, rather than being
  // converted.
  if (v == nullptr || !v->is_unsigned()) return std::nullopt;
  return v->raw_u64();
}

}  // namespace

std::optional<double> duration_ms(const Event& event) noexcept { return number_reading(event, "duration_ms"); }
std::optional<double> cost_usd(const Event& event) noexcept { return number_reading(event, "cost_usd"); }
std::optional<std::uint64_t> tokens_in(const Event& event) noexcept { return count_reading(event, "tokens_in"); }
std::optional<std::uint64_t> tokens_out(const Event& event) noexcept { return count_reading(event, "tokens_out"); }

// ---- Event-log tails -------------------------------------------------------------

Event read_event(std::string_view text) { return kiv::json::read<Event>(text); }

EventsRead read_events_jsonl(std::string_view text) {
  EventsRead out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Must be computed before `end` is overwritten, as npos is what marks a last line without a
    // newline. For "a\nb" the first pass has end 1 and next 2, the second has both at 3, which
    // ends the loop.
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // `end` is below the size only when a newline was found, so a CR at the very end of the text
    // stays.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);  // CR of a CRLF
    start = next;

    if (kiv::base::utf8::trim_white_space(line).empty()) continue;  // blank; ill-formed bytes are content
    try {
      out.events.push_back(read_event(line));
    } catch (const std::exception&) {
      ++out.parse_errors;
    }
  }
  return out;
}

}  // namespace kiv::eventlog
