// Trajectory capture: the states actions saw before they ran, and the one JSON line per finished
// proposal run that lists its steps with those states, the changes they made and a reward.
//
// - `capture_state_before` copies, just before an action runs, the current values of the keys
//   the action declares (its state_dependencies, the keys of its expected_effects and, for a
//   state_write, a string "key" parameter), read in the run's tenant and keyed as the action
//   names them. Absent keys are left out. Each key is read on its own, so the map is not one
//   atomic view of the store.
// - `trajectory_events_from_results` turns a run's results into `TrajectoryEvent`s, one per
//   result in result order: kind and reward from the status (rejected "action_rejected" 0.0,
//   succeeded "action_succeeded" 1.0, failed "action_failed" 0.0, skipped "action_skipped" no
//   reward, anything else "unknown" no reward), the tool of the plan's first action with that id,
//   data {"error": text} or {}, the duration in whole milliseconds (rounded), the captured
//   before-state when there is one (possibly empty) and the state changes when there are some.
// - `append_trajectory` appends a record as one JSON line to "trajectories-%Y-%m-%d.jsonl" (the
//   UTC date of the record's timestamp) in the given directory, creating the directory and the
//   file (mode 0600: the lines carry state values) when missing.
// - `record_trajectory` builds the record of a run and appends it to the runtime's
//   `trajectory_store`; it does nothing without one.
//
// JSON of a record: proposal_id, source, action_count, events, outcome (by name), timestamp (RFC
// 3339 UTC), duration_ms, replan_attempts. Of an event: kind, action_id (text or null), tool (text
// or null), data, then duration_ms, state_before, state_after and reward only when present.
//
// Thread safety: plain values and reentrant functions; the store locks itself per read, and
// concurrent appends to one file write whole lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/state/store.hpp"

namespace kiv::engine {

class Runtime;

// The values an action's keys had just before it ran (key as the action names it -> value).
using BeforeState = ir::ValueMap;
// Action id -> before-state; a later capture for one id replaces the earlier one.
using BeforeStates = std::map<std::string, BeforeState, std::less<>>;

enum class TrajectoryOutcome { success, failed, replan_success, replan_exhausted };

struct TrajectoryEvent {
  std::string kind;
  std::optional<std::string> action_id;
  std::optional<std::string> tool;
  json::Value data;
  std::optional<std::uint64_t> duration_ms;
  std::optional<ir::ValueMap> state_before;
  std::optional<ir::ValueMap> state_after;
  std::optional<double> reward;

  bool operator==(const TrajectoryEvent&) const = default;
};

struct TrajectoryRecord {
  // Of the proposal as submitted.
  std::string proposal_id;
  std::string source;
  // Actions of the plan that ran last (after replanning, the last revised plan).
  std::uint64_t action_count = 0;
  std::vector<TrajectoryEvent> events;
  TrajectoryOutcome outcome = TrajectoryOutcome::success;
  json::Timestamp timestamp{};
  // The run's total_duration_ms.
  double duration_ms = 0.0;
  std::uint32_t replan_attempts = 0;

  bool operator==(const TrajectoryRecord&) const = default;
};

KIV_JSON_DECLARE(TrajectoryOutcome);
KIV_JSON_DECLARE(TrajectoryEvent);
KIV_JSON_DECLARE(TrajectoryRecord);

// Reads each of `keys` (as the action names it) in the tenant's part of the store and inserts
// the present ones into `out`. Throws state::InvalidTenantId for a tenant id holding ':'.
void snapshot_state_keys(const state::StateStore& store, const std::set<std::string>& keys,
                         BeforeState& out, const std::optional<std::string>& tenant_id = {});

// The before-state of `action`; empty, without touching the store, when it declares no key.
// Throws state::InvalidTenantId for a tenant id holding ':'.
BeforeState capture_state_before(const state::StateStore& store, const ir::Action& action,
                                 const std::optional<std::string>& tenant_id = {});

std::vector<TrajectoryEvent> trajectory_events_from_results(
    const std::vector<ir::ActionResult>& results, const ir::ActionProposal& plan,
    const BeforeStates& before_states);

// "trajectories-2024-05-01.jsonl" for a timestamp on that UTC date.
std::string trajectory_file_name(json::Timestamp timestamp);

// Appends `record` to the day's file under `directory`; nullopt on success, else the error text.
std::optional<std::string> append_trajectory(const std::filesystem::path& directory,
                                             const TrajectoryRecord& record);

// Builds the run's record (the submitted proposal's id and source, the ran plan's action count
// and tools, the result's events and total duration, `outcome`, `replan_attempts`, the runtime
// clock's current time) and appends it to `runtime.run_settings.trajectory_store`. Nullopt when written or
// when the runtime has no trajectory store, else the writer's error text. The file work runs on
// the blocking pool when called on an async runtime's worker.
boost::asio::awaitable<std::optional<std::string>> record_trajectory(
    Runtime& runtime, const ir::ActionProposal& submitted, const ir::ActionProposal& plan,
    const ir::ProposalResult& proposal_result, TrajectoryOutcome outcome,
    std::uint32_t replan_attempts, const BeforeStates& before_states);

}  // namespace kiv::engine
