// The workflow records: the graph (`Workflow`, `Stage`, `Edge`, `CompensationHandler`), the
// eight step kinds (`StageStep`), what stages produce (`StageOutput`), the results of stages,
// compensations, sinks and whole runs, the checkpoint of a paused run (`PausedWorkflow`) and one
// line of the checkpoint listing (`PausedRunSummary`); with the choice of the next stage and the
// test of edge conditions.
//
// JSON (kiv::json::read / from_value / write / to_value):
// - members may come in any order; unknown members are ignored and never written back; a member
//   given twice, a missing required member or a value of the wrong kind refuses the whole record
//   with the reader's message. Plain records also read from an array of their members in order.
// - the tagged records (`StageStep`, `CompensationHandler`, `StageOutput`) carry their tag in
//   "type": it may stand anywhere when read and is written first; tags are matched exactly.
// - written straight to text, members come in declaration order. Left out when absent or empty:
//   `Workflow::goal`, `Stage::compensation` and `timeout_ms`, `ApprovalField::options`,
//   `DedupStep::hash_fields` and `ttl_secs`, `DeliverStep::payload_key`, the `error` of stage,
//   compensation and sink results, `DeliverSinkResult::result` and `WorkflowResult::paused`.
//   Null reads as absent for exactly these optional members; every other member refuses null.
//   Everything else is always written, with its default when it was never set.
// - floats (durations) read any JSON number and are written with a fraction ("12.0");
//   date-times are RFC 3339 in UTC ending in "Z".
// - reading what was written gives back an equal record, to any depth of nesting.
//
// Plain values that own everything they hold (nested bodies, workflows and results included);
// distinct records may be used from different threads. The functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/ir/plan.hpp"
#include "kiv/ir/result.hpp"
#include "kiv/json/codec.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/json/value.hpp"
#include "kiv/multi/records.hpp"
#include "kiv/multi/review_finding.hpp"
#include "kiv/workflow/boxed.hpp"

namespace kiv::workflow {

// The state of one run: text keys to JSON values. Order carries no meaning.
using WorkflowState = std::map<std::string, kiv::json::Value>;

// The state key that holds the workflow's goal, re-anchored after every stage (the drift
// anchor): reserved, so no approval gate may answer under it.
inline constexpr char kGoalKey[] = "goal";
// Free-form annotations and options.
using ValueMap = std::map<std::string, kiv::json::Value>;

struct Workflow;
struct StageStep;
struct StageOutput;
struct WorkflowResult;

// ---- steps -------------------------------------------------------------------------------------

// Runs a multi-agent pattern.
struct PatternStep {
  multi::PatternKind pattern = multi::PatternKind::swarm_parallel;  // required
  std::string task;                                                 // required
  std::vector<multi::AgentSpec> agents;                             // required
  ValueMap config;                                                  // default {}

  bool operator==(const PatternStep&) const = default;
};

// Executes an action proposal; also the payload of a proposal compensation.
struct ProposalStep {
  ir::ActionProposal proposal;  // required

  bool operator==(const ProposalStep&) const = default;
};

// Runs a nested workflow as one stage.
struct SubWorkflowStep {
  Boxed<Workflow> workflow;  // required

  bool operator==(const SubWorkflowStep&) const = default;
};

// One input of an approval response.
struct ApprovalField {
  std::string name;                  // required
  std::string label;                 // default ""
  std::string field_type = "text";   // "options" restricts the answer to `options`
  std::vector<std::string> options;  // left out when empty
  bool required = false;

  bool operator==(const ApprovalField&) const = default;
};

// An approval gate: the run pauses here.
struct ApprovalStep {
  std::string prompt;                 // required
  std::vector<ApprovalField> fields;  // default []
  std::string output_key;             // required

  bool operator==(const ApprovalStep&) const = default;
};

// Repeats a body until conditions hold, at most `max_iterations` times.
struct LoopUntilStep {
  Boxed<StageStep> body;                  // required
  std::vector<ir::Precondition> until;    // default []
  std::uint32_t max_iterations = 0;       // required

  bool operator==(const LoopUntilStep&) const = default;
};

// Runs a body once per item of the array under `items_from`.
struct ForEachStep {
  std::string items_from;             // required
  Boxed<StageStep> body;              // required
  std::uint64_t max_concurrent = 0;   // 0 and 1: one at a time

  bool operator==(const ForEachStep&) const = default;
};

// Passes on only the items no earlier run has passed on.
struct DedupStep {
  std::string items_from;                 // required
  std::string into;                       // required
  std::string store;                      // required
  std::vector<std::string> hash_fields;   // left out when empty; empty: the whole item
  std::optional<std::uint64_t> ttl_secs;  // left out when absent; absent: for ever

  bool operator==(const DedupStep&) const = default;
};

// Hands a payload to one or more sinks.
struct DeliverStep {
  std::vector<ir::ActionProposal> sinks;   // required
  std::optional<std::string> payload_key;  // left out when absent

  bool operator==(const DeliverStep&) const = default;
};

// What a stage does: one of the eight kinds, tagged by "type" ("pattern", "proposal",
// "sub_workflow", "approval", "loop_until", "for_each", "dedup", "deliver"). Recursive, so a
// type of its own deriving from the variant; visit it as its base.
struct StageStep : std::variant<PatternStep, ProposalStep, SubWorkflowStep, ApprovalStep, LoopUntilStep,
                                ForEachStep, DedupStep, DeliverStep> {
  using variant::variant;
  const variant& base() const noexcept { return *this; }
  variant& base() noexcept { return *this; }
};

// The compensation that runs the step of another stage of the workflow.
struct StageRefCompensation {
  std::string stage_id;  // required

  bool operator==(const StageRefCompensation&) const = default;
};

// What undoes a stage's effect: "proposal" (a `ProposalStep`) or "stage_ref".
using CompensationHandler = std::variant<ProposalStep, StageRefCompensation>;

// ---- the graph ---------------------------------------------------------------------------------

struct Stage {
  std::string id;                                  // required
  std::string name;                                // required
  StageStep step;                                  // required
  std::optional<CompensationHandler> compensation;  // left out when absent
  std::optional<std::uint64_t> timeout_ms;         // left out when absent
  ValueMap metadata;                               // default {}

  bool operator==(const Stage&) const = default;
};

struct Edge {
  std::string from;                          // required
  std::string to;                            // required
  std::vector<ir::Precondition> conditions;  // default []
  std::string label;                         // default ""

  bool operator==(const Edge&) const = default;
};

inline constexpr std::uint32_t kDefaultMaxIterations = 100;

struct Workflow {
  std::string id;                                       // required
  std::string name;                                     // required
  std::string start;                                    // required
  std::optional<std::string> goal;                      // left out when absent
  std::vector<Stage> stages;                            // required
  std::vector<Edge> edges;                              // required ([] is fine)
  std::uint32_t max_iterations = kDefaultMaxIterations;  // default 100
  ValueMap metadata;                                    // default {}

  bool operator==(const Workflow&) const = default;
};

// ---- results -----------------------------------------------------------------------------------

enum class StageStatus { succeeded, failed, skipped, compensated };

// One sink of a delivery stage.
struct DeliverSinkResult {
  std::string sink_id;                        // required
  bool ok = false;                            // required
  std::optional<ir::ProposalResult> result;   // left out when absent: the sink did not run
  std::optional<std::string> error;           // left out when absent

  bool operator==(const DeliverSinkResult&) const = default;
};

namespace output {
struct Pattern {
  std::vector<multi::AgentOutput> outputs;
  std::string final_answer;
  bool operator==(const Pattern&) const = default;
};
struct Proposal {
  ir::ProposalResult result;
  bool operator==(const Proposal&) const = default;
};
struct SubWorkflow {
  Boxed<WorkflowResult> result;
  bool operator==(const SubWorkflow&) const = default;
};
struct Approval {
  kiv::json::Value response;  // required; null counts as given
  bool operator==(const Approval&) const = default;
};
struct Review {
  bool passed = false;
  std::uint64_t blocker_count = 0;
  std::vector<multi::ReviewFinding> findings;
  multi::AgentOutput reviewer;
  bool inconclusive = false;  // default false
  bool operator==(const Review&) const = default;
};
struct Loop {
  std::uint32_t iterations = 0;
  bool satisfied = false;
  std::vector<StageOutput> iterations_output;
  bool operator==(const Loop&) const;
};
struct ForEach {
  std::vector<std::string> items;
  std::vector<StageOutput> outputs;
  bool operator==(const ForEach&) const;
};
struct Dedup {
  std::uint64_t total = 0;
  std::uint64_t unseen = 0;
  bool operator==(const Dedup&) const = default;
};
struct Deliver {
  std::vector<DeliverSinkResult> results;
  bool operator==(const Deliver&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
}  // namespace output

// What one stage produced, tagged by "type": "pattern", "proposal", "sub_workflow", "approval",
// "review", "loop", "for_each", "dedup", "deliver", "empty". Every member is always written.
struct StageOutput : std::variant<output::Pattern, output::Proposal, output::SubWorkflow, output::Approval,
                                  output::Review, output::Loop, output::ForEach, output::Dedup,
                                  output::Deliver, output::Empty> {
  using variant::variant;
  StageOutput() : variant(output::Empty{}) {}
  const variant& base() const noexcept { return *this; }
  variant& base() noexcept { return *this; }
};

struct StageResult {
  std::string stage_id;              // required
  std::string stage_name;            // required
  StageStatus status = StageStatus::succeeded;  // required
  StageOutput output;                // required
  double duration_ms = 0.0;          // required
  std::optional<std::string> error;  // left out when absent

  bool operator==(const StageResult&) const = default;
};

struct CompensationResult {
  std::string for_stage_id;          // required
  StageStatus status = StageStatus::succeeded;  // required
  double duration_ms = 0.0;          // required
  std::optional<std::string> error;  // left out when absent

  bool operator==(const CompensationResult&) const = default;
};

enum class WorkflowStatus { completed, failed, compensated, partially_compensated, paused };

// The checkpoint of a run stopped at an approval gate: everything a resume needs. Every member
// is always written.
struct PausedWorkflow {
  std::string run_id;
  Workflow workflow;
  std::string paused_stage_id;
  std::string prompt;
  std::vector<ApprovalField> fields;
  std::string output_key;
  WorkflowState wf_state;
  std::vector<StageResult> stage_results;
  std::vector<std::string> completed_stage_ids;
  std::uint32_t iterations = 0;
  double prior_duration_ms = 0.0;  // default 0
  kiv::json::Timestamp created_at{};

  bool operator==(const PausedWorkflow&) const = default;
};

struct WorkflowResult {
  std::string workflow_id;
  std::string workflow_name;
  WorkflowStatus status = WorkflowStatus::completed;
  std::vector<StageResult> stages;
  std::vector<CompensationResult> compensations;
  double duration_ms = 0.0;
  kiv::json::Timestamp timestamp{};
  WorkflowState final_state;             // default {}
  std::optional<PausedWorkflow> paused;  // written only when present

  bool operator==(const WorkflowResult&) const = default;
};

// One line of the checkpoint listing.
struct PausedRunSummary {
  std::string run_id;
  std::string paused_stage_id;
  std::string prompt;
  kiv::json::Timestamp created_at{};

  bool operator==(const PausedRunSummary&) const = default;
};

KIV_JSON_DECLARE(PatternStep);
KIV_JSON_DECLARE(ProposalStep);
KIV_JSON_DECLARE(SubWorkflowStep);
KIV_JSON_DECLARE(ApprovalField);
KIV_JSON_DECLARE(ApprovalStep);
KIV_JSON_DECLARE(LoopUntilStep);
KIV_JSON_DECLARE(ForEachStep);
KIV_JSON_DECLARE(DedupStep);
KIV_JSON_DECLARE(DeliverStep);
KIV_JSON_DECLARE(StageStep);
KIV_JSON_DECLARE(StageRefCompensation);
KIV_JSON_DECLARE(Stage);
KIV_JSON_DECLARE(Edge);
KIV_JSON_DECLARE(Workflow);
KIV_JSON_DECLARE(StageStatus);
KIV_JSON_DECLARE(DeliverSinkResult);
namespace output {
KIV_JSON_DECLARE(Pattern);
KIV_JSON_DECLARE(Proposal);
KIV_JSON_DECLARE(SubWorkflow);
KIV_JSON_DECLARE(Approval);
KIV_JSON_DECLARE(Review);
KIV_JSON_DECLARE(Loop);
KIV_JSON_DECLARE(ForEach);
KIV_JSON_DECLARE(Dedup);
KIV_JSON_DECLARE(Deliver);
KIV_JSON_DECLARE(Empty);
}  // namespace output
KIV_JSON_DECLARE(StageOutput);
KIV_JSON_DECLARE(StageResult);
KIV_JSON_DECLARE(CompensationResult);
KIV_JSON_DECLARE(WorkflowStatus);
KIV_JSON_DECLARE(PausedWorkflow);
KIV_JSON_DECLARE(WorkflowResult);
KIV_JSON_DECLARE(PausedRunSummary);
KIV_JSON_DECLARE(CompensationHandler);

// The whole text as one `Workflow`; throws kiv::json::Error with the reader's message and
// position.
Workflow read_workflow_document(std::string_view text);

// ---- choosing the next stage -------------------------------------------------------------------

// Whether every condition holds on the state (an empty list holds). Operators: "exists",
// "not_exists", "eq", "neq" (JSON equality: 1 and 1.0 differ), "gt", "gte", "lt", "lte" (two
// numbers as f64, or two strings byte by byte), "contains" (a substring of a string). An absent
// key fails every operator but "not_exists"; any other operator text fails. Never throws.
bool conditions_hold(const std::vector<ir::Precondition>& conditions, const WorkflowState& state);

// The `to` of the first edge leaving `finished` (in edge order) whose conditions hold; none
// when there is no such edge. The target is not looked up among the stages.
std::optional<std::string> next_stage(const Workflow& workflow, std::string_view finished,
                                      const WorkflowState& state);

// The first stage whose id is `id` byte for byte, or nullptr.
const Stage* find_stage(const Workflow& workflow, std::string_view id);

// The one-line summary of a stage output ("loop ran 5 iteration(s), until not satisfied", ...).
std::string summarize_stage_output(const StageOutput& output);

// The names of the step kinds as their "type" tags.
std::string_view step_type_name(const StageStep& step);

}  // namespace kiv::workflow
