#include "kiv/base/diag.hpp"

#include <atomic>
#include <utility>

#include "kiv/base/no_destroy.hpp"

namespace kiv::base::diag {
namespace {

// The flag is the cheap "is anything installed" check; the pointer itself is only loaded when
// the flag is set.
std::atomic<bool> g_installed{false};
// Never destroyed: threads still logging while the process exits load it.
std::atomic<std::shared_ptr<Collector>>& installed_collector() {
  static NoDestroy<std::atomic<std::shared_ptr<Collector>>> collector;
  return *collector;
}
std::atomic<std::uint64_t> g_next_span_id{1};
thread_local std::uint64_t t_current_span = 0;

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  return "unknown";
}

bool Collector::enabled(Level, std::string_view) const noexcept { return true; }
void Collector::on_span_record(std::uint64_t, std::span<const Field>) {}

std::shared_ptr<Collector> set_collector(std::shared_ptr<Collector> collector) {
  const bool installed = collector != nullptr;
  auto previous = installed_collector().exchange(std::move(collector));
  g_installed.store(installed, std::memory_order_release);
  return previous;
}

std::shared_ptr<Collector> current_collector() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  return installed_collector().load();
}

namespace detail {

bool any_collector() noexcept { return g_installed.load(std::memory_order_relaxed); }

void emit_slow(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields, std::uint64_t span_id) {
  auto collector = current_collector();
  if (!collector || !collector->enabled(level, target)) return;
  EventView view{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                 span_id != 0 ? span_id : t_current_span};
  collector->on_event(view);
}

}  // namespace detail

bool enabled(Level level, std::string_view target) noexcept {
  if (!detail::any_collector()) return false;
  auto collector = current_collector();
  return collector && collector->enabled(level, target);
}

std::uint64_t current_span_id() noexcept { return t_current_span; }

Span::Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  if (!detail::any_collector()) return;
  collector_ = current_collector();
  if (!collector_) return;
  target_ = std::string(target);
  open(t_current_span, name, fields);
  restore_ = t_current_span;
  t_current_span = id_;
  thread_current_ = true;
}

Span::Span(Detached, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
  if (!detail::any_collector()) return;
  collector_ = current_collector();
  if (!collector_) return;
  target_ = std::string(target);
  open(t_current_span, name, fields);
}

Span::Span(const Span& parent, std::string_view name, std::initializer_list<Field> fields) {
  if (!detail::any_collector()) return;
  collector_ = current_collector();
  if (!collector_) return;
  target_ = parent.target_;
  open(parent.id_, name, fields);
}

void Span::open(std::uint64_t parent, std::string_view name, std::initializer_list<Field> fields) {
  id_ = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  SpanView view{id_, parent, target_, name, std::span<const Field>(fields.begin(), fields.size())};
  collector_->on_span_open(view);
}

Span::~Span() {
  if (id_ == 0) return;
  // Restore only when this span is still the thread's current one: a span destroyed on another
  // thread than the one it was made on must not disturb that thread's nesting.
  if (thread_current_ && t_current_span == id_) t_current_span = restore_;
  collector_->on_span_close(id_);
}

void Span::emit(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (id_ == 0 || !detail::any_collector() || !collector_->enabled(level, target_)) return;
  EventView view{level, target_, message, std::span<const Field>(fields.begin(), fields.size()),
                 id_};
  collector_->on_event(view);
}

void Span::record(std::initializer_list<Field> fields) const {
  if (id_ == 0) return;
  collector_->on_span_record(id_, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace kiv::base::diag
