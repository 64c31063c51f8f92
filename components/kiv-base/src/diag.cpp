#include "kiv/base/diag.hpp"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/fork.hpp"
#include "kiv/base/no_destroy.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::base::diag {
namespace {

// The installed collector. The floor and the spans flag (diag.hpp) are the cheap checks; the
// pointer itself is only read for an event at or above the floor, or a span that is wanted, by a
// copy made under `mutex` (a plain mutex rather than an atomic shared_ptr, whose internal lock
// fork() could leave taken in the child, where it would never be let go). `install` orders
// installs and floor refreshes, so that the floor stored is the installed collector's; it is
// taken before `mutex`. Never destroyed: threads still logging while the process exits read it.
struct Installed {
  explicit Installed(int /*joined*/) {}
  std::mutex install;
  std::mutex mutex;
  std::shared_ptr<Collector> collector;
  std::mutex once;  // detail::once_mutex(); taken with neither of the others held
};

void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

Installed& installed() {
  // Joined with the slot's creation, before any thread can hold its locks.
  static NoDestroy<Installed> slot([] {
    join_fork(ForkMember::diag, {&before_fork, &after_fork_in_parent, &after_fork_in_child});
    return 0;
  }());
  return *slot;
}

// Held across fork() in the order every other path takes them (the slot's, then the collector's
// own): the child gets them all free, with the parent's collector.
void before_fork() noexcept {
  Installed& slot = installed();
  slot.install.lock();
  slot.mutex.lock();
  slot.once.lock();
  if (slot.collector) slot.collector->on_fork(Collector::Fork::before);
}
void after_fork(Collector::Fork stage) noexcept {
  Installed& slot = installed();
  if (slot.collector) slot.collector->on_fork(stage);
  slot.once.unlock();
  slot.mutex.unlock();
  slot.install.unlock();
}
void after_fork_in_parent() noexcept { after_fork(Collector::Fork::parent); }
void after_fork_in_child() noexcept { after_fork(Collector::Fork::child); }

std::shared_ptr<Collector> load_collector() {
  Installed& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.collector;
}

std::atomic<std::uint64_t> g_next_span_id{1};
thread_local std::uint64_t t_current_span = 0;

void publish_floor(const Collector* collector) {
  detail::g_level_floor.store(collector != nullptr ? static_cast<std::uint8_t>(collector->level_floor())
                                                   : detail::kNothing,
                              std::memory_order_release);
}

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

std::vector<OwnedField> owned_fields(std::span<const Field> fields, std::size_t text_limit) {
  const auto owned = [text_limit](const auto& v) -> OwnedValue {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
      if (v.size() > text_limit) return utf8::excerpt(v, text_limit);
      return std::string(v);
    } else {
      return v;
    }
  };
  std::vector<OwnedField> out;
  out.reserve(fields.size());
  for (const Field& field : fields) out.push_back(OwnedField{std::string(field.key), std::visit(owned, field.value)});
  return out;
}

std::string value_text(const OwnedValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

bool Collector::enabled(Level, std::string_view) const noexcept { return true; }
Level Collector::level_floor() const noexcept { return Level::trace; }
bool Collector::wants_spans() const noexcept { return true; }
void Collector::on_span_record(std::uint64_t, std::span<const Field>) {}
void Collector::on_fork(Fork) noexcept {}

std::shared_ptr<Collector> set_collector(std::shared_ptr<Collector> collector) {
  Installed& slot = installed();
  std::lock_guard install(slot.install);
  const Collector* added = collector.get();
  const bool spans = added != nullptr && added->wants_spans();
  {
    std::lock_guard lock(slot.mutex);
    std::swap(slot.collector, collector);
  }
  detail::g_spans.store(spans, std::memory_order_release);
  publish_floor(added);
  return collector;  // the one replaced
}

std::shared_ptr<Collector> current_collector() { return load_collector(); }

void refresh_level_floor() {
  std::lock_guard install(installed().install);
  publish_floor(load_collector().get());
}

namespace detail {

std::mutex& once_mutex() { return installed().once; }

bool enabled_slow(Level level, std::string_view target) noexcept {
  auto collector = load_collector();
  return collector && collector->enabled(level, target);
}

void emit_slow(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields, std::uint64_t span_id, EventMarks marks) {
  auto collector = load_collector();
  if (!collector || !collector->enabled(level, target)) return;
  EventView view{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                 span_id != 0 ? span_id : t_current_span, marks};
  collector->on_event(view);
}

}  // namespace detail

std::uint64_t current_span_id() noexcept { return t_current_span; }

Span::Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : target_view_(target) {
  if (!detail::spans_wanted()) return;
  collector_ = current_collector();
  if (!collector_ || !collector_->wants_spans()) {
    collector_.reset();
    return;
  }
  target_ = std::string(target);
  target_view_ = target_;
  open(t_current_span, name, fields);
  restore_ = t_current_span;
  t_current_span = id_;
  thread_current_ = true;
}

Span::Span(Detached, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : target_view_(target) {
  if (!detail::spans_wanted()) return;
  collector_ = current_collector();
  if (!collector_ || !collector_->wants_spans()) {
    collector_.reset();
    return;
  }
  target_ = std::string(target);
  target_view_ = target_;
  open(t_current_span, name, fields);
}

Span::Span(const Span& parent, std::string_view name, std::initializer_list<Field> fields)
    : target_view_(parent.target_view_) {
  if (!detail::spans_wanted()) return;
  collector_ = current_collector();
  if (!collector_ || !collector_->wants_spans()) {
    collector_.reset();
    return;
  }
  target_ = std::string(parent.target_view_);
  target_view_ = target_;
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
  if (id_ == 0) {
    diag::emit(level, target_view_, message, fields);
    return;
  }
  if (!detail::wanted(level) || !collector_->enabled(level, target_)) return;
  EventView view{level, target_, message, std::span<const Field>(fields.begin(), fields.size()),
                 id_};
  collector_->on_event(view);
}

void Span::record(std::initializer_list<Field> fields) const {
  if (id_ == 0) return;
  collector_->on_span_record(id_, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace kiv::base::diag
