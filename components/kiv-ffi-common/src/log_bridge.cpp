#include "kiv/ffi_common/log_bridge.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "kiv/base/utf8.hpp"

namespace kiv::ffi_common {
namespace {

using base::diag::Level;

constexpr std::size_t kLevels = 5;

std::size_t level_index(Level level) noexcept { return static_cast<std::size_t>(level); }

// Whether `text` holds a character that a reader of lines takes as a control or a line break:
// the C0 controls, DEL, the C1 controls (NEL among them), U+2028 and U+2029.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x20 || u == 0x7f) return true;
    // C1 controls are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (u == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    } else if (u == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last == 0xa8 || last == 0xa9) return true;
    }
  }
  return false;
}

// Whether a field value must be quoted to be read back as one word on one line.
bool needs_quotes(std::string_view text) {
  if (text.empty() || has_control(text)) return true;
  return std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '"' || c == '\\' || c == '='; });
}

constexpr base::utf8::DebugQuoting kQuoting{.line_separators = true};

std::size_t record_bytes(const LogRecord& record) {
  std::size_t bytes = sizeof(LogRecord) + record.target.size() + record.message.size();
  for (const base::diag::OwnedField& field : record.fields) {
    bytes += sizeof(base::diag::OwnedField) + field.key.size();
    if (const auto* text = std::get_if<std::string>(&field.value)) bytes += text->size();
  }
  return bytes;
}

}  // namespace

// Armed on the thread that forked a child from a thread other than the program's first one: its
// end (the thread's own destructors, after its Python state is gone) tells the child's bridge.
struct ForkerWatch {
  std::weak_ptr<LogBridge> bridge;
  std::uint64_t generation = 0;
  ~ForkerWatch() {
    if (std::shared_ptr<LogBridge> b = bridge.lock()) b->forking_thread_ended(generation);
  }
};

namespace {
thread_local ForkerWatch t_forker_watch;
}  // namespace

std::string logger_name(std::string_view target) {
  std::string name(kRootLoggerName);
  bool first = true;
  for (;;) {
    const std::size_t end = std::min(target.find("::"), target.size());
    std::string_view part = target.substr(0, end);
    if (first) {
      if (part == "kiv" || part == kRootLoggerName) {
        part = {};
      } else if (part.starts_with("kiv_")) {
        part.remove_prefix(4);
      }
      first = false;
    }
    if (!part.empty()) {
      name += '.';
      name += part;
    }
    if (end == target.size()) break;
    target.remove_prefix(end + 2);
  }
  return name;
}

int python_level(Level level) noexcept {
  switch (level) {
    case Level::trace: return 5;
    case Level::debug: return 10;
    case Level::info: return 20;
    case Level::warn: return 30;
    case Level::error: return 40;
  }
  return 40;
}

std::string LogRecord::text() const {
  std::string out;
  if (has_control(message)) {
    const std::string quoted = base::utf8::debug_quoted(message, kQuoting);
    out.assign(quoted, 1, quoted.size() - 2);
  } else {
    out = message;
  }
  for (const base::diag::OwnedField& field : fields) {
    out += ' ';
    out += field.key;
    out += '=';
    const std::string value = base::diag::value_text(field.value);
    if (std::holds_alternative<std::string>(field.value) && needs_quotes(value)) {
      out += base::utf8::debug_quoted(value, kQuoting);
    } else {
      out += value;
    }
  }
  return out;
}

LogBridge::LogBridge(Limits limits)
    : limits_{std::max<std::size_t>(limits.records, 1), limits.bytes, limits.quiet} {}

// ---- the collector ------------------------------------------------------------------------------

bool LogBridge::enabled(Level level, std::string_view target) const noexcept {
  std::lock_guard lock(levels_mutex_);
  if (!known_) return true;
  const auto it = targets_.find(target);
  if (it == targets_.end()) return floor_.has_value() && level >= *floor_;  // asked of its logger
  return it->second.has_value() && level >= *it->second;
}

Level LogBridge::level_floor() const noexcept {
  std::lock_guard lock(levels_mutex_);
  if (!known_) return Level::trace;
  return floor_.value_or(Level::error);
}

std::uint8_t LogBridge::floor_code() const noexcept {
  std::lock_guard lock(levels_mutex_);
  if (!known_) return 0;
  return floor_ ? static_cast<std::uint8_t>(*floor_) : static_cast<std::uint8_t>(kLevels);
}

void LogBridge::on_event(const base::diag::EventView& event) {
  LogRecord record{event.level,
                   std::string(event.target),
                   event.message.size() > kLogTextBytes ? base::utf8::excerpt(event.message, kLogTextBytes)
                                                        : std::string(event.message),
                   base::diag::owned_fields(event.fields, kLogTextBytes),
                   std::chrono::system_clock::now()};
  record.bytes = record_bytes(record);
  record.marks = event.marks;
  bool wake = false;
  bool start = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_.load(std::memory_order_relaxed)) return;
    // The first event of the process asks for a delivery side (one dropped too: its warning).
    start = !asked_;
    asked_ = true;
    if (queue_.size() >= limits_.records || bytes_ + record.bytes > limits_.bytes) {
      ++dropped_[level_index(event.level)];
      last_drop_ = std::chrono::steady_clock::now();
    } else {
      // The delivery side waits only on an empty queue (or for a drop warning to be due).
      wake = queue_.empty();
      bytes_ += record.bytes;
      queue_.push_back(std::move(record));
    }
  }
  if (start && starter_) starter_();
  if (wake) work_.notify_one();
}

void LogBridge::on_fork(Fork stage) noexcept {
  switch (stage) {
    case Fork::before:
      levels_mutex_.lock();
      queue_mutex_.lock();
      forking_from_first_ = first_thread_here_ && gettid() == getpid();
      return;
    case Fork::parent:
      break;
    case Fork::child:
      // The parent's records are the parent's to deliver. The delivery thread that may have
      // waited on these condition variables is not in the child: they start afresh, and the
      // child's first event asks for a delivery side of its own.
      new (&work_) std::condition_variable();
      new (&idle_) std::condition_variable();
      std::deque<LogRecord>().swap(queue_);
      bytes_ = 0;
      batch_bytes_ = 0;
      delivering_ = false;
      ending_ = false;
      closed_.store(false, std::memory_order_release);
      dropped_ = {};
      asked_ = false;
      first_thread_here_ = forking_from_first_;
      forker_ended_ = false;
      forker_woke_ = false;
      if (!first_thread_here_) {
        // No exit hook runs in this child: the end of the thread that forked it is watched.
        t_forker_watch.bridge = weak_from_this();
        t_forker_watch.generation = base::fork_generation();
      }
      break;
  }
  queue_mutex_.unlock();
  levels_mutex_.unlock();
}

void LogBridge::forking_thread_ended(std::uint64_t generation) noexcept {
  {
    std::lock_guard lock(queue_mutex_);
    if (generation != base::fork_generation()) return;
    forker_ended_ = true;
    forker_woke_ = true;
  }
  work_.notify_all();
}

// ---- the levels ---------------------------------------------------------------------------------

void LogBridge::set_levels(Threshold floor, std::vector<std::pair<std::string, Threshold>> targets) {
  {
    std::lock_guard lock(levels_mutex_);
    known_ = true;
    floor_ = floor;
    targets_.clear();
    for (auto& [target, threshold] : targets) targets_.insert_or_assign(std::move(target), threshold);
  }
  if (base::diag::current_collector().get() == this) base::diag::refresh_level_floor();
}

void LogBridge::set_target_level(std::string target, Threshold threshold) {
  std::lock_guard lock(levels_mutex_);
  targets_.insert_or_assign(std::move(target), threshold);
}

void LogBridge::forget_levels() {
  {
    std::lock_guard lock(levels_mutex_);
    known_ = false;
    targets_.clear();
  }
  if (base::diag::current_collector().get() == this) base::diag::refresh_level_floor();
}

bool LogBridge::knows(std::string_view target) const {
  std::lock_guard lock(levels_mutex_);
  return targets_.find(target) != targets_.end();
}

std::vector<std::string> LogBridge::known_targets() const {
  std::lock_guard lock(levels_mutex_);
  std::vector<std::string> out;
  out.reserve(targets_.size());
  for (const auto& [target, threshold] : targets_) out.push_back(target);
  return out;
}

// ---- the delivery side --------------------------------------------------------------------------

bool LogBridge::drops_locked() const {
  return std::any_of(dropped_.begin(), dropped_.end(), [](std::uint64_t n) { return n != 0; });
}

bool LogBridge::report_due_locked(std::chrono::steady_clock::time_point now) const {
  return drops_locked() && (ending_ || now - last_drop_ >= limits_.quiet);
}

bool LogBridge::idle_locked() const { return !delivering_ && queue_.empty() && !drops_locked(); }

void LogBridge::set_starter(std::function<void()> start) {
  std::lock_guard lock(queue_mutex_);
  starter_ = std::move(start);
}

void LogBridge::delivery_started() {
  std::lock_guard lock(queue_mutex_);
  asked_ = true;
}

bool LogBridge::delivery_asked() const {
  std::lock_guard lock(queue_mutex_);
  return asked_;
}

bool LogBridge::forker_ended() const {
  std::lock_guard lock(queue_mutex_);
  return forker_ended_;
}

std::optional<std::vector<LogRecord>> LogBridge::wait_batch(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    if (closed_.load(std::memory_order_relaxed)) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (!queue_.empty() || report_due_locked(now)) break;
    if (forker_woke_ || (until && now >= *until)) {
      forker_woke_ = false;  // answered with no records
      break;
    }
    std::optional<std::chrono::steady_clock::time_point> wake = until;
    if (drops_locked() && (!wake || last_drop_ + limits_.quiet < *wake)) wake = last_drop_ + limits_.quiet;
    if (wake) {
      work_.wait_until(lock, *wake);
    } else {
      work_.wait(lock);
    }
  }
  delivering_ = true;
  std::vector<LogRecord> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  batch_bytes_ = 0;
  for (const LogRecord& record : batch) batch_bytes_ += record.bytes;
  return batch;
}

std::optional<LogRecord> LogBridge::finish_batch() {
  const std::uint8_t floor = floor_code();
  std::optional<LogRecord> report;
  {
    std::lock_guard lock(queue_mutex_);
    bytes_ -= batch_bytes_;
    batch_bytes_ = 0;
    if (report_due_locked(std::chrono::steady_clock::now())) {
      std::uint64_t count = 0;
      for (std::size_t i = floor; i < kLevels; ++i) count += dropped_[i];
      dropped_ = {};
      if (count > 0) {
        report = LogRecord{Level::warn, std::string(kModuleTarget), std::string(kEventsDropped),
                           {base::diag::OwnedField{"count", count}}, std::chrono::system_clock::now()};
      }
    }
    // The delivery side still delivers the warning; it calls again after that.
    if (!report) delivering_ = false;
    if (!idle_locked()) return report;
  }
  idle_.notify_all();
  return report;
}

bool LogBridge::wait_idle(std::chrono::nanoseconds limit) {
  std::unique_lock lock(queue_mutex_);
  return idle_.wait_for(lock, limit, [&] { return closed_.load(std::memory_order_relaxed) || idle_locked(); });
}

bool LogBridge::catch_up(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(queue_mutex_);
    ending_ = true;
  }
  work_.notify_all();
  return wait_idle(limit);
}

void LogBridge::close() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_.store(true, std::memory_order_release);
    queue_.clear();
    bytes_ = batch_bytes_;
  }
  work_.notify_all();
  idle_.notify_all();
}

}  // namespace kiv::ffi_common
