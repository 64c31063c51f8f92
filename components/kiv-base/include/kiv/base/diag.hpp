// Diagnostics facade: levelled events and named spans with typed fields.
//
// Every component reports what it does through this header: an event has a level, a target (the
// reporting module, e.g. "kiv_engine::executor"), a message and fields (key -> text, integer,
// float or boolean). A span names a stretch of work ("action.process") and carries fields of
// its own; events emitted inside it refer to it by id, and spans nest.
//
// Nothing is emitted unless a `Collector` is installed process-wide with `set_collector`. An
// event below the installed collector's level floor (`Collector::level_floor`), and every event
// when none is installed, returns after one relaxed atomic load and a comparison, so callers may
// leave their diagnostics in hot paths; work needed only to build fields (formatting) can be
// skipped with `enabled()`. Spans are opened only for a collector that wants them
// (`Collector::wants_spans`); otherwise they stay inert at the same cost, and the events they
// emit go out as plain events.
//
// A span's fields are given when it opens; a field whose value is known only later (a count, the
// outcome) is recorded on the open span with `Span::record`, which a collector receives as
// `on_span_record` before the close: a later value for a key replaces the earlier one.
//
// Span nesting: a `Span` built from a target and a name becomes the current span of the calling
// thread until it is destroyed, and its parent is the span that was current on that thread. A
// coroutine can be resumed on another thread, so code that keeps a span across a suspension
// point builds it from its parent (`Span(parent, name, ...)`), which leaves the thread's current
// span alone, and emits the events that belong to it through `Span::emit`.
//
// Thread safety: every function may be called from any thread. Collectors receive calls from
// many threads at once and must synchronise themselves. Swapping the collector is atomic; a
// span reports its closing to the collector that saw it open. A child made by fork() may emit
// and swap at once: the locks here, and through `Collector::on_fork` the installed collector's,
// are held across the fork (the member `diag` of fork.hpp), so none is left taken by a thread the
// child does not have. Every child made by fork() runs those handlers (Python's os.fork(),
// multiprocessing's "fork" workers, subprocess with a preexec_fn); a child that the runner of
// process.hpp starts runs none, since it only execs.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiv::base::diag {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(Level level) noexcept;

// One field as passed by the caller: the key and value are borrowed for the duration of the
// call. Collectors copy what they keep.
struct Field {
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Field(std::string_view k, U v) : key(k), value(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point F>
  Field(std::string_view k, F v) : key(k), value(static_cast<double>(v)) {}

  std::string_view key;
  Value value;
};

// A field's value owned, for a collector that keeps an event or hands it on.
using OwnedValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
struct OwnedField {
  std::string key;
  OwnedValue value;
};
// The fields owned. A text value longer than `text_limit` bytes keeps its first `text_limit`
// bytes (cut at a character boundary) and the note " (first N of M bytes)" (utf8::excerpt).
std::vector<OwnedField> owned_fields(std::span<const Field> fields, std::size_t text_limit = SIZE_MAX);
// A value as text: a string as it is, an integer in decimal, a float in its shortest exact form
// as fmt's "{}" writes it (100000 and 0.0001 in positional notation; an exponent only from 1e16
// and below 1e-4), a boolean as true or false.
std::string value_text(const OwnedValue& value);

// What an event says of itself besides its level, target, message and fields: set by the site
// that emits it, none by default.
struct EventMarks {
  // The site has written the message to the process's standard error itself (a notice the user
  // must see whatever logging shows): a collector that would show the event only there, because
  // nothing else is configured, leaves it out rather than show it twice.
  bool on_standard_error = false;
};

// What a collector receives for an event. All views are valid only during the call.
struct EventView {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::uint64_t span_id;  // the enclosing span, 0 when none
  EventMarks marks{};
};

// What a collector receives when a span opens. Views are valid only during the call.
struct SpanView {
  std::uint64_t id;         // unique in the process, never 0
  std::uint64_t parent_id;  // 0 for a root span
  std::string_view target;
  std::string_view name;
  std::span<const Field> fields;
};

// Receiver of diagnostics. Implementations must be thread-safe.
class Collector {
 public:
  virtual ~Collector() = default;
  // Whether events of this level and target are wanted; asked only for events at or above the
  // level floor.
  virtual bool enabled(Level level, std::string_view target) const noexcept;
  // The lowest level of the events it may want (trace unless overridden): an event below it never
  // reaches the collector. Read when it is installed and at each `refresh_level_floor`.
  virtual Level level_floor() const noexcept;
  // Whether spans are reported to it (true unless overridden). A collector that answers false
  // leaves every span inert, as with no collector installed.
  virtual bool wants_spans() const noexcept;
  virtual void on_event(const EventView& event) = 0;
  virtual void on_span_open(const SpanView& span) = 0;
  // Fields recorded on the open span `id`. Views are valid only during the call. A collector
  // that keeps no span fields may leave it as is (it ignores them).
  virtual void on_span_record(std::uint64_t id, std::span<const Field> fields);
  virtual void on_span_close(std::uint64_t id) = 0;

  // fork() of the process, told to the installed collector from diag's fork handlers (in every
  // child made by fork(), none made by process.hpp's runner), with no other thread emitting in
  // between: `before` in the forking thread just before the fork (take every
  // lock an emitting thread takes), then `parent` in the parent or `child` in the child (let them
  // go; the child has only the forking thread, and what the others were doing is not its own).
  // Nothing by default.
  enum class Fork { before, parent, child };
  virtual void on_fork(Fork stage) noexcept;
};

// Installs `collector` process-wide (nullptr removes it); returns the one it replaced.
std::shared_ptr<Collector> set_collector(std::shared_ptr<Collector> collector);
// The installed collector, or nullptr.
std::shared_ptr<Collector> current_collector();
// Reads the installed collector's level floor again: a collector whose wants change (levels
// configured elsewhere, at any time) calls it once they have changed.
void refresh_level_floor();

namespace detail {
// The installed collector's level floor as a number; kNothing when none is installed.
inline constexpr std::uint8_t kNothing = 5;
inline std::atomic<std::uint8_t> g_level_floor{kNothing};
// Whether the installed collector wants spans.
inline std::atomic<bool> g_spans{false};

inline bool wanted(Level level) noexcept {
  return static_cast<std::uint8_t>(level) >= g_level_floor.load(std::memory_order_relaxed);
}
inline bool spans_wanted() noexcept { return g_spans.load(std::memory_order_relaxed); }
bool enabled_slow(Level level, std::string_view target) noexcept;
// The lock of OncePerCause's causes (diag_once.hpp), held across fork() with the others here.
std::mutex& once_mutex();
void emit_slow(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields, std::uint64_t span_id, EventMarks marks = {});
}  // namespace detail

// Whether an event of this level and target would be recorded.
inline bool enabled(Level level, std::string_view target) noexcept {
  return detail::wanted(level) && detail::enabled_slow(level, target);
}

// Emits one event inside the calling thread's current span.
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}, EventMarks marks = {}) {
  if (detail::wanted(level)) detail::emit_slow(level, target, message, fields, 0, marks);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::error, target, message, fields);
}

// RAII span guard. Inert (id 0, nothing reported) when the collector installed at creation
// wants no spans, or none is installed; the events an inert span emits go out as plain events of
// its target. The target is a constant that outlives the span (an inert span keeps only a view).
class Span {
 public:
  // A span whose parent is the calling thread's current span; it becomes the thread's current
  // span until destroyed.
  Span(std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
  // A span under `parent` with the parent's target; the thread's current span is not changed.
  Span(const Span& parent, std::string_view name, std::initializer_list<Field> fields = {});
  // A span whose parent is the calling thread's current span but which never becomes the
  // thread's current span: for coroutine code, which may suspend and resume on another thread
  // while the span is open. Children name it explicitly (the constructor above).
  struct Detached {};
  Span(Detached, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();

  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  std::uint64_t id() const noexcept { return id_; }
  const std::string& target() const noexcept { return target_; }

  // Emits an event that belongs to this span, from any thread (a plain event of the span's target
  // when the span is inert).
  void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  // Records fields on this open span, from any thread; nothing on an inert span.
  void record(std::initializer_list<Field> fields) const;

 private:
  void open(std::uint64_t parent, std::string_view name, std::initializer_list<Field> fields);

  std::shared_ptr<Collector> collector_;
  std::string target_;  // an open span's own copy
  std::string_view target_view_;  // the target, inert or open (then a view of target_)
  std::uint64_t id_ = 0;
  std::uint64_t restore_ = 0;  // the thread's previous current span
  bool thread_current_ = false;
};

// The calling thread's current span id, 0 when none.
std::uint64_t current_span_id() noexcept;

}  // namespace kiv::base::diag
