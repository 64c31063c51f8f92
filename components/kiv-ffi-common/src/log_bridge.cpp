#include "kiv/ffi_common/log_bridge.hpp"

#include <algorithm>

#include "kiv/base/utf8.hpp"

namespace kiv::ffi_common {
namespace {

using base::diag::Level;

constexpr std::size_t kLevels = 5;

std::size_t level_index(Level level) noexcept { return static_cast<std::size_t>(level); }

// Whether a field value must be quoted to be read back as one word.
bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '=';
  });
}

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
  std::string out = message;
  for (const base::diag::OwnedField& field : fields) {
    out += ' ';
    out += field.key;
    out += '=';
    const std::string value = base::diag::value_text(field.value);
    if (std::holds_alternative<std::string>(field.value) && needs_quotes(value)) {
      out += base::utf8::debug_quoted(value);
    } else {
      out += value;
    }
  }
  return out;
}

LogBridge::LogBridge(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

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
  LogRecord record{event.level, std::string(event.target), std::string(event.message),
                   base::diag::owned_fields(event.fields), std::chrono::system_clock::now()};
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      ++dropped_[level_index(event.level)];
      return;
    }
    // The delivery side waits only on an empty queue.
    wake = queue_.empty();
    queue_.push_back(std::move(record));
  }
  if (wake) work_.notify_one();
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

bool LogBridge::has_work_locked() const {
  const auto any = [](const std::array<std::uint64_t, kLevels>& counts) {
    return std::any_of(counts.begin(), counts.end(), [](std::uint64_t n) { return n != 0; });
  };
  return !queue_.empty() || any(dropped_) || any(pending_);
}

bool LogBridge::idle_locked() const { return !delivering_ && !has_work_locked(); }

std::vector<LogRecord> LogBridge::wait_batch() {
  std::unique_lock lock(queue_mutex_);
  work_.wait(lock, [&] { return closed_ || has_work_locked(); });
  if (closed_) return {};
  delivering_ = true;
  std::vector<LogRecord> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return batch;
}

std::optional<LogRecord> LogBridge::finish_batch() {
  const std::uint8_t floor = floor_code();
  std::optional<LogRecord> report;
  {
    std::lock_guard lock(queue_mutex_);
    std::uint64_t fresh = 0;
    for (std::size_t i = 0; i < kLevels; ++i) {
      fresh += dropped_[i];
      pending_[i] += std::exchange(dropped_[i], 0);
    }
    if (fresh == 0) {
      std::uint64_t count = 0;
      for (std::size_t i = floor; i < kLevels; ++i) count += pending_[i];
      pending_ = {};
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

bool LogBridge::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_mutex_);
  return idle_.wait_for(lock, limit, [&] { return closed_ || idle_locked(); });
}

void LogBridge::close() {
  {
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    queue_.clear();
  }
  work_.notify_all();
  idle_.notify_all();
}

bool LogBridge::closed() const {
  std::lock_guard lock(queue_mutex_);
  return closed_;
}

}  // namespace kiv::ffi_common
