// OutcomeTracker: the memory of the adaptive router. Every routed generate call opens a trace
// once a model is chosen and closes it when the attempt ends (failure, a failure that says
// nothing about the model, or expiry by a sweep). Closed traces queue up (at most 5000, the
// oldest dropped first) until the auto-save drains them into the ledger
// "outcome_ledger.jsonl"; per-model and per-task statistics (`ModelOutcomeStats`,
// `TaskOutcomeStats`) feed route scoring and are saved as "outcome_profiles.json".
//
// A failure is classified by `classify_failure` (inference_error.hpp): by its status when it
// has one, by its text otherwise. A rate-limit failure (status 429) puts the model into the
// rate-limited set, which the router's candidate filter consults. An entry expires after
// `rate_limit_cooldown` (60 s by default) on the tracker's clock, so one throttled call does not
// keep a model out of routing for the life of the process.
//
// Time comes from the kiv-base clock given at construction (Unix seconds from its wall clock,
// rate-limit expiry from its monotonic clock). The tracker has no lock, thread or timer of its
// own: the owner calls every operation under its own lock. The two file writers take values and
// may run outside that lock; they write through kiv-base's append-only writer (new file 0600)
// and atomic writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/base/clock.hpp"
#include "kiv/inference/records/inference_trace.hpp"
#include "kiv/json/codec.hpp"

namespace kiv::inference {

// The task of a routed request: the same five values the ledger writes.
using TaskType = TaskKind;

// "generate", "embed", "classify", "code", "reasoning".
std::string_view task_type_name(TaskType task) noexcept;

inline constexpr std::size_t kMaxCompletedTraces = 5000;
inline constexpr std::size_t kOutcomeTextLimit = 256;
inline constexpr std::chrono::seconds kDefaultRateLimitCooldown{60};
inline constexpr std::string_view kOutcomeLedgerFile = "outcome_ledger.jsonl";
inline constexpr std::string_view kOutcomeProfilesFile = "outcome_profiles.json";

struct TaskOutcomeStats {
  std::uint64_t calls = 0;  // calls recorded with a measured latency (successes path only)
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  double avg_latency_ms = 0.0;  // running mean over `calls`
  double ema_quality = 0.0;
  std::uint64_t prior_sample_size = 0;
  std::uint64_t quality_observations = 0;
  bool operator==(const TaskOutcomeStats&) const = default;
};
KIV_JSON_DECLARE(TaskOutcomeStats);

struct ModelOutcomeStats {
  std::string model_id;
  std::uint64_t total_calls = 0;
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read_input_tokens = 0;
  std::uint64_t total_cache_creation_input_tokens = 0;
  std::map<std::string, TaskOutcomeStats> task_stats;  // keyed by task name
  double ema_quality = 0.5;
  std::uint64_t prior_sample_size = 0;
  std::uint64_t quality_observations = 0;
  double quality_per_1k_tokens = 0.0;
  std::uint64_t updated_at = 0;  // Unix seconds
  bool operator==(const ModelOutcomeStats&) const = default;
};
KIV_JSON_DECLARE(ModelOutcomeStats);

// The start state of a model's statistics, stamped `updated_at_secs`.
ModelOutcomeStats new_model_outcome_stats(std::string model_id, std::uint64_t updated_at_secs);

// The statistics of one task inside a model's profile, or nullptr.
const TaskOutcomeStats* task_stats_for(const ModelOutcomeStats& stats, TaskType task);

struct PendingTrace {
  std::string trace_id;
  std::string model_id;
  TaskType task = TaskType::generate;
  std::string routing_reason;
  std::optional<std::string> error;
  std::uint64_t latency_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t started_at = 0;  // Unix seconds
  bool success = false;
};

// At most 256 Unicode scalar values; a longer text becomes its first 256 followed by "…".
std::string truncate_outcome_text(std::string_view text);

class OutcomeTracker {
 public:
  explicit OutcomeTracker(const kiv::base::Clock& clock = kiv::base::real_clock(),
                          std::chrono::nanoseconds rate_limit_cooldown = kDefaultRateLimitCooldown);

  // Opens a trace "t-{unix seconds}-{counter}" (the first counter is 1) and returns its id.
  std::string new_trace_id(std::string_view model_id, TaskType task, std::string_view routing_reason);
  // Fills an open trace with the measured figures and counts the call; the trace stays open.
  void record_model_success(std::string_view trace_id, std::uint64_t latency_ms, std::uint64_t input_tokens,
                            std::uint64_t output_tokens, std::uint64_t cache_read_input_tokens,
                            std::uint64_t cache_creation_input_tokens);
  // Closes an open trace as failed with the error text, classifying the failure by its status
  // (the status of the provider's answer), or by the text when it has none.
  void record_model_failure(std::string_view trace_id, std::string_view error,
                            std::optional<std::uint16_t> status = std::nullopt);
  // Closes an open trace without touching any statistics.
  void record_unattributed_outcome(std::string_view trace_id, std::string_view error);
  // Closes the open traces started more than `max_age_secs` ago.
  void sweep_pending_traces(std::uint64_t max_age_secs);
  // Takes every queued closed trace, oldest first.
  std::vector<InferenceTrace> drain_completed_traces();

  // Whether the model is in the rate-limited set and its entry has not expired.
  bool is_rate_limited(std::string_view model_id) const;

  // Writes every profile as a two-space-indented JSON array (no trailing line break),
  // atomically. Throws InferenceError (kind Io) on failure.
  void save_outcome_profiles(const std::filesystem::path& path) const;
  // Saves only when the profiles changed since the last save; returns whether it wrote.
  // On failure the error propagates and the profiles stay marked as changed.
  bool save_outcome_profiles_if_dirty(const std::filesystem::path& path);
  // The same in two steps, so that the file is written without the tracker's lock: the text
  // to save when the profiles changed (they count as saved from here), and, when writing it
  // failed, the profiles marked as changed again.
  std::optional<std::string> take_outcome_profiles_text();
  void mark_outcome_profiles_changed() noexcept { dirty_ = true; }

  const std::unordered_map<std::string, ModelOutcomeStats>& profiles() const noexcept { return profiles_; }
  std::unordered_map<std::string, ModelOutcomeStats>& profiles() noexcept { return profiles_; }
  const std::unordered_map<std::string, PendingTrace>& pending() const noexcept { return pending_; }
  const std::deque<InferenceTrace>& completed() const noexcept { return completed_; }
  bool dirty() const noexcept { return dirty_; }
  std::uint64_t trace_seq() const noexcept { return trace_seq_; }
  const kiv::base::Clock& clock() const noexcept { return *clock_; }

 private:
  std::uint64_t unix_now() const;
  ModelOutcomeStats& stats_for(const std::string& model_id, std::uint64_t now);
  void queue(InferenceTrace trace);

  const kiv::base::Clock* clock_;
  std::chrono::nanoseconds rate_limit_cooldown_;
  std::deque<InferenceTrace> completed_;
  std::unordered_map<std::string, ModelOutcomeStats> profiles_;
  std::unordered_map<std::string, PendingTrace> pending_;
  // Model id -> monotonic time of its latest rate-limit failure.
  std::unordered_map<std::string, kiv::base::Clock::Instant> rate_limited_;
  std::uint64_t trace_seq_ = 0;
  bool dirty_ = false;
};

// Appends one compact JSON line per trace; nothing for an empty list. Creates the parent
// directories and the file (0600). Throws InferenceError (kind Io); lines already written stay.
void append_outcome_ledger(const std::filesystem::path& path, const std::vector<InferenceTrace>& traces);
// Writes a text of take_outcome_profiles_text() to `path`, atomically. Throws InferenceError
// (kind Io) on failure.
void write_outcome_profiles(const std::filesystem::path& path, const std::string& text);

// The auto-save of the generate path. `run` does nothing when an earlier run wrote something
// less than 60 s ago (on the tracker's clock). Otherwise it sweeps traces older than 300 s,
// drains the queue, appends the drained traces to {dir}/outcome_ledger.jsonl (skipped, the
// traces discarded, when KIV_NO_OUTCOME_LEDGER is set or `ledger_enabled` is false) and then
// saves {dir}/outcome_profiles.json when the profiles changed. A failure is reported as the
// event "auto-save outcomes failed: {}" (target kiv_inference) and never thrown. The caller
// holds its lock on the tracker around the call. Returns whether something was written.
class OutcomeAutoSave {
 public:
  explicit OutcomeAutoSave(std::filesystem::path dir);
  bool run(OutcomeTracker& tracker);
  // Whether KIV_NO_OUTCOME_LEDGER is set (to any value).
  static bool ledger_disabled_by_environment();

 private:
  std::filesystem::path dir_;
  std::optional<kiv::base::Clock::Instant> last_write_;
};

}  // namespace kiv::inference
