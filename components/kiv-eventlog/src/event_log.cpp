#include "kiv/eventlog/event_log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "journal_file.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/base/diag_once.hpp"
#include "chain_text.hpp"
#include "kiv/eventlog/chain.hpp"
#include "kiv/json/short_id.hpp"

namespace kiv::eventlog {

namespace {

constexpr std::string_view kEventLogTarget = "kiv_eventlog";

// Compaction is worth it once this many journal lines name events no longer in memory...
constexpr std::uint64_t kMinStaleLines = 1024;
// ...and they make up at least a quarter of the journal.
constexpr std::uint64_t kStaleFractionDivisor = 4;

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Copies `id` into `slot`, reusing the slot's storage when it already holds a text.
void assign_id(std::optional<std::string>& slot, std::optional<std::string_view> id) {
  if (!id) slot.reset();
  else if (slot) slot->assign(*id);
  else slot.emplace(*id);
}

constexpr std::size_t kKeptChainTextBytes = 64 * 1024;

// Retention drops events long after they were written, so their storage has mostly left the
// caches by then; the events next in line are fetched this many appends ahead of their turn.
constexpr std::size_t kPrefetchAhead = 8;

// Writes the 64 lowercase hex digits of `digest` to `out`.
void write_hex(const kiv::base::Sha256Digest& digest, char* out) {
#if defined(__SSE2__)
  const __m128i low_nibbles = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  // Nibbles 0..15 to their digits: '0' + n, and 'a' - 10 + n above 9.
  const auto digits = [&](__m128i n) {
    return _mm_add_epi8(_mm_add_epi8(n, zero_char), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letter_gap));
  };
  for (std::size_t half = 0; half < 2; ++half) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digest.data() + 16 * half));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles));
    const __m128i low = digits(_mm_and_si128(bytes, low_nibbles));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16), _mm_unpackhi_epi8(high, low));
  }
#else
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
#endif
}

// Sets a reading in data (replacing a value already there), in a node taken from `spare` when it
// has one.
void put_reading(EventData& data, EventData& spare, std::string_view key, kiv::json::Value value) {
  const auto at = data.lower_bound(key);
  if (at != data.end() && at->first == key) {
    at->second = std::move(value);
    return;
  }
  if (spare.empty()) {
    data.emplace_hint(at, key, std::move(value));
    return;
  }
  auto node = spare.extract(spare.begin());
  node.key() = key;
  node.mapped() = std::move(value);
  data.insert(at, std::move(node));
}

// Sets `text` to the 64 characters at `hex`, in the storage it already has.
void set_hash_text(std::optional<std::string>& text, const char* hex, std::size_t size) {
  if (text) text->assign(hex, size);
  else text.emplace(hex, size);
}

// Asks the caches for the lines of an event's own storage.
void prefetch_event(const Event& event) {
  const auto* bytes = reinterpret_cast<const char*>(&event);
  for (std::size_t offset = 0; offset < sizeof(Event); offset += 64) __builtin_prefetch(bytes + offset, 1);
}

// Where an event's storage lies outside its own bytes, as far as there is room: its hash text,
// its data entries and the heap texts of their values (a previous hash text is the hash text of
// the event before).
detail::StorageHints storage_hints(const Event& event) {
  detail::StorageHints hints;
  std::size_t n = 0;
  if (event.hash) hints.at[n++] = event.hash->data();
  for (const auto& entry : event.data) {
    if (n == hints.at.size()) break;
    hints.at[n++] = &entry;
    const std::string* text = entry.second.get_string();
    if (text != nullptr && text->capacity() > 15 && n < hints.at.size()) hints.at[n++] = text->data();
  }
  return hints;
}

// Asks the caches for the lines at the hinted addresses (an entry's node starts a little before
// its key and value).
void prefetch_storage(const detail::StorageHints& hints) {
  for (const void* p : hints.at) {
    if (p == nullptr) break;
    __builtin_prefetch(static_cast<const char*>(p) - 32, 1);
    __builtin_prefetch(static_cast<const char*>(p) + 32, 1);
  }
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
  if (!retention_ || !retention_->max_events) storage_hints_.clear();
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

void EventLog::append_event(EventKind kind, std::optional<std::string_view> action_id,
                            std::optional<std::string_view> proposal_id, EventData data) {
  std::lock_guard lock(mu_);
  append_locked(kind, action_id, proposal_id, std::move(data), nullptr);
}

void EventLog::append_metered_event(EventKind kind, std::optional<std::string_view> action_id,
                                    std::optional<std::string_view> proposal_id, EventData data,
                                    const Metering& metering) {
  std::lock_guard lock(mu_);
  append_locked(kind, action_id, proposal_id, std::move(data), &metering);
}

void EventLog::append_locked(EventKind kind, std::optional<std::string_view> action_id,
                             std::optional<std::string_view> proposal_id, EventData data, const Metering* metering) {
  using kiv::json::Value;
  // The event that retention dropped last lends its storage: its hash texts and data entries.
  Event event = std::move(spare_);
  EventData spare_entries = std::move(event.data);
  event.data = std::move(data);
  if (metering != nullptr) {
    if (metering->duration_ms)
      put_reading(event.data, spare_entries, "duration_ms", Value::from_f64(*metering->duration_ms));
    if (metering->tokens_in) put_reading(event.data, spare_entries, "tokens_in", Value::from_u64(*metering->tokens_in));
    if (metering->tokens_out)
      put_reading(event.data, spare_entries, "tokens_out", Value::from_u64(*metering->tokens_out));
    if (metering->cost_usd) put_reading(event.data, spare_entries, "cost_usd", Value::from_f64(*metering->cost_usd));
  }
  event.kind = kind;
  event.timestamp = now();
  assign_id(event.action_id, action_id);
  assign_id(event.proposal_id, proposal_id);
  if (hash_chaining_) {
    // The same text and digest as chain_hash, from the log's reused buffer and hasher.
    const std::size_t prev_size = has_chain_head_ ? chain_head_hex_.size() : 0;
    chain_text_.clear();
    detail::append_chain_text(chain_text_, std::string_view(chain_head_hex_.data(), prev_size), kind,
                              view_of(event.action_id), view_of(event.proposal_id), event.data, event.timestamp);
    if (!chain_hasher_) chain_hasher_.emplace();
    const kiv::base::Sha256Digest digest = chain_hasher_->update(chain_text_).finish();
    set_hash_text(event.prev_hash, chain_head_hex_.data(), prev_size);
    write_hex(digest, chain_head_hex_.data());
    has_chain_head_ = true;
    set_hash_text(event.hash, chain_head_hex_.data(), chain_head_hex_.size());
    // A rare huge event does not leave its buffer behind.
    if (chain_text_.capacity() > kKeptChainTextBytes) std::string().swap(chain_text_);
  } else {
    event.prev_hash.reset();
    event.hash.reset();
  }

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

  if (metering != nullptr && metering->cost_usd) {
    // The reading just stored: a number unless it was not finite.
    if (std::isfinite(*metering->cost_usd)) metered_cost_usd_ += *metering->cost_usd;
  } else if (const auto cost = cost_usd(event)) {
    metered_cost_usd_ += *cost;
  }
  events_.push_back(std::move(event));
  if (retention_ && retention_->max_events) storage_hints_.push_back(storage_hints(events_.back()));

  if (retention_ && retention_->max_events && events_.size() > *retention_->max_events) {
    const std::uint64_t excess = events_.size() - *retention_->max_events;
    // Erasing at the front of a deque releases the emptied blocks, so the log's storage
    // follows the events that remain. The last event dropped is kept for the next append.
    for (std::uint64_t i = 0; i < excess; ++i) {
      // Hints cover the newest events, so the front one has them when all have.
      if (storage_hints_.size() == events_.size()) storage_hints_.pop_front();
      if (i + 1 == excess) spare_ = std::move(events_.front());
      events_.pop_front();
    }
    evicted_count_ += excess;
    if (events_.size() > kPrefetchAhead) {
      prefetch_event(events_[kPrefetchAhead]);
      const std::size_t unhinted = events_.size() - storage_hints_.size();
      if (kPrefetchAhead >= unhinted) prefetch_storage(storage_hints_[kPrefetchAhead - unhinted]);
    }
    if (journal_path_) {
      const std::uint64_t kept = events_.size();
      const std::uint64_t stale = journal_lines_ > kept ? journal_lines_ - kept : 0;
      if (stale >= kMinStaleLines && stale * kStaleFractionDivisor >= journal_lines_) compact_journal_locked();
    }
  }
}

// ---- Trace spans ------------------------------------------------------------------

namespace {

TrackedEntry new_tracked_entry(std::string_view name, std::string_view trace_id,
                               std::optional<std::string_view> parent_span_id, EventData attributes) {
  TrackedEntry entry;
  entry.trace_id.assign(trace_id);
  entry.span_id = kiv::json::uuid_v4();
  entry.name.assign(name);
  if (parent_span_id) entry.parent_span_id.emplace(*parent_span_id);
  entry.attributes = std::move(attributes);
  entry.status = SpanStatus::unset;
  return entry;
}

}  // namespace

void EventLog::index_span_locked(std::size_t position) {
  if (2 * spans_.size() > span_slots_.size()) {
    // Grown to twice the size; the slots move over by their kept hashes (their ids are all
    // distinct, so no id is compared).
    std::vector<SpanSlot> old = std::move(span_slots_);
    span_slots_.assign(std::max<std::size_t>(64, 2 * old.size()), SpanSlot{});
    const std::size_t mask = span_slots_.size() - 1;
    for (const SpanSlot& slot : old) {
      if (slot.position_plus_one == 0) continue;
      std::size_t at = slot.hash & mask;
      while (span_slots_[at].position_plus_one != 0) at = (at + 1) & mask;
      span_slots_[at] = slot;
    }
  }
  const std::string_view id = spans_[position].span_id;
  const std::size_t hash = std::hash<std::string_view>{}(id);
  const std::size_t mask = span_slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    SpanSlot& slot = span_slots_[at];
    if (slot.position_plus_one == 0) {
      slot = SpanSlot{hash, position + 1};
      return;
    }
    if (slot.hash == hash && spans_[slot.position_plus_one - 1].span_id == id) return;
  }
}

std::optional<std::size_t> EventLog::find_span_locked(std::string_view span_id) const {
  if (span_slots_.empty()) return std::nullopt;
  const std::size_t hash = std::hash<std::string_view>{}(span_id);
  const std::size_t mask = span_slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const SpanSlot& slot = span_slots_[at];
    if (slot.position_plus_one == 0) return std::nullopt;
    const std::size_t position = slot.position_plus_one - 1;
    if (slot.hash == hash && spans_[position].span_id == span_id) return position;
  }
}

std::size_t EventLog::store_span_locked(TrackedEntry entry) {
  entry.started_at = now();
  spans_.emplace_back(std::move(entry));
  index_span_locked(spans_.size() - 1);
  return spans_.size() - 1;
}

std::string EventLog::start_tracked_entry(std::string_view name, std::string_view trace_id,
                                          std::optional<std::string_view> parent_span_id, EventData attributes) {
  TrackedEntry entry = new_tracked_entry(name, trace_id, parent_span_id, std::move(attributes));
  std::string span_id = entry.span_id;
  std::lock_guard lock(mu_);
  store_span_locked(std::move(entry));
  return span_id;
}

std::size_t EventLog::start_tracked_entry_at(std::string_view name, std::string_view trace_id,
                                             std::optional<std::string_view> parent_span_id, EventData attributes) {
  TrackedEntry entry = new_tracked_entry(name, trace_id, parent_span_id, std::move(attributes));
  std::lock_guard lock(mu_);
  return store_span_locked(std::move(entry));
}

void EventLog::finish_tracked_entry(std::string_view span_id, SpanStatus status) {
  std::lock_guard lock(mu_);
  const std::optional<std::size_t> position = find_span_locked(span_id);
  if (!position) return;
  TrackedEntry& entry = spans_[*position];
  entry.finished_at = now();
  entry.status = status;
}

void EventLog::finish_tracked_entry_at(std::size_t position, SpanStatus status) {
  std::lock_guard lock(mu_);
  if (position >= spans_.size()) return;
  TrackedEntry& entry = spans_[position];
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
    // Tried again at the next compaction, which a lasting cause fails too: said once per path.
    static constinit kiv::base::diag::OncePerCause said;
    const std::string shown = path.string();
    said.emit(
        kiv::base::diag::Level::warn, kEventLogTarget, shown,
        "kiv-eventlog: journal compaction failed \u2014 journal keeps growing until the next successful compaction",
        {{"path", shown}, {"error", e.what()}});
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
  if (!has_chain_head_) return std::nullopt;
  return std::string(chain_head_hex_.data(), chain_head_hex_.size());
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
