/*
 * Captures state before an action runs, turns a finished run into a list of events, and appends
 * that run as one JSON line to a file per day. Captures must be made before the actions execute,
 * since record_trajectory only receives the collected map and looks up each result's before-state
 * by action id. Building the record happens on the calling coroutine, and only the file work may
 * move to another thread. Write failures come back as text instead of exceptions, so the caller
 * decides whether they matter.
 */
#include "execution/trajectory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/file.hpp"
#include "kiv/base/runtime.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/engine/runtime.hpp"
#include "kiv/json/record.hpp"

namespace kiv::engine {

using namespace kiv::json::dsl;

KIV_JSON_DEFINE_ENUM(TrajectoryOutcome, "TrajectoryOutcome",
                     {TrajectoryOutcome::success, "success"},
                     {TrajectoryOutcome::failed, "failed"},
                     {TrajectoryOutcome::replan_success, "replan_success"},
                     {TrajectoryOutcome::replan_exhausted, "replan_exhausted"});

KIV_JSON_DEFINE(TrajectoryEvent, "TrajectoryEvent",
                field("kind", &TrajectoryEvent::kind),
                field("action_id", &TrajectoryEvent::action_id),
                field("tool", &TrajectoryEvent::tool),
                field("data", &TrajectoryEvent::data).or_default(),
                field("duration_ms", &TrajectoryEvent::duration_ms).or_default().skip_if_none(),
                field("state_before", &TrajectoryEvent::state_before).or_default().skip_if_none(),
                field("state_after", &TrajectoryEvent::state_after).or_default().skip_if_none(),
                field("reward", &TrajectoryEvent::reward).or_default().skip_if_none());

KIV_JSON_DEFINE(TrajectoryRecord, "TrajectoryRecord",
                field("proposal_id", &TrajectoryRecord::proposal_id),
                field("source", &TrajectoryRecord::source),
                field("action_count", &TrajectoryRecord::action_count),
                field("events", &TrajectoryRecord::events),
                field("outcome", &TrajectoryRecord::outcome),
                field("timestamp", &TrajectoryRecord::timestamp),
                field("duration_ms", &TrajectoryRecord::duration_ms),
                field("replan_attempts", &TrajectoryRecord::replan_attempts));

namespace {

// Trajectory lines carry state values, which may be private.
constexpr mode_t kTrajectoryFileMode = 0600;

// The event kind and reward for one status. A missing reward differs from 0.0: a skipped action is
// left unjudged, while a failed or rejected one scores zero.
struct StatusView {
  const char* kind;
  std::optional<double> reward;
};

StatusView status_view(ir::ActionStatus status) {
  switch (status) {
    case ir::ActionStatus::rejected:
      return {"action_rejected", 0.0};
    case ir::ActionStatus::succeeded:
      return {"action_succeeded", 1.0};
    case ir::ActionStatus::failed:
      return {"action_failed", 0.0};
    case ir::ActionStatus::skipped:
      return {"action_skipped", std::nullopt};
    default:
      return {"unknown", std::nullopt};
  }
}

// A duration in whole milliseconds; none for a value that is not a finite, non-negative number.
std::optional<std::uint64_t> whole_millis(const std::optional<double>& ms) {
  // The finite check also drops NaN, which the comparison with 0.0 alone would let through.
  if (!ms || !std::isfinite(*ms) || *ms < 0.0) return std::nullopt;
  const double rounded = std::round(*ms);
  // The bound is 2^64, one above the largest 64-bit value. Casting a double that large would be
  // undefined behaviour, so it is capped first. Ordinary values round half away from zero: 2.5
  // becomes 3.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// `snapshot_state_keys` of keys in byte order, each once.
template <typename Keys>
void snapshot_sorted_keys(const state::StateStore& store, const Keys& keys, BeforeState& out,
                          const std::optional<std::string>& tenant_id) {
  std::string prefix;
  // An absent and an empty tenant id both mean no prefix, so keys are read under their plain
  // names. The id is checked once, before the first read, so a bad one throws with `out`
  // untouched.
  if (tenant_id && !tenant_id->empty()) {
    state::require_valid_tenant_id(*tenant_id);
    prefix = state::tenant_prefix(*tenant_id);
  }
  std::string name;
  for (const auto& key : keys) {
    name.assign(prefix).append(key);
    // The store is asked for the prefixed name, but the result is filed under the key as the
    // action wrote it. A key already in `out` gets the newer value; an absent one leaves any older
    // entry in place.
    if (auto value = store.store_get(name)) out.insert_or_assign(std::string(key), std::move(*value));
  }
}

}  // namespace

void snapshot_state_keys(const state::StateStore& store, const std::set<std::string>& keys,
                         BeforeState& out, const std::optional<std::string>& tenant_id) {
  snapshot_sorted_keys(store, keys, out, tenant_id);
}

BeforeState capture_state_before(const state::StateStore& store, const ir::Action& action,
                                 const std::optional<std::string>& tenant_id) {
  // The views point into the action's own strings, so collecting keys copies no text; the action
  // must stay unchanged until the snapshot below is done.
  std::vector<std::string_view> keys(action.state_dependencies.begin(),
                                     action.state_dependencies.end());
  for (const auto& effect : action.expected_effects) keys.emplace_back(effect.first);
  // A state_write names its target in a parameter, so the key is picked up even when the action
  // does not declare it. A "key" that is not a string is passed over.
  if (action.type == ir::ActionType::state_write) {
    if (auto it = action.parameters.find("key"); it != action.parameters.end()) {
      if (const std::string* key = it->second.get_string()) keys.emplace_back(*key);
    }
  }
  BeforeState before;
  if (keys.empty()) return before;
  std::sort(keys.begin(), keys.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it. A key that is both a
  // dependency and an expected effect is then read once.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  snapshot_sorted_keys(store, keys, before, tenant_id);
  return before;
}

std::vector<TrajectoryEvent> trajectory_events_from_results(
    const std::vector<ir::ActionResult>& results, const ir::ActionProposal& plan,
    const BeforeStates& before_states) {
  // Action id -> the tool of the plan's first action with that id.
  std::unordered_map<std::string_view, const std::optional<std::string>*> tools;
  // Keys and values of this index refer into `plan`, which must outlive it. try_emplace leaves an
  // existing entry alone, which is what makes the first action win when two share an id.
  tools.reserve(plan.actions.size());
  for (const ir::Action& action : plan.actions) tools.try_emplace(action.id, &action.tool);

  std::vector<TrajectoryEvent> events;
  events.reserve(results.size());
  for (const ir::ActionResult& result : results) {
    const StatusView view = status_view(result.status);
    TrajectoryEvent event;
    event.kind = view.kind;
    event.reward = view.reward;
    event.action_id = result.action_id;
    // A result whose id is not in the plan still yields an event, just without a tool.
    if (auto it = tools.find(result.action_id); it != tools.end()) event.tool = *it->second;
    event.data = json::Value(json::Object{});
    if (result.error) event.data.set("error", json::Value(*result.error));
    event.duration_ms = whole_millis(result.duration_ms);
    if (auto it = before_states.find(result.action_id); it != before_states.end()) {
      event.state_before = it->second;
    }
    if (!result.state_changes.empty()) event.state_after = result.state_changes;
    events.push_back(std::move(event));
  }
  return events;
}

std::string trajectory_file_name(json::Timestamp timestamp) {
  // floor rounds towards the past, also before 1970: one second before the epoch falls on
  // 1969-12-31, where a truncating cast would give 1970-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(timestamp);
  const std::chrono::year_month_day date{day};
  return fmt::format("trajectories-{:04}-{:02}-{:02}.jsonl", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<std::string> append_trajectory(const std::filesystem::path& directory,
                                             const TrajectoryRecord& record) {
  // The error_code overload reports a failure without throwing, and a directory that already
  // exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    return fmt::format("failed to create trajectory directory {}: {}",
                       base::utf8::quoted_excerpt(directory.string()),
                       ec.message());
  }
  try {
    // The line is serialized in full before the file is opened, so a record that cannot be encoded
    // leaves the file untouched. Whatever derives from std::exception in this block is returned as
    // its text.
    const std::string line = json::write(record);
    base::AppendFile file(directory / trajectory_file_name(record.timestamp), kTrajectoryFileMode);
    file.append_line(line);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// The parameters are references held across a suspension, so the caller must keep the arguments
// alive until the awaitable finishes.
boost::asio::awaitable<std::optional<std::string>> record_trajectory(
    Runtime& runtime, const ir::ActionProposal& submitted, const ir::ActionProposal& plan,
    const ir::ProposalResult& proposal_result, TrajectoryOutcome outcome,
    std::uint32_t replan_attempts, const BeforeStates& before_states) {
  // Without a store it returns before any event is built, so a run that is not recorded pays next
  // to nothing.
  if (!runtime.run_settings.trajectory_store) co_return std::nullopt;

  TrajectoryRecord record;
  record.proposal_id = submitted.id;
  record.source = submitted.source;
  record.action_count = plan.actions.size();
  record.events = trajectory_events_from_results(proposal_result.results, plan, before_states);
  record.outcome = outcome;
  // The clock's time is brought to the resolution of json::Timestamp; the same value is written in
  // the record and picks the day's file.
  record.timestamp = std::chrono::time_point_cast<json::Timestamp::duration>(
      runtime.clock.system_now());
  record.duration_ms = proposal_result.cost.total_duration_ms;
  record.replan_attempts = replan_attempts;

  if (base::AsyncRuntime::current() != nullptr) {
    // The job owns a copy of the directory and the moved record, so the blocking thread does not
    // touch the runtime or this frame's locals. `record` is spent after this, which is why the
    // branch always returns.
    auto job = [dir = *runtime.run_settings.trajectory_store, rec = std::move(record)] {
      return append_trajectory(dir, rec);
    };
    co_return co_await base::run_blocking(std::move(job));
  }
  // Outside an async runtime there is no pool to hand the work to, so the file is written on the
  // calling thread.
  co_return append_trajectory(*runtime.run_settings.trajectory_store, record);
}

}  // namespace kiv::engine
