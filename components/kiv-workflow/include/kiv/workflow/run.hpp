// Running workflows: the walk over the stage graph, approval pauses and resumes, compensation,
// the execution of every step kind, delivery to sinks and the pattern steps.
//
// - `execute_workflow` checks the start stage and the nesting depth, seeds "goal" (or removes a
//   supplied one), then walks: one stage at a time, its step under the stage's time limit
//   (a step past it is cancelled), the keys "stage.{id}.succeeded" / ".answer" / ".error"
//   written, one `StageResult` per visit, the first edge whose conditions hold taken. A failed
//   stage hands over to compensation (handlers of the completed stages, newest first); an
//   approval gate ends the run with a paused result. Only the checks before the walk, a missing
//   stage, the cycle limit and a gate that cannot be resumed are errors; everything else is a
//   `WorkflowResult`.
// - `resume_paused_workflow` checks the gate (taken from the record's workflow) and the input,
//   writes the answer into the state and continues the walk after the gate. A record may be
//   resumed any number of times; a failed resume changes nothing.
// - `execute_step` runs any non-gate step and returns what it would write; it never writes the
//   run's state. Bodies of loops and fan-outs re-enter it; a fan-out runs at most
//   "max_concurrent" bodies at once and answers in item order.
//
// Lifetimes: the engine and the workflow are borrowed until the awaitable completes. Runs on
// any executor of an `AsyncRuntime` (file work and agent turns go to its blocking pool); any
// number of runs may share one engine.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kiv/base/expected.hpp"
#include "kiv/json/value.hpp"
#include "kiv/multi/shared.hpp"
#include "kiv/workflow/engine.hpp"
#include "kiv/workflow/records.hpp"
#include "kiv/workflow/validate.hpp"

namespace kiv::workflow {

using RunOutcome = base::Expected<WorkflowResult, WorkflowError>;
using StepResult = base::Expected<StepOutcome, WorkflowError>;
// A step's output and answer.
using OutputAnswer = base::Expected<std::pair<StageOutput, std::string>, WorkflowError>;


boost::asio::awaitable<RunOutcome> execute_workflow(const WorkflowEngine& engine, const Workflow& workflow,
                                                    WorkflowState initial_state);

// Continues a paused run with the person's answer (a JSON object's members).
boost::asio::awaitable<RunOutcome> resume_paused_workflow(const WorkflowEngine& engine, PausedWorkflow paused,
                                                          kiv::json::Object input);

// The first problem of the answer against the fields, as `InvalidApprovalInput`; none when it passes.
std::optional<WorkflowError> validate_approval_input(const std::vector<ApprovalField>& fields,
                                                     const kiv::json::Object& input);

boost::asio::awaitable<StepResult> execute_step(const WorkflowEngine& engine, const WorkflowState& state,
                                                std::string stage_id, const StageStep& step);

// One proposal on a fresh agent runtime over the engine's shared parts: output "proposal" and the
// last action output's compact text, or StageFailed("proposal", the joined action errors).
boost::asio::awaitable<OutputAnswer> run_proposal(const WorkflowEngine& engine, const ir::ActionProposal& proposal);

// The sink results of a deliver step, shared by the step and its caller.
struct SinkCollector {
  std::mutex mutex;
  std::vector<DeliverSinkResult> results;

  void push(DeliverSinkResult result);
  std::vector<DeliverSinkResult> take();
};

// Runs the sinks one after another; on failure their results stay in the collector.
boost::asio::awaitable<StepResult> execute_deliver(const WorkflowEngine& engine, std::string stage_id,
                                                   const DeliverStep& step, const WorkflowState& state,
                                                   std::shared_ptr<SinkCollector> collector);

// ---- pattern steps -----------------------------------------------------------------------------

// The first agent and the rest; an agent "main" with defaults when the list is empty.
std::pair<multi::AgentSpec, std::vector<multi::AgentSpec>> split_lead_agent(const std::vector<multi::AgentSpec>& agents);
// The agent at "synthesizer_index" when that is a non-negative integer below the count.
std::optional<multi::AgentSpec> pick_synthesizer(const ValueMap& config, const std::vector<multi::AgentSpec>& agents);
// The agent at "supervisor_index" (the last when absent, not an integer or past the end) and
// every agent at another position. The list must not be empty.
std::pair<multi::AgentSpec, std::vector<multi::AgentSpec>> pick_supervisor(const std::vector<multi::AgentSpec>& agents,
                                                                           const ValueMap& config);

// Runs the step's pattern over `infra` with `runner`: the prompt framed by the state's "goal",
// roles taken from the agent list by position, counts checked before any agent runs. A run that
// ends without an answer for a reason its result carries (every agent failed, the reducer or the
// last pipeline stage failed) fails the stage: "stage '{pattern}' failed: {that reason}".
boost::asio::awaitable<OutputAnswer> run_pattern_step(const PatternStep& step, const WorkflowState& state,
                                                      std::shared_ptr<multi::AgentRunner> runner,
                                                      multi::SharedInfra infra);

}  // namespace kiv::workflow
