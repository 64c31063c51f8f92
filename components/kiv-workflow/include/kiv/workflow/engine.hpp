// The types every part of the workflow engine passes around:
// - `WorkflowEngine`: the shared parts of a multi-agent run (`multi::SharedInfra`) and the
//   optional directory of de-duplication stores. Runs borrow it; nested runs use the same one.
// - `WorkflowState` (records.hpp): the run's map from text keys to JSON values.
// - `WorkflowError`: the engine's error, twelve kinds, each with its fixed text (`text()`), which
//   is what reaches results, state keys and callers.
// - `StepOutcome`: what a step that succeeded hands back: its output, answer and state updates.
//
// Plain values; an engine is shared read-only between the tasks of a run (its infra's parts are
// themselves thread-safe).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "kiv/base/clock.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/workflow/records.hpp"

namespace kiv::workflow {

struct WorkflowEngine {
  multi::SharedInfra infra;
  std::optional<std::filesystem::path> dedup_dir;  // none: the per-user default
  // Runs the agent turns of pattern steps; a pattern step fails without one.
  std::shared_ptr<multi::AgentRunner> runner;
  // The clock of lock waits, and how long a dedup step waits for its store's lock.
  const base::Clock* clock = &base::real_clock();
  base::Clock::Duration dedup_lock_limit = std::chrono::seconds(30);
};

// An engine over a new shared infra (`multi::new_shared_infra`), the default store directory and
// `runner`.
WorkflowEngine new_workflow_engine(std::shared_ptr<multi::AgentRunner> runner = nullptr);

namespace error {
// "stage '{}' failed: {}"
struct StageFailed {
  std::string stage;
  std::string message;
  bool operator==(const StageFailed&) const = default;
};
// "edge condition unsatisfied: {} -> {}"
struct EdgeConditionUnsatisfied {
  std::string from;
  std::string to;
  bool operator==(const EdgeConditionUnsatisfied&) const = default;
};
// "compensation failed at stage '{}': {}"
struct CompensationFailed {
  std::string stage;
  std::string message;
  bool operator==(const CompensationFailed&) const = default;
};
// "workflow verification failed: {}"
struct VerificationFailed {
  std::string message;
  bool operator==(const VerificationFailed&) const = default;
};
// "stage not found: '{}'"
struct StageNotFound {
  std::string stage;
  bool operator==(const StageNotFound&) const = default;
};
// "no start stage defined"
struct NoStartStage {
  bool operator==(const NoStartStage&) const = default;
};
// "agent error: {}" with the MultiError's own text
struct Agent {
  multi::MultiError error;
  bool operator==(const Agent&) const = default;
};
// "cycle limit reached after {} iterations"
struct CycleLimit {
  std::uint32_t limit = 0;
  bool operator==(const CycleLimit&) const = default;
};
// "stage '{}' timed out after {}ms"
struct StageTimeout {
  std::string stage;
  std::uint64_t timeout_ms = 0;
  bool operator==(const StageTimeout&) const = default;
};
// "invalid resume: {}"
struct InvalidResume {
  std::string message;
  bool operator==(const InvalidResume&) const = default;
};
// "invalid approval input: {}"
struct InvalidApprovalInput {
  std::string message;
  bool operator==(const InvalidApprovalInput&) const = default;
};
// "approval gates inside sub-workflows are not yet supported (stage '{}')"
struct ApprovalInSubWorkflow {
  std::string stage;
  bool operator==(const ApprovalInSubWorkflow&) const = default;
};
}  // namespace error

struct WorkflowError
    : std::variant<error::StageFailed, error::EdgeConditionUnsatisfied, error::CompensationFailed,
                   error::VerificationFailed, error::StageNotFound, error::NoStartStage, error::Agent,
                   error::CycleLimit, error::StageTimeout, error::InvalidResume, error::InvalidApprovalInput,
                   error::ApprovalInSubWorkflow> {
  using variant::variant;
  const variant& base() const noexcept { return *this; }

  // The kind's fixed text filled with what it carries.
  std::string text() const;
};

struct StepOutcome {
  StageOutput output;
  std::string answer;
  WorkflowState state_updates;

  bool operator==(const StepOutcome&) const = default;
};

}  // namespace kiv::workflow
