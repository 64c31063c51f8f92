#include "kiv/eventlog/event_log.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "journal_file.hpp"
#include "kiv/base/diag.hpp"
#include "chain_text.hpp"
#include "kiv/eventlog/chain.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::eventlog {

namespace {

constexpr std::string_view kTarget = "kiv_eventlog";

// Compaction is worth it once this many journal lines name events no longer in memory...
constexpr std::uint64_t kMinStaleLines = 1024;
// ...and they make up at least a quarter of the journal.
constexpr std::uint64_t kStaleFractionDivisor = 4;

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

constexpr std::size_t kKeptChainTextBytes = 64 * 1024;

// Writes the 64 lowercase hex digits of `digest` to `out`; returns 64.
std::size_t write_hex(const kiv::base::Sha256Digest& digest, char* out) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return 2 * digest.size();
}

}  // namespace

EventLog::EventLog(const kiv::base::Clock& clock) : clock_(&clock) {}

EventLog::~EventLog() {
  std::lock_guard lock(mu_);
  if (journal_writer_) journal_writer_->stop();
}

Timestamp EventLog::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->system_now());
}

// ---- Owner configuration ----------------------------------------------------------

void EventLog::set_hash_chaining(bool on) {
  std::lock_guard lock(mu_);
  hash_chaining_ = on;
}

bool EventLog::hash_chaining() const {
  std::lock_guard lock(mu_);
  return hash_chaining_;
}

void EventLog::set_retention(std::optional<RetentionPolicy> policy) {
  std::lock_guard lock(mu_);
  retention_ = policy;
}

std::optional<RetentionPolicy> EventLog::retention() const {
  std::lock_guard lock(mu_);
  return retention_;
}

void EventLog::attach_journal(std::filesystem::path path, std::uint64_t journal_lines) {
  JournalWriter writer = spawn_journal_writer(path);
  attach_journal(std::move(path), std::move(writer), journal_lines);
}

void EventLog::attach_journal(std::filesystem::path path, JournalWriter writer, std::uint64_t journal_lines) {
  std::optional<JournalWriter> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::move(journal_writer_);
    journal_writer_ = std::move(writer);
    journal_path_ = std::move(path);
    journal_lines_ = journal_lines;
  }
  // The previous writer finishes its queued lines outside the lock.
  if (previous) previous->stop();
}

// ---- Appends --------------------------------------------------------------------------

void EventLog::append_event(EventKind kind, std::optional<std::string> action_id,
                            std::optional<std::string> proposal_id, EventData data) {
  std::lock_guard lock(mu_);
  append_locked(kind, std::move(action_id), std::move(proposal_id), std::move(data));
}

void EventLog::append_metered_event(EventKind kind, std::optional<std::string> action_id,
                                    std::optional<std::string> proposal_id, EventData data,
                                    const Metering& metering) {
  using kiv::json::Value;
  if (metering.duration_ms) data.insert_or_assign("duration_ms", Value::from_f64(*metering.duration_ms));
  if (metering.tokens_in) data.insert_or_assign("tokens_in", Value::from_u64(*metering.tokens_in));
  if (metering.tokens_out) data.insert_or_assign("tokens_out", Value::from_u64(*metering.tokens_out));
  if (metering.cost_usd) data.insert_or_assign("cost_usd", Value::from_f64(*metering.cost_usd));
  std::lock_guard lock(mu_);
  append_locked(kind, std::move(action_id), std::move(proposal_id), std::move(data));
}

void EventLog::append_locked(EventKind kind, std::optional<std::string> action_id,
                             std::optional<std::string> proposal_id, EventData data) {
  Event event;
  event.kind = kind;
  event.timestamp = now();
  if (hash_chaining_) {
    // The same text and digest as chain_hash, from the log's reused buffer and hasher.
    char prev[64];
    const std::size_t prev_size = chain_head_ ? write_hex(*chain_head_, prev) : 0;
    chain_text_.clear();
    detail::append_chain_text(chain_text_, std::string_view(prev, prev_size), kind, view_of(action_id),
                              view_of(proposal_id), data, event.timestamp);
    if (!chain_hasher_) chain_hasher_.emplace();
    const kiv::base::Sha256Digest digest = chain_hasher_->update(chain_text_).finish();
    char hash[64];
    write_hex(digest, hash);
    event.prev_hash.emplace(prev, prev_size);
    event.hash.emplace(hash, sizeof hash);
    chain_head_ = digest;
    // A rare huge event does not leave its buffer behind.
    if (chain_text_.capacity() > kKeptChainTextBytes) std::string().swap(chain_text_);
  }
  event.action_id = std::move(action_id);
  event.proposal_id = std::move(proposal_id);
  event.data = std::move(data);

  if (journal_writer_) {
    bool written = false;
    std::string line;
    try {
      line = kiv::json::write(event);
      written = true;
    } catch (const std::exception&) {
      // An event that cannot be written is not journaled and not counted.
    }
    if (written) {
      journal_writer_->send(std::move(line));
      ++journal_lines_;
    }
  }

  if (const auto cost = cost_usd(event)) metered_cost_usd_ += *cost;
  events_.push_back(std::move(event));

  if (retention_ && retention_->max_events && events_.size() > *retention_->max_events) {
    const std::uint64_t excess = events_.size() - *retention_->max_events;
    // Erasing at the front of a deque releases the emptied blocks, so the log's storage
    // follows the events that remain.
    for (std::uint64_t i = 0; i < excess; ++i) events_.pop_front();
    evicted_count_ += excess;
    if (journal_path_) {
      const std::uint64_t kept = events_.size();
      const std::uint64_t stale = journal_lines_ > kept ? journal_lines_ - kept : 0;
      if (stale >= kMinStaleLines && stale * kStaleFractionDivisor >= journal_lines_) compact_journal_locked();
    }
  }
}

// ---- Trace spans ------------------------------------------------------------------

std::string EventLog::start_tracked_entry(std::string_view name, std::string_view trace_id,
                                          std::optional<std::string> parent_span_id, EventData attributes) {
  TrackedEntry entry;
  entry.trace_id = std::string(trace_id);
  entry.span_id = kiv::json::uuid_v4();
  entry.name = std::string(name);
  entry.parent_span_id = std::move(parent_span_id);
  entry.attributes = std::move(attributes);
  entry.status = SpanStatus::unset;
  std::string span_id = entry.span_id;

  std::lock_guard lock(mu_);
  entry.started_at = now();
  span_index_.try_emplace(span_id, spans_.size());
  spans_.push_back(std::move(entry));
  return span_id;
}

void EventLog::finish_tracked_entry(std::string_view span_id, SpanStatus status) {
  std::lock_guard lock(mu_);
  const auto it = span_index_.find(span_id);
  if (it == span_index_.end()) return;
  TrackedEntry& entry = spans_[it->second];
  entry.finished_at = now();
  entry.status = status;
}

// ---- Compaction -------------------------------------------------------------------

bool EventLog::compact_journal() {
  std::lock_guard lock(mu_);
  return compact_journal_locked();
}

bool EventLog::compact_journal_locked() {
  if (!journal_path_) return false;
  const std::filesystem::path& path = *journal_path_;

  // Every line already sent must be in the file before it is replaced.
  if (journal_writer_) {
    journal_writer_->stop();
    journal_writer_.reset();
  }

  const std::filesystem::path temp = compaction_temp_path(path);
  bool rewritten = false;
  try {
    detail::write_journal_file(temp, events_);
    std::filesystem::rename(temp, path);
    detail::sync_directory(path.parent_path());
    journal_lines_ = events_.size();
    rewritten = true;
  } catch (const std::exception& e) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    kiv::base::diag::warn(
        kTarget, "kiv-eventlog: journal compaction failed \u2014 journal keeps growing until the next successful compaction",
        {{"path", path.string()}, {"error", e.what()}});
  }

  journal_writer_ = spawn_journal_writer(path);
  return rewritten;
}

// ---- Reads ------------------------------------------------------------------------

std::vector<Event> EventLog::events() const {
  std::lock_guard lock(mu_);
  return std::vector<Event>(events_.begin(), events_.end());
}

std::size_t EventLog::event_count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::vector<TrackedEntry> EventLog::spans() const {
  std::lock_guard lock(mu_);
  return std::vector<TrackedEntry>(spans_.begin(), spans_.end());
}

std::optional<std::string> EventLog::chain_head() const {
  std::lock_guard lock(mu_);
  if (!chain_head_) return std::nullopt;
  char hex[64];
  write_hex(*chain_head_, hex);
  return std::string(hex, sizeof hex);
}

std::uint64_t EventLog::evicted_count() const {
  std::lock_guard lock(mu_);
  return evicted_count_;
}

double EventLog::metered_cost_usd() const {
  std::lock_guard lock(mu_);
  return metered_cost_usd_;
}

std::uint64_t EventLog::journal_lines() const {
  std::lock_guard lock(mu_);
  return journal_lines_;
}

std::optional<std::filesystem::path> EventLog::journal_path() const {
  std::lock_guard lock(mu_);
  return journal_path_;
}

}  // namespace kiv::eventlog
