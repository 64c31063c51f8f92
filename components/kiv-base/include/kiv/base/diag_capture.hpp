// CaptureCollector: a diagnostics collector that records every event and span in memory, for
// tests. Thread-safe; the query helpers return copies.
//
// ScopedCollector installs a collector for the lifetime of a scope and restores the previous
// one afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/diag.hpp"

namespace kiv::base::diag {

using CapturedField = OwnedField;

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;
  std::uint64_t span_id;
  EventMarks marks;

  // The field named `key`, or nullptr.
  const OwnedValue* field(std::string_view key) const;
  // The field as text (numbers and booleans rendered), or nullopt when absent.
  std::optional<std::string> field_text(std::string_view key) const;
};

struct CapturedSpan {
  std::uint64_t id;
  std::uint64_t parent_id;
  std::string target;
  std::string name;
  std::vector<CapturedField> fields;
  bool closed;

  const OwnedValue* field(std::string_view key) const;
  std::optional<std::string> field_text(std::string_view key) const;
};

class CaptureCollector final : public Collector {
 public:
  explicit CaptureCollector(Level min_level = Level::trace) : min_level_(min_level) {}

  bool enabled(Level level, std::string_view target) const noexcept override;
  Level level_floor() const noexcept override { return min_level_; }
  void on_event(const EventView& event) override;
  void on_span_open(const SpanView& span) override;
  // A recorded field replaces the span's field of that key, else follows its fields.
  void on_span_record(std::uint64_t id, std::span<const Field> fields) override;
  void on_span_close(std::uint64_t id) override;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  // Events of `target`.
  std::vector<CapturedEvent> events_of(std::string_view target) const;
  std::optional<CapturedEvent> find_event(std::string_view message) const;
  std::size_t count(Level level) const;

  std::vector<CapturedSpan> spans() const;
  std::optional<CapturedSpan> find_span(std::string_view name) const;
  std::optional<CapturedSpan> span(std::uint64_t id) const;
  // Names from the root span down to span `id` (empty when unknown).
  std::vector<std::string> span_path(std::uint64_t id) const;

  void clear();

 private:
  Level min_level_;
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
  std::vector<CapturedSpan> spans_;
};

// Installs a collector for the current scope; the previous one is restored on destruction.
class ScopedCollector {
 public:
  explicit ScopedCollector(std::shared_ptr<Collector> collector)
      : previous_(set_collector(std::move(collector))) {}
  ~ScopedCollector() { set_collector(std::move(previous_)); }
  ScopedCollector(const ScopedCollector&) = delete;
  ScopedCollector& operator=(const ScopedCollector&) = delete;

 private:
  std::shared_ptr<Collector> previous_;
};

}  // namespace kiv::base::diag
