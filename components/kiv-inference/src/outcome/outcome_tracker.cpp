// The outcome tracker, its two files and the auto-save.
#include "kiv/inference/outcome/outcome_tracker.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "kiv/base/diag.hpp"
#include "kiv/base/file.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/inference/inference_error.hpp"
#include "kiv/json/record.hpp"

namespace kiv::inference {

// The quoted names are the JSON keys of the saved profiles, so changing one changes the format of
// the file, not just the code.
KIV_JSON_DEFINE(TaskOutcomeStats, "TaskOutcomeStats",
                field("calls", &TaskOutcomeStats::calls),
                field("successes", &TaskOutcomeStats::successes),
                field("failures", &TaskOutcomeStats::failures),
                field("avg_latency_ms", &TaskOutcomeStats::avg_latency_ms),
                field("ema_quality", &TaskOutcomeStats::ema_quality),
                field("prior_sample_size", &TaskOutcomeStats::prior_sample_size),
                field("quality_observations", &TaskOutcomeStats::quality_observations));

KIV_JSON_DEFINE(ModelOutcomeStats, "ModelOutcomeStats",
                field("model_id", &ModelOutcomeStats::model_id),
                field("total_calls", &ModelOutcomeStats::total_calls),
                field("success_count", &ModelOutcomeStats::success_count),
                field("fail_count", &ModelOutcomeStats::fail_count),
                field("total_latency_ms", &ModelOutcomeStats::total_latency_ms),
                field("total_input_tokens", &ModelOutcomeStats::total_input_tokens),
                field("total_output_tokens", &ModelOutcomeStats::total_output_tokens),
                field("total_cache_read_input_tokens", &ModelOutcomeStats::total_cache_read_input_tokens),
                field("total_cache_creation_input_tokens", &ModelOutcomeStats::total_cache_creation_input_tokens),
                field("task_stats", &ModelOutcomeStats::task_stats),
                field("ema_quality", &ModelOutcomeStats::ema_quality),
                field("prior_sample_size", &ModelOutcomeStats::prior_sample_size),
                field("quality_observations", &ModelOutcomeStats::quality_observations),
                field("quality_per_1k_tokens", &ModelOutcomeStats::quality_per_1k_tokens),
                field("updated_at", &ModelOutcomeStats::updated_at));

namespace {

constexpr std::string_view kOutcomeTrackerTarget = "kiv_inference";

// A clock set before the epoch reads as 0, as the cast would otherwise turn a negative count into
// a huge unsigned one. Fractions are dropped: 1.9 s gives 1.
std::uint64_t unix_seconds(const kiv::base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Copies what a pending trace knows into a ledger record. The timestamp is the closing time, not
// the start; success, quality and error are left for the caller to set, as they depend on how the
// trace ended.
InferenceTrace closed_record(const PendingTrace& p, std::uint64_t now) {
  InferenceTrace t;
  t.trace_id = p.trace_id;
  t.model_id = p.model_id;
  t.task = p.task;
  t.routing_reason = p.routing_reason;
  t.latency_ms = p.latency_ms;
  t.input_tokens = p.input_tokens;
  t.output_tokens = p.output_tokens;
  t.cache_read_input_tokens = p.cache_read_input_tokens;
  t.cache_creation_input_tokens = p.cache_creation_input_tokens;
  t.timestamp = now;
  return t;
}

// Runs f and turns whatever standard exception leaves it into an InferenceError of the io kind.
// The handlers go from specific to general, since filesystem_error is itself a system_error. An
// InferenceError passes through untouched, so nested use, as when save_outcome_profiles calls
// write_outcome_profiles, doesn't wrap an error twice.
template <class F>
void as_io_error(F&& f) {
  try {
    f();
  } catch (const InferenceError&) {
    throw;
  } catch (const kiv::base::FileError& e) {
    // An error number of 0 would make an error_code that reads as success, so EIO stands in for
    // it.
    throw InferenceError::io(std::error_code(e.error_number() ? e.error_number() : EIO, std::generic_category()),
                             e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    throw InferenceError::io(e.code(), e.what());
  } catch (const std::system_error& e) {
    throw InferenceError::io(e.code(), e.what());
  } catch (const std::exception& e) {
    throw InferenceError::io(std::make_error_code(std::errc::io_error), e.what());
  }
}

}  // namespace

std::string_view task_type_name(TaskType task) noexcept {
  switch (task) {
    case TaskType::generate: return "generate";
    case TaskType::embed: return "embed";
    case TaskType::classify: return "classify";
    case TaskType::code: return "code";
    case TaskType::reasoning: return "reasoning";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new task type lacks a name.
  return "generate";
}

ModelOutcomeStats new_model_outcome_stats(std::string model_id, std::uint64_t updated_at_secs) {
  ModelOutcomeStats s;
  s.model_id = std::move(model_id);
  s.updated_at = updated_at_secs;
  return s;
}

// Finds the entry by the same task name the record functions use as key; nullptr means that no
// call of this task has been recorded for the model.
const TaskOutcomeStats* task_stats_for(const ModelOutcomeStats& stats, TaskType task) {
  const auto it = stats.task_stats.find(std::string(task_type_name(task)));
  return it == stats.task_stats.end() ? nullptr : &it->second;
}

// Counts characters rather than bytes, so the cut never falls inside a multi-byte one. A text of
// exactly kOutcomeTextLimit characters comes back whole; one character more and it is cut at the
// limit with "…" added, which makes the result one character longer than the limit.
std::string truncate_outcome_text(std::string_view text) {
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < text.size() && count < kOutcomeTextLimit) {
    offset += kiv::base::utf8::character_at(text, offset).size();
    ++count;
  }
  if (offset >= text.size()) return std::string(text);
  std::string out(text.substr(0, offset));
  out += "…";
  return out;
}

OutcomeTracker::OutcomeTracker(const kiv::base::Clock& clock, std::chrono::nanoseconds rate_limit_cooldown)
    : clock_(&clock), rate_limit_cooldown_(rate_limit_cooldown) {}

std::uint64_t OutcomeTracker::unix_now() const { return unix_seconds(*clock_); }

// Creates the model's entry on first use. The returned reference points into an unordered_map, so
// later insertions leave it valid, but erasing the entry would not.
ModelOutcomeStats& OutcomeTracker::stats_for(const std::string& model_id, std::uint64_t now) {
  auto it = profiles_.find(model_id);
  if (it == profiles_.end()) it = profiles_.emplace(model_id, new_model_outcome_stats(model_id, now)).first;
  return it->second;
}

// Keeps the queue bounded when nobody drains it: once full, the oldest record is dropped to make
// room for the new one.
void OutcomeTracker::queue(InferenceTrace trace) {
  if (completed_.size() >= kMaxCompletedTraces) completed_.pop_front();
  completed_.push_back(std::move(trace));
}

// Opens a trace; the record functions ignore an id that was not handed out here. The sequence
// number tells apart traces begun in the same second, such as "t-1000-1" and "t-1000-2".
std::string OutcomeTracker::new_trace_id(std::string_view model_id, TaskType task, std::string_view routing_reason) {
  ++trace_seq_;
  const std::uint64_t now = unix_now();
  std::string id = "t-" + std::to_string(now) + "-" + std::to_string(trace_seq_);
  PendingTrace p;
  p.trace_id = id;
  p.model_id = std::string(model_id);
  p.task = task;
  p.routing_reason = truncate_outcome_text(routing_reason);
  p.started_at = now;
  pending_.insert_or_assign(id, std::move(p));
  return id;
}

// Adds the call to the model's and the task's totals but leaves the trace pending. A later
// failure, record_unattributed_outcome or the sweep closes it, and only then does it reach the
// completed queue.
void OutcomeTracker::record_model_success(std::string_view trace_id, std::uint64_t latency_ms,
                                          std::uint64_t input_tokens, std::uint64_t output_tokens,
                                          std::uint64_t cache_read_input_tokens,
                                          std::uint64_t cache_creation_input_tokens) {
  const auto it = pending_.find(std::string(trace_id));
  if (it == pending_.end()) return;
  PendingTrace& p = it->second;
  p.latency_ms = latency_ms;
  p.input_tokens = input_tokens;
  p.output_tokens = output_tokens;
  p.cache_read_input_tokens = cache_read_input_tokens;
  p.cache_creation_input_tokens = cache_creation_input_tokens;
  // A reply without output tokens still counts as a call, with its latency and tokens, but not as
  // a success.
  const bool success = output_tokens > 0 && !p.error;
  if (success) p.success = true;

  const std::uint64_t now = unix_now();
  ModelOutcomeStats& s = stats_for(p.model_id, now);
  s.total_calls += 1;
  s.total_latency_ms += latency_ms;
  s.total_input_tokens += input_tokens;
  s.total_output_tokens += output_tokens;
  s.total_cache_read_input_tokens += cache_read_input_tokens;
  s.total_cache_creation_input_tokens += cache_creation_input_tokens;
  if (success) s.success_count += 1;

  TaskOutcomeStats& ts = s.task_stats[std::string(task_type_name(p.task))];
  ts.calls += 1;
  if (success) ts.successes += 1;
  // Running mean without a stored sum. calls has already been raised, so the divisor is at least
  // 1: a mean of 100 after one call and a new latency of 200 give 100 + (200 - 100) / 2 = 150.
  ts.avg_latency_ms += (static_cast<double>(latency_ms) - ts.avg_latency_ms) / static_cast<double>(ts.calls);

  s.updated_at = now;
  dirty_ = true;
}

// Counts the failure, lowers the quality averages as its class demands, and closes the trace at
// once, so a second report for the same id does nothing.
void OutcomeTracker::record_model_failure(std::string_view trace_id, std::string_view error,
                                          std::optional<std::uint16_t> status) {
  const auto it = pending_.find(std::string(trace_id));
  if (it == pending_.end()) return;
  PendingTrace& p = it->second;
  p.error = std::string(error);

  const std::uint64_t now = unix_now();
  ModelOutcomeStats& s = stats_for(p.model_id, now);
  s.total_calls += 1;
  s.fail_count += 1;

  const FailureClass kind = classify_failure(status, error);
  TaskOutcomeStats& ts = s.task_stats[std::string(task_type_name(p.task))];
  ts.failures += 1;
  switch (kind) {
    case FailureClass::rate_limit:
      // Uses the clock's now(), the same reading is_rate_limited subtracts from. A repeated limit
      // overwrites the time and so restarts the cooldown.
      rate_limited_.insert_or_assign(p.model_id, clock_->now());
      // A rate limit cuts quality far harder than a poor answer: 0.5 falls to 0.05 here, and to
      // 0.4 in the quality case below.
      s.ema_quality *= 0.1;
      s.quality_observations += 1;
      ts.ema_quality *= 0.1;
      ts.quality_observations += 1;
      break;
    case FailureClass::quality:
      s.ema_quality = 0.8 * s.ema_quality + 0.2 * 0.0;
      s.quality_observations += 1;
      ts.ema_quality *= 0.8;
      ts.quality_observations += 1;
      break;
    // Still counted as a failure above, but the quality averages and their observation counts stay
    // as they were.
    case FailureClass::not_quality:
      break;
  }
  s.updated_at = now;
  dirty_ = true;

  // The record is built before the erase below, because p refers into the pending entry that the
  // erase destroys.
  InferenceTrace record = closed_record(p, now);
  record.success = false;
  if (kind == FailureClass::quality) record.quality = 0.0;
  record.error = truncate_outcome_text(error);
  queue(std::move(record));
  pending_.erase(it);
}

// Closes a trace with an error that is held against no model: the record goes to the ledger queue,
// while the profiles, the rate limits and the dirty flag stay untouched.
void OutcomeTracker::record_unattributed_outcome(std::string_view trace_id, std::string_view error) {
  const auto it = pending_.find(std::string(trace_id));
  if (it == pending_.end()) return;
  InferenceTrace record = closed_record(it->second, unix_now());
  record.error = truncate_outcome_text(error);
  queue(std::move(record));
  pending_.erase(it);
}

void OutcomeTracker::sweep_pending_traces(std::uint64_t max_age_secs) {
  const std::uint64_t now = unix_now();
  // Guards the unsigned subtraction against wrapping. With now at 1000 and an age of 300 the
  // cutoff is 700: a trace started at 699 expires, one started at 700 stays.
  const std::uint64_t cutoff = now > max_age_secs ? now - max_age_secs : 0;
  if (cutoff == 0) return;
  // Closed in start order, so the ledger keeps the order in which the calls began.
  std::vector<const PendingTrace*> expired;
  for (const auto& [id, p] : pending_)
    if (p.started_at < cutoff) expired.push_back(&p);
  std::sort(expired.begin(), expired.end(), [](const PendingTrace* a, const PendingTrace* b) {
    return a->started_at != b->started_at ? a->started_at < b->started_at : a->trace_id < b->trace_id;
  });
  // The pointers in expired lead into pending_, so the ids are copied first and the entries erased
  // only after the last pointer has been used.
  std::vector<std::string> ids;
  for (const PendingTrace* p : expired) {
    ids.push_back(p->trace_id);
    if (p->latency_ms == 0) continue;  // never completed: dropped without a record
    InferenceTrace record = closed_record(*p, now);
    // Set only if record_model_success saw a real answer; otherwise the record keeps its default.
    if (p->success) record.success = true;
    queue(std::move(record));
  }
  for (const std::string& id : ids) pending_.erase(id);
}

// Hands the records over and empties the queue, so each one is returned once.
std::vector<InferenceTrace> OutcomeTracker::drain_completed_traces() {
  std::vector<InferenceTrace> out(std::make_move_iterator(completed_.begin()),
                                  std::make_move_iterator(completed_.end()));
  completed_.clear();
  return out;
}

// An entry whose cooldown has passed is not removed here; the comparison alone lifts the limit,
// and does so at exactly rate_limit_cooldown_.
bool OutcomeTracker::is_rate_limited(std::string_view model_id) const {
  if (rate_limited_.empty()) return false;
  const auto it = rate_limited_.find(std::string(model_id));
  if (it == rate_limited_.end()) return false;
  return clock_->now() - it->second < rate_limit_cooldown_;
}

namespace {

// The models come out in the map's iteration order, which is unspecified, so two saves of the same
// data may differ in order.
std::string outcome_profiles_text(const std::unordered_map<std::string, ModelOutcomeStats>& profiles) {
  std::string text;
  kiv::json::Writer w(text, /*pretty=*/true);
  w.begin_array();
  for (const auto& [id, stats] : profiles) kiv::json::Codec<ModelOutcomeStats>::write(w, stats);
  w.end_array();
  return text;
}

}  // namespace

void OutcomeTracker::save_outcome_profiles(const std::filesystem::path& path) const {
  as_io_error([&] { write_outcome_profiles(path, outcome_profiles_text(profiles_)); });
}

// The flag is cleared only once the save has returned. If it throws, the profiles stay dirty and
// the next call tries again.
bool OutcomeTracker::save_outcome_profiles_if_dirty(const std::filesystem::path& path) {
  if (!dirty_) return false;
  save_outcome_profiles(path);
  dirty_ = false;
  return true;
}

// For a caller that does the writing itself, for instance through write_outcome_profiles. The flag
// is cleared as soon as the text exists, so from then on getting it to disk is the caller's job.
std::optional<std::string> OutcomeTracker::take_outcome_profiles_text() {
  if (!dirty_) return std::nullopt;
  std::optional<std::string> text;
  as_io_error([&] { text = outcome_profiles_text(profiles_); });
  dirty_ = false;
  return text;
}

void write_outcome_profiles(const std::filesystem::path& path, const std::string& text) {
  as_io_error([&] {
    // A bare file name has no parent, and there is then no directory to create.
    if (path.has_parent_path()) kiv::base::create_private_directories(path.parent_path());
    kiv::base::write_file_atomic(path, text);
  });
}

void append_outcome_ledger(const std::filesystem::path& path, const std::vector<InferenceTrace>& traces) {
  append_traces(path, traces);
}

OutcomeAutoSave::OutcomeAutoSave(std::filesystem::path dir) : dir_(std::move(dir)) {}

// Presence alone counts, so an empty value disables the ledger too.
bool OutcomeAutoSave::ledger_disabled_by_environment() { return std::getenv("KIV_NO_OUTCOME_LEDGER") != nullptr; }

// Closes stale traces, then writes the ledger and the profiles, at most once in 60 seconds.
// Answers whether anything was written; a failed write is logged and not thrown to the caller.
bool OutcomeAutoSave::run(OutcomeTracker& tracker) {
  const auto now = tracker.clock().now();
  if (last_write_ && now - *last_write_ < std::chrono::seconds(60)) return false;
  // The sweep must come before the drain, so that traces it closes go out in this same batch.
  tracker.sweep_pending_traces(300);
  std::vector<InferenceTrace> drained = tracker.drain_completed_traces();
  bool wrote = false;
  try {
    // With the ledger disabled the drained records are simply dropped, while the profiles are
    // still saved.
    if (!ledger_disabled_by_environment() && !drained.empty()) {
      append_outcome_ledger(dir_ / kOutcomeLedgerFile, drained);
      wrote = true;
    }
    if (tracker.save_outcome_profiles_if_dirty(dir_ / kOutcomeProfilesFile)) wrote = true;
  } catch (const std::exception& e) {
    kiv::base::diag::warn(kOutcomeTrackerTarget, "auto-save outcomes failed: " + std::string(e.what()));
  }
  // Only a run that wrote something starts the 60-second wait; after an idle run the next call
  // looks again at once. A ledger append counts even if saving the profiles then failed.
  if (wrote) last_write_ = now;
  return wrote;
}

}  // namespace kiv::inference
