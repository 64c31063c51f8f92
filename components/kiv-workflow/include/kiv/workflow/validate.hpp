// Static checks of a workflow definition before anything runs.
//
// - `validate_workflow`: every structural check in a fixed order (duplicate ids, the start
//   stage, edge ends, compensations, approval gates, dedup and deliver steps, reachability,
//   cycles, nested workflows, proposals, loops and fan-outs, the nesting limit), collecting every
//   problem as an error or a warning; `valid` is true when no error was found. Never fails.
// - `check_edge_branch_keys`: advisory texts about edge conditions and proposal state
//   dependencies on keys that no stage writes.
// - `exceeds_nesting_limit`: whether a step nests loop, for-each and sub-workflow bodies at
//   least `limit` levels deep; the run loop applies the same rule.
// - `issue_debug_text`: an issue in its debug form, as `verify_workflow` answers it:
//   WorkflowIssue { severity: "error", stage_id: Some("fetch"), message: "..." }.
//
// Stage ids and keys compare byte for byte; "empty" means empty after trimming Unicode white
// space. The reachable and unreachable lists come sorted. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/workflow/records.hpp"

namespace kiv::workflow {

inline constexpr std::uint32_t kNestingLimit = 32;
inline constexpr std::uint64_t kProposalActionLimit = 100;

struct WorkflowIssue {
  std::string severity;  // "error" or "warning"
  std::string message;
  std::optional<std::string> stage_id;

  bool operator==(const WorkflowIssue&) const = default;
};

struct WorkflowValidationReport {
  std::vector<WorkflowIssue> issues;
  std::vector<std::string> reachable_stages;    // sorted
  std::vector<std::string> unreachable_stages;  // sorted
  bool valid = true;
  bool has_cycles = false;
};

WorkflowValidationReport validate_workflow(const Workflow& workflow);

std::vector<std::string> check_edge_branch_keys(const Workflow& workflow);

bool exceeds_nesting_limit(const StageStep& step, std::uint32_t limit);

std::string issue_debug_text(const WorkflowIssue& issue);

}  // namespace kiv::workflow
