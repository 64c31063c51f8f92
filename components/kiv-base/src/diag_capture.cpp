/*
 * Keeps reported events and spans in memory so that they can be looked up afterwards by message,
 * target, level, name or id. The reporting methods turn borrowed views into owned values and store
 * them under one mutex; the queries take the same mutex and return copies, which later reports or
 * clear() do not change. A span is stored when it opens, and its later fields and its close are
 * matched to it by id.
 */
#include "kiv/base/diag_capture.hpp"

#include <algorithm>

namespace kiv::base::diag {
namespace {

// The first match wins when a key occurs twice. The pointer leads into `fields`, so it lasts only
// as long as that vector is neither changed nor destroyed.
const OwnedValue* find_field(const std::vector<CapturedField>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// An absent field gives nullopt, which keeps it apart from a field whose text is empty.
std::optional<std::string> render(const OwnedValue* value) {
  if (value == nullptr) return std::nullopt;
  return value_text(*value);
}

}  // namespace

const OwnedValue* CapturedEvent::field(std::string_view key) const {
  return find_field(fields, key);
}
std::optional<std::string> CapturedEvent::field_text(std::string_view key) const {
  return render(field(key));
}
const OwnedValue* CapturedSpan::field(std::string_view key) const {
  return find_field(fields, key);
}
std::optional<std::string> CapturedSpan::field_text(std::string_view key) const {
  return render(field(key));
}

// The level is checked only here: on_event stores whatever it is given, relying on the emitting
// code to ask first. Spans are not filtered by level.
bool CaptureCollector::enabled(Level level, std::string_view) const noexcept {
  return level >= min_level_;
}

void CaptureCollector::on_event(const EventView& event) {
  // The view's strings and fields are borrowed from the emitter, so they are copied, and before
  // locking, to keep the mutex held briefly.
  CapturedEvent e{event.level, std::string(event.target), std::string(event.message),
                  owned_fields(event.fields), event.span_id, event.marks};
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

void CaptureCollector::on_span_open(const SpanView& span) {
  CapturedSpan s{span.id,          span.parent_id,          std::string(span.target),
                 std::string(span.name), owned_fields(span.fields), false};
  std::lock_guard lock(mu_);
  spans_.push_back(std::move(s));
}

void CaptureCollector::on_span_record(std::uint64_t id, std::span<const Field> fields) {
  std::vector<CapturedField> recorded = owned_fields(fields);
  std::lock_guard lock(mu_);
  for (auto& s : spans_) {
    if (s.id != id) continue;
    for (CapturedField& field : recorded) {
      // A known key keeps its place and takes the new value, an unknown one is appended: a=1
      // recorded with a=2, b=3 becomes a=2, b=3.
      auto same = std::find_if(s.fields.begin(), s.fields.end(), [&](const auto& f) { return f.key == field.key; });
      if (same != s.fields.end()) {
        same->value = std::move(field.value);
      } else {
        s.fields.push_back(std::move(field));
      }
    }
    return;
  }
}

void CaptureCollector::on_span_close(std::uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto& s : spans_) {
    if (s.id == id) {
      // The span stays in the list, so closed spans can still be queried.
      s.closed = true;
      return;
    }
  }
}

std::vector<CapturedEvent> CaptureCollector::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<CapturedEvent> CaptureCollector::events_with_message(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::vector<CapturedEvent> CaptureCollector::events_of(std::string_view target) const {
  std::lock_guard lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

std::optional<CapturedEvent> CaptureCollector::find_event(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (const auto& e : events_) {
    // The earliest event with this message; events_with_message returns them all.
    if (e.message == message) return e;
  }
  return std::nullopt;
}

std::size_t CaptureCollector::count(Level level) const {
  std::lock_guard lock(mu_);
  // Counts exactly this level, not the more severe ones above it.
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.level == level; }));
}

std::vector<CapturedSpan> CaptureCollector::spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

std::optional<CapturedSpan> CaptureCollector::find_span(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& s : spans_) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::optional<CapturedSpan> CaptureCollector::span(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& s : spans_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Names from the outermost span down to `id`. With span 1 "run" and its child 2 "step",
// span_path(2) collects step, run and reverses them to run, step. Parent id 0 ends the walk.
std::vector<std::string> CaptureCollector::span_path(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> path;
  // Parents always open before their children, so the walk ends; the bound guards against a
  // span id that was never reported.
  for (std::size_t guard = 0; id != 0 && guard <= spans_.size(); ++guard) {
    auto it = std::find_if(spans_.begin(), spans_.end(), [&](const auto& s) { return s.id == id; });
    // An id not in the list ends the walk early, leaving the part of the path found so far, or an
    // empty one.
    if (it == spans_.end()) break;
    path.push_back(it->name);
    id = it->parent_id;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Spans still open are forgotten too: their later records and closes find no match and are
// dropped.
void CaptureCollector::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  spans_.clear();
}

}  // namespace kiv::base::diag
