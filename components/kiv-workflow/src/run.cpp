// The walk over the stage graph, approval pauses and resumes, and compensation.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/timer.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/short_id.hpp"
#include "kiv/json/timestamp.hpp"
#include "kiv/workflow/run.hpp"
#include "kiv/workflow/validate.hpp"
#include "stage_graph.hpp"

namespace kiv::workflow {

namespace {

// Drives a workflow from stage to stage, carrying everything the run knows in one RunContext.
// execute_workflow fills a fresh context and resume_paused_workflow rebuilds one from a paused
// record; walk_stages then runs a step, writes its outcome into the shared state and lets the edge
// conditions read that state to pick the next stage. The walk ends by completing, by pausing at an
// approval gate, by a failed stage that sets off compensation, or with a bare error. Results are
// built by finished, which empties the context, so it has to be the last use of a run's results
// and state.
constexpr std::string_view kRunTarget = "kiv_workflow::engine";
using Steady = std::chrono::steady_clock;

double elapsed_ms(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

// Stage "draft" and "answer" give "stage.draft.answer". The iteration is not part of the key, so a
// stage visited again in a cycle overwrites what it wrote before.
std::string key(std::string_view stage, std::string_view what) { return fmt::format("stage.{}.{}", stage, what); }

// What a run keeps while it walks.
struct RunContext {
  std::string run_id;
  WorkflowState state;
  // One entry per executed visit, so a stage in a cycle appears once for each time it ran.
  std::vector<StageResult> results;
  // Ids in the order the visits succeeded, repeats included; compensation reads this list
  // backwards.
  std::vector<std::string> completed;
  std::string current;
  // Counts visits over the whole run, approval gates included, and survives a pause.
  std::uint32_t iteration = 0;
  // Time spent walking before the last pause. The wait for the approval is in neither this nor
  // walk_start.
  double prior_ms = 0.0;
  Steady::time_point walk_start = Steady::now();
};

// Without a goal the key is erased, so a value that came in with the initial or saved state cannot
// pass for the workflow's goal.
void anchor_goal(const Workflow& workflow, WorkflowState& state) {
  if (workflow.goal) {
    state[kGoalKey] = kiv::json::Value(*workflow.goal);
  } else {
    state.erase(kGoalKey);
  }
}

// Moves results and state out of ctx; whatever else needs them must copy them first, as pause_at
// does. The duration is passed in because a resumed terminal gate reports only the time before its
// pause.
WorkflowResult finished(const Workflow& workflow, WorkflowStatus status, RunContext& ctx,
                        std::vector<CompensationResult> compensations, double duration_ms) {
  WorkflowResult result;
  result.workflow_id = workflow.id;
  result.workflow_name = workflow.name;
  result.status = status;
  result.stages = std::move(ctx.results);
  result.compensations = std::move(compensations);
  result.duration_ms = duration_ms;
  result.timestamp = kiv::json::now();
  result.final_state = std::move(ctx.state);
  return result;
}

// The step of a stage under its time limit, a deliver step with the stage's collector.
boost::asio::awaitable<StepResult> run_stage_step(const WorkflowEngine& engine, const Stage& stage,
                                                  const WorkflowState& state,
                                                  std::shared_ptr<SinkCollector> collector) {
  // The caller shares the collector, so it can still read the sinks gathered so far when the step
  // fails or runs out of time.
  if (const auto* deliver = std::get_if<DeliverStep>(&stage.step.base())) {
    std::string id = stage.id;
    co_return co_await execute_deliver(engine, std::move(id), *deliver, state, std::move(collector));
  }
  std::string id = stage.id;
  co_return co_await execute_step(engine, state, std::move(id), stage.step);
}

// The limit as a duration the clock can hold from now, or none.
std::optional<base::Clock::Duration> stage_limit(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::nullopt;
  using Rep = base::Clock::Duration::rep;
  const auto now_ns = Steady::now().time_since_epoch().count();
  // A deadline is now plus the limit, so only what is left above the current clock value can be
  // used. With a 64-bit count and the clock at 10^18 ns, about 8.2 * 10^12 ms remain; a longer
  // limit is treated as no limit instead of overflowing.
  const auto room_ms = static_cast<std::uint64_t>((std::numeric_limits<Rep>::max() - now_ns) / 1'000'000);
  if (*timeout_ms > room_ms) return std::nullopt;
  return std::chrono::milliseconds(static_cast<Rep>(*timeout_ms));
}

// Goes through the completed visits newest first: with a, b and c completed and compensations on a
// and c, it runs c's, then a's. A failed compensation is recorded and the loop goes on. A stage
// that completed twice is compensated twice.
boost::asio::awaitable<WorkflowResult> compensate_completed_stages(const WorkflowEngine& engine,
                                                                   const Workflow& workflow, const StageGraph& graph,
                                                                   RunContext& ctx) {
  std::vector<CompensationResult> compensations;
  for (auto it = ctx.completed.rbegin(); it != ctx.completed.rend(); ++it) {
    const Stage* stage = graph.find_stage(*it);
    // Skipped stages add no entry, which is why an empty list further down means there was nothing
    // to compensate.
    if (stage == nullptr || !stage->compensation) continue;
    base::diag::debug(kRunTarget, "running compensation", {{"stage", *it}});
    const auto start = Steady::now();
    std::optional<WorkflowError> failure;
    if (const auto* proposal = std::get_if<ProposalStep>(&*stage->compensation)) {
      auto ran = co_await run_proposal(engine, proposal->proposal);
      if (!ran) failure = std::move(ran).error();
    } else {
      const auto& ref = std::get<StageRefCompensation>(*stage->compensation);
      const Stage* target = graph.find_stage(ref.stage_id);
      if (target == nullptr) {
        failure = WorkflowError(error::StageNotFound{ref.stage_id});
      } else {
        // The referenced stage's step sees none of the run's state, and its own state updates are
        // dropped: only success or failure is kept. It is called without the stage's time limit.
        const WorkflowState empty;
        std::string id = ref.stage_id;
        auto ran = co_await execute_step(engine, empty, std::move(id), target->step);
        if (!ran) failure = std::move(ran).error();
      }
    }
    CompensationResult result;
    result.for_stage_id = *it;
    result.duration_ms = elapsed_ms(start);
    // On success the status stays at the record's default; only a failure sets it here.
    if (failure) {
      const std::string text = failure->text();
      // The result says it (a failed compensation, the run partially compensated): a detail of one stage.
      base::diag::debug(kRunTarget, "compensation failed", {{"stage", *it}, {"error", text}});
      result.status = StageStatus::failed;
      result.error = text;
    }
    compensations.push_back(std::move(result));
  }
  // No entries leave the run failed. Otherwise it is compensated, and a single failed entry turns
  // that into partially compensated, as does a list in which all of them failed.
  WorkflowStatus status = WorkflowStatus::failed;
  if (!compensations.empty()) {
    status = WorkflowStatus::compensated;
    for (const CompensationResult& c : compensations) {
      if (c.status == StageStatus::failed) status = WorkflowStatus::partially_compensated;
    }
  }
  // The clock is read after the loop, so the time spent compensating is part of the duration.
  const double duration = ctx.prior_ms + elapsed_ms(ctx.walk_start);
  co_return finished(workflow, status, ctx, std::move(compensations), duration);
}

RunOutcome pause_at(const Workflow& workflow, const Stage& stage, const ApprovalStep& gate, RunContext& ctx) {
  // Resuming makes the same check. Failing here keeps a run from asking for an answer it would
  // have no key to store under.
  if (base::utf8::trim_white_space(gate.output_key).empty()) {
    return WorkflowError(error::StageFailed{stage.id, "approval stage has empty output_key"});
  }
  // A gate whose answer would overwrite the drift anchor can never be resumed: fail it now.
  if (gate.output_key == kGoalKey) {
    return WorkflowError(error::StageFailed{
        stage.id, "invalid resume: approval output_key 'goal' is reserved (it is the drift anchor)"});
  }
  base::diag::info(kRunTarget, "workflow paused at approval gate", {{"stage", stage.id}, {"run_id", ctx.run_id}});
  const double prior = ctx.prior_ms + elapsed_ms(ctx.walk_start);
  // One timestamp serves both the paused record and the result; the one that finished sets is
  // replaced below so the two agree.
  const kiv::json::Timestamp at = kiv::json::now();
  PausedWorkflow paused;
  paused.run_id = ctx.run_id;
  paused.workflow = workflow;
  paused.paused_stage_id = stage.id;
  paused.prompt = gate.prompt;
  paused.fields = gate.fields;
  paused.output_key = gate.output_key;
  // State and results are copied, not moved, because finished moves the originals into the result
  // a few lines down. Calling it earlier would leave the paused record empty.
  paused.wf_state = ctx.state;
  paused.stage_results = ctx.results;
  paused.completed_stage_ids = ctx.completed;
  // The gate's own visit is already counted: if it was visit 3, the stage after the resume is
  // visit 4.
  paused.iterations = ctx.iteration;
  paused.prior_duration_ms = prior;
  paused.created_at = at;
  WorkflowResult result = finished(workflow, WorkflowStatus::paused, ctx, {}, prior);
  result.timestamp = at;
  result.paused = std::move(paused);
  return result;
}

// Owns its context but only borrows the engine and the workflow, which must both stay alive and
// unchanged until the walk has been awaited to its end.
boost::asio::awaitable<RunOutcome> walk_stages(const WorkflowEngine& engine, const Workflow& workflow,
                                               RunContext ctx) {
  // Stages and edges looked up by id in constant time, so a visit costs the same in any size of workflow.
  const StageGraph graph(workflow);
  for (;;) {
    // Counted before the check, so a limit of 3 allows three visits and the fourth returns
    // CycleLimit; a limit of 0 stops the first. This error and StageNotFound return without a
    // WorkflowResult and without compensation.
    ++ctx.iteration;
    if (ctx.iteration > workflow.max_iterations) co_return WorkflowError(error::CycleLimit{workflow.max_iterations});
    const Stage* stage = graph.find_stage(ctx.current);
    if (stage == nullptr) co_return WorkflowError(error::StageNotFound{ctx.current});
    // A gate has no step to run: the walk ends here, and resume_paused_workflow later starts a new
    // one at the stage after it.
    if (const auto* gate = std::get_if<ApprovalStep>(&stage->step.base())) {
      co_return pause_at(workflow, *stage, *gate, ctx);
    }
    base::diag::debug(kRunTarget, "executing stage",
                      {{"stage", stage->id}, {"name", stage->name}, {"iteration", ctx.iteration}});
    const auto start = Steady::now();
    std::shared_ptr<SinkCollector> collector;
    // Stays null for other kinds of step; the failure path tests for that.
    if (std::holds_alternative<DeliverStep>(stage->step.base())) collector = std::make_shared<SinkCollector>();

    // A placeholder, as the result needs some value before the branches below assign the real one.
    StepResult outcome = WorkflowError(error::NoStartStage{});
    const auto limit = stage_limit(stage->timeout_ms);
    if (limit) {
      // The stage's turns may be given up on when its time is out.
      const multi::OverlappingTurns overlapping(engine.runner.get());
      try {
        auto op = run_stage_step(engine, *stage, ctx.state, collector);
        outcome = co_await base::with_timeout(std::move(op), *limit);
      } catch (const base::TimeoutError&) {
        // Reading timeout_ms is valid here because stage_limit returns a value only when the stage
        // has one.
        outcome = WorkflowError(error::StageTimeout{stage->id, *stage->timeout_ms});
      }
    } else {
      auto op = run_stage_step(engine, *stage, ctx.state, collector);
      outcome = co_await std::move(op);
    }
    const double duration = elapsed_ms(start);

    // A timeout arrives here as an ordinary failed outcome, so it is recorded and compensated like
    // any other failure.
    if (!outcome) {
      const std::string text = outcome.error().text();
      ctx.state[key(stage->id, "succeeded")] = kiv::json::Value(false);
      ctx.state[key(stage->id, "error")] = kiv::json::Value(text);
      StageResult result;
      result.stage_id = stage->id;
      result.stage_name = stage->name;
      result.status = StageStatus::failed;
      // Sinks gathered before the failure go into the result, so the caller can see what a partly
      // finished deliver step did.
      if (collector) {
        auto sinks = collector->take();
        if (!sinks.empty()) result.output = output::Deliver{std::move(sinks)};
      }
      result.duration_ms = duration;
      result.error = text;
      ctx.results.push_back(std::move(result));
      // A failure the run handles and returns (the stage's result, the compensations): a detail of one stage.
      base::diag::debug(kRunTarget, "stage failed, running compensation", {{"stage", stage->id}, {"error", text}});
      // This visit was not added to ctx.completed, so it is not compensated itself; only the
      // visits that succeeded before it are.
      co_return co_await compensate_completed_stages(engine, workflow, graph, ctx);
    }

    auto& step = outcome.value();
    // The order matters: the step's updates go in first, then the goal and the stage's own keys
    // are written over them. A step that updates the goal key therefore cannot change a goal the
    // workflow sets.
    for (auto& [k, v] : step.state_updates) ctx.state[k] = std::move(v);
    if (workflow.goal) ctx.state[kGoalKey] = kiv::json::Value(*workflow.goal);
    ctx.state[key(stage->id, "succeeded")] = kiv::json::Value(true);
    ctx.state[key(stage->id, "answer")] = kiv::json::Value(step.answer);
    StageResult result;
    result.stage_id = stage->id;
    result.stage_name = stage->name;
    result.status = StageStatus::succeeded;
    result.output = std::move(step.output);
    result.duration_ms = duration;
    ctx.results.push_back(std::move(result));
    ctx.completed.push_back(stage->id);
    base::diag::debug(kRunTarget, "stage succeeded", {{"stage", stage->id}, {"duration_ms", duration}});

    // Must follow the state writes above, since the edge conditions may test this stage's fresh
    // keys. No value means that no edge leaves the stage or that none of its edges' conditions
    // hold; both count as completion.
    auto next = graph.next_stage(stage->id, ctx.state);
    if (!next) {
      base::diag::info(kRunTarget, "workflow completed",
                       {{"workflow", workflow.name}, {"stages_executed", ctx.results.size()}});
      const double total = ctx.prior_ms + elapsed_ms(ctx.walk_start);
      co_return finished(workflow, WorkflowStatus::completed, ctx, {}, total);
    }
    base::diag::debug(kRunTarget, "taking edge", {{"from", stage->id}, {"to", *next}});
    ctx.current = std::move(*next);
  }
}

// Used for error text only: options a and b give ["a", "b"], with quotes inside an option left
// unescaped.
std::string options_text(const std::vector<std::string>& options) {
  std::string out = "[";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += options[i];
    out += '"';
  }
  return out + "]";
}

}  // namespace

// The walk borrows the workflow, so the caller keeps it and the engine alive until this awaitable
// has finished.
boost::asio::awaitable<RunOutcome> execute_workflow(const WorkflowEngine& engine, const Workflow& workflow,
                                                    WorkflowState initial_state) {
  if (find_stage(workflow, workflow.start) == nullptr) co_return WorkflowError(error::NoStartStage{});
  // All stages are checked before the first one runs, so a step nested too deeply is reported
  // before any stage has had an effect that would need compensating.
  for (const Stage& stage : workflow.stages) {
    if (exceeds_nesting_limit(stage.step, kNestingLimit)) {
      co_return WorkflowError(error::StageFailed{
          stage.id, fmt::format("loop/foreach/sub-workflow nesting exceeds the limit of {}", kNestingLimit)});
    }
  }
  RunContext ctx;
  ctx.run_id = kiv::json::uuid_v4();
  ctx.state = std::move(initial_state);
  // Runs after the caller's state is in place, so the workflow's goal wins over a value supplied
  // there.
  anchor_goal(workflow, ctx.state);
  ctx.current = workflow.start;
  ctx.walk_start = Steady::now();
  co_return co_await walk_stages(engine, workflow, std::move(ctx));
}

// Returns the first problem in field order, or nothing if the input is acceptable. Input members
// that match no field are not looked at, yet the resume still writes them into the state.
std::optional<WorkflowError> validate_approval_input(const std::vector<ApprovalField>& fields,
                                                     const kiv::json::Object& input) {
  for (const ApprovalField& field : fields) {
    const auto it = input.find(field.name);
    // An explicit null counts as missing: it fails a required field and passes an optional one.
    const bool missing = it == input.end() || it->second.is_null();
    if (missing) {
      if (field.required) {
        return WorkflowError(error::InvalidApprovalInput{
            fmt::format("required field {} is missing", base::utf8::quoted_excerpt(field.name))});
      }
      continue;
    }
    // An options field with an empty list accepts any value.
    if (field.field_type == "options" && !field.options.empty()) {
      const std::string* text = it->second.get_string();
      bool allowed = false;
      // Only strings can match, so the number 1 is refused even when "1" is an option.
      if (text != nullptr) {
        for (const std::string& option : field.options) allowed = allowed || option == *text;
      }
      if (!allowed) {
        return WorkflowError(error::InvalidApprovalInput{fmt::format(
            "field {} value {} is not one of {}", base::utf8::quoted_excerpt(field.name),
            base::utf8::excerpt(kiv::json::to_string(it->second)), options_text(field.options))});
      }
    }
  }
  return std::nullopt;
}

// Takes the paused record by value and moves it apart into a new context. The gate is read again
// from the record's workflow; the record's own copies of the fields and output key are not used.
boost::asio::awaitable<RunOutcome> resume_paused_workflow(const WorkflowEngine& engine, PausedWorkflow paused,
                                                          kiv::json::Object input) {
  // The workflow outlives the continued walk, which borrows it.
  const auto workflow = std::make_shared<const Workflow>(std::move(paused.workflow));
  const Stage* stage = find_stage(*workflow, paused.paused_stage_id);
  if (stage == nullptr) {
    co_return WorkflowError(
        error::InvalidResume{fmt::format("paused stage {} not found in workflow",
                                         base::utf8::quoted_excerpt(paused.paused_stage_id))});
  }
  const auto* gate = std::get_if<ApprovalStep>(&stage->step.base());
  if (gate == nullptr) {
    co_return WorkflowError(error::InvalidResume{fmt::format("stage {} is not an approval gate",
                                                             base::utf8::quoted_excerpt(stage->id))});
  }
  if (base::utf8::trim_white_space(gate->output_key).empty()) {
    co_return WorkflowError(error::InvalidResume{fmt::format("approval stage {} has empty output_key",
                                                             base::utf8::quoted_excerpt(stage->id))});
  }
  if (gate->output_key == kGoalKey) {
    co_return WorkflowError(error::InvalidResume{"approval output_key 'goal' is reserved (it is the drift anchor)"});
  }
  RunContext ctx;
  ctx.run_id = std::move(paused.run_id);
  ctx.state = std::move(paused.wf_state);
  anchor_goal(*workflow, ctx.state);
  // Checked before the answer touches the state, so a refused input ends the resume with nothing
  // executed.
  if (auto problem = validate_approval_input(gate->fields, input)) co_return std::move(*problem);

  const kiv::json::Value answer(input);  // members ordered by name
  // With output key "review" and input {"ok": true}, the state gets "review.ok" = true and
  // "review" = the whole object, so conditions can test a single member or the full answer.
  for (const auto& [name, value] : input) ctx.state[fmt::format("{}.{}", gate->output_key, name)] = value;
  ctx.state[gate->output_key] = answer;
  ctx.state[key(stage->id, "succeeded")] = kiv::json::Value(true);
  ctx.state[key(stage->id, "answer")] = kiv::json::Value(kiv::json::to_string(answer));
  // The earlier results must be in place before the gate's own is appended, or the move would
  // discard it.
  ctx.results = std::move(paused.stage_results);
  StageResult result;
  result.stage_id = stage->id;
  result.stage_name = stage->name.empty() ? stage->id : stage->name;
  result.status = StageStatus::succeeded;
  result.output = output::Approval{answer};
  ctx.results.push_back(std::move(result));
  ctx.completed = std::move(paused.completed_stage_ids);
  // The gate counts as completed, so its compensation, if it has one, runs when a later stage
  // fails.
  ctx.completed.push_back(stage->id);
  ctx.iteration = paused.iterations;
  ctx.prior_ms = paused.prior_duration_ms;
  base::diag::info(kRunTarget, "approval resumed", {{"stage", stage->id}, {"run_id", ctx.run_id}});

  auto next = next_stage(*workflow, stage->id, ctx.state);
  if (!next) {
    base::diag::info(kRunTarget, "workflow completed (terminal approval gate)", {{"workflow", workflow->name}});
    // No stage ran after the resume, so the duration is just the time before the pause.
    co_return finished(*workflow, WorkflowStatus::completed, ctx, {}, paused.prior_duration_ms);
  }
  ctx.current = std::move(*next);
  // Restarts the clock so that the walk adds only its own time to prior_ms.
  ctx.walk_start = Steady::now();
  auto run = walk_stages(engine, *workflow, std::move(ctx));
  // Awaited here because this frame holds the workflow the walk borrows.
  RunOutcome outcome = co_await std::move(run);
  co_return outcome;
}

}  // namespace kiv::workflow
